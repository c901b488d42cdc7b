// The user-facing texts of the runner that name the operating system. Each platform has its
// own table (texts_linux.cpp, texts_win32.cpp), chosen at build time; every other text is
// written where it is used.
#pragma once

#include <string_view>

namespace tovix::winjob {

struct PlatformTexts {
  std::string_view directory_not_absolute;
  std::string_view codex_not_found;
  std::string_view codex_check_failed;  // %v: the error
  std::string_view codex_not_logged_in;
  std::string_view start_failed;            // %v: the error
  std::string_view result_unknown;          // %v: the error
  std::string_view wait_failed;             // %v: the error
  std::string_view terminal_create_failed;  // %w: the error
  std::string_view terminal_start_failed;   // %w: the error
  std::string_view terminal_wait_failed;    // %v: the error
};

const PlatformTexts& Texts();

}  // namespace tovix::winjob
