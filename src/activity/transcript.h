// The in-memory tail of one output stream: the last 64 KiB, for the live view and the
// terminal panel. Not synchronised: the owner guards it (the archive lock for records).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovix::activity {

class Transcript {
 public:
  static constexpr std::size_t kCapacity = 65536;

  // Keeps the newest bytes of `p` together with what was kept before, at most kCapacity.
  void Append(std::string_view p);
  // The kept bytes oldest first, made safe to show, with a notice in front when older
  // bytes were dropped.
  std::string Text() const;
  // The kept bytes oldest first, unfiltered.
  std::string Bytes() const;
  bool dropped() const { return dropped_; }

 private:
  std::string data_;        // at most kCapacity bytes; a ring once full
  std::size_t offset_ = 0;  // where the oldest byte starts once the ring has wrapped
  bool dropped_ = false;
};

// The notice in front of a tail that lost its oldest bytes.
inline constexpr std::string_view kDroppedNotice =
    "实时窗口只显示最近的输出，任务结束后可在「操作记录」查看完整内容。\n\n";

}  // namespace tovix::activity
