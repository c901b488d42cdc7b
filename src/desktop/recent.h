// The partners this device connected to successfully, newest first, at most 20, kept in
// "recent-devices.json" of the data directory.
//
// A published list is never modified: every change builds a new RecentDevices and swaps
// the pointer, so a snapshot handed out earlier stays valid without the lock and two
// snapshots are the same list exactly when they are the same object.
//
// Locks: one mutex per holder, taken last (after the device mutex or the connection
// manager's lock); the holder calls nothing else while holding it except the file write.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace tovix::desktop {

inline constexpr std::size_t kMaxRecentDevices = 20;

struct RecentDevice {
  std::string id;
  std::string name;
  friend bool operator==(const RecentDevice&, const RecentDevice&) = default;
};
void WriteJson(JsonObjectWriter& out, const RecentDevice& value);
void ReadJson(JsonObjectReader& in, RecentDevice& value);

struct RecentDevices {
  std::vector<RecentDevice> items;
  std::string error;  // the last load or save failure
};
void WriteJson(JsonObjectWriter& out, const RecentDevices& value);
void ReadJson(JsonObjectReader& in, RecentDevices& value);

class RecentList {
 public:
  // Never fails: an unreadable file gives an empty list with "无法读取最近设备".
  static std::shared_ptr<RecentList> Load(std::string dir);

  // The current list, or null when there is none.
  std::shared_ptr<const RecentDevices> snapshot() const;
  // A successful connection to (id, name): moves it to the front and saves the file.
  void remember(const std::string& id, const std::string& name);

 private:
  explicit RecentList(std::string dir) : dir_(std::move(dir)) {}
  const std::string dir_;
  mutable std::mutex mu_;
  std::shared_ptr<const RecentDevices> value_;
};

}  // namespace tovix::desktop
