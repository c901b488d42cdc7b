// What the update functions need to know about the platform they run on: the package key
// in the manifest, the names of the two programs, the apply script and the texts that
// name them. Each platform has its own table (platform_linux.cpp, later platform_win32.cpp),
// chosen at build time; every other text is written where it is used.
#pragma once

#include <string_view>

namespace tovix::updater {

struct PlatformInfo {
  std::string_view asset_key;        // the manifest's platform key
  std::string_view app_program;      // the desktop App
  std::string_view console_program;  // the console client
  std::string_view apply_script;     // file name of the apply script in the staging directory
  std::string_view install_dir_not_writable;
};

const PlatformInfo& Platform();

// The text of the apply script (written into the staging directory before it is run).
std::string_view ApplyScriptText();

}  // namespace tovix::updater
