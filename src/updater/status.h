// The update manager's status as the device state shows it (its "update" member): plain
// data with its JSON form, shared by the manager and the device model.
#pragma once

#include <string>

#include "base/json.h"

namespace tovix::updater {

// The update part of the device state.
struct Status {
  bool enabled = false;         // "enabled": a manifest URL is configured
  std::string phase{"idle"};    // "phase"
  std::string current_version{};  // "currentVersion"
  std::string latest_version{};   // "latestVersion"
  std::string notes{};            // "notes"
  std::string page_url{};         // "pageUrl"
  int progress = 0;             // "progress": whole percent
  std::string message{};          // "message"
  friend bool operator==(const Status&, const Status&) = default;
};

void WriteJson(JsonObjectWriter& out, const Status& value);
void ReadJson(JsonObjectReader& in, Status& value);

}  // namespace tovix::updater
