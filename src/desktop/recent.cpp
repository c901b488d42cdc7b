/*
 * Keeps the partner list in memory and in its settings file. Loading reads the file once, drops
 * entries that do not hold up, and publishes the rest as one immutable object. Each later
 * connection builds a new list from the published one, saves it and swaps the pointer, all under
 * the one mutex, while readers only copy that pointer. A failure to read or save travels inside
 * the list as its error text, so callers need no separate error path.
 */
#include "desktop/recent.h"

#include <unistd.h>

#include "desktop/settings.h"
#include "protocol/device_id.h"

namespace tovix::desktop {
namespace {

constexpr std::string_view kReadError = "无法读取最近设备";
constexpr std::string_view kSaveError = "无法保存最近设备";

// The file is a plain JSON array, read raw so that the settings reader's trimming and
// size limit apply.
std::optional<std::vector<RecentDevice>> decodeFile(const std::string& text) {
  Result<std::vector<RecentDevice>> items = DecodeJson<std::vector<RecentDevice>>(text);
  if (!items) return std::nullopt;
  return std::move(*items);
}

}  // namespace

void WriteJson(JsonObjectWriter& out, const RecentDevice& value) {
  out.Field("id", value.id);
  out.Field("name", value.name);
}
void ReadJson(JsonObjectReader& in, RecentDevice& value) {
  in.Field("id", value.id);
  in.Field("name", value.name);
}
void WriteJson(JsonObjectWriter& out, const RecentDevices& value) {
  out.Field("items", value.items);
  out.FieldOmitEmpty("error", value.error);
}
void ReadJson(JsonObjectReader& in, RecentDevices& value) {
  in.Field("items", value.items);
  in.Field("error", value.error);
}

std::shared_ptr<RecentList> RecentList::Load(std::string dir) {
  std::shared_ptr<RecentList> list(new RecentList(std::move(dir)));
  const std::string path = list->dir_ + "/" + std::string(kRecentFile);
  std::optional<std::string> text = readSetting(list->dir_, kRecentFile);
  if (!text) {
    // Missing: no list. Present but unreadable: an empty list that says so.
    if (::access(path.c_str(), F_OK) == 0) {
      list->value_ = std::make_shared<const RecentDevices>(RecentDevices{{}, std::string(kReadError)});
    }
    return list;
  }
  std::optional<std::vector<RecentDevice>> entries = decodeFile(*text);
  // readSetting has trimmed the text, so the first character decides: a file holding null or an
  // object counts as unreadable whatever the decoder makes of it.
  if (!entries || text->empty() || text->front() != '[') {
    list->value_ = std::make_shared<const RecentDevices>(RecentDevices{{}, std::string(kReadError)});
    return list;
  }
  RecentDevices kept;
  for (const RecentDevice& entry : *entries) {
    // The limit counts kept entries, so invalid and repeated ones use up no place.
    if (kept.items.size() >= kMaxRecentDevices) break;
    Result<std::string> id = protocol::ParseID(entry.id);
    if (!id || !protocol::ValidDeviceName(entry.name)) continue;
    bool seen = false;
    // Compares the parsed ID, so two spellings that parse alike become one entry; the earlier,
    // newer one wins.
    for (const RecentDevice& item : kept.items) seen = seen || item.id == *id;
    if (!seen) kept.items.push_back({*id, entry.name});
  }
  // With nothing kept, as for "[]", the pointer stays null, just as for a missing file.
  if (!kept.items.empty()) list->value_ = std::make_shared<const RecentDevices>(std::move(kept));
  return list;
}

std::shared_ptr<const RecentDevices> RecentList::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

void RecentList::remember(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  RecentDevices next;
  next.items.push_back({id, name});
  if (value_) {
    for (const RecentDevice& item : value_->items) {
      // The new entry already holds one place. With 20 saved, a new partner pushes out the last,
      // while a known one only moves to the front.
      if (next.items.size() >= kMaxRecentDevices) break;
      if (item.id != id) next.items.push_back(item);
    }
    // Skips the write when nothing changed. An earlier error disables this shortcut, so
    // reconnecting to the same partner tries the save again.
    if (value_->error.empty() && value_->items == next.items) return;
  }
  // A failed save still publishes the new list, now with the error set.
  if (!saveSetting(dir_, kRecentFile, EncodeJson(next.items))) next.error = std::string(kSaveError);
  value_ = std::make_shared<const RecentDevices>(std::move(next));
}

}  // namespace tovix::desktop
