// The App's command line. With no flags the App starts as the user left it (its settings
// files); each flag applies one setting exactly as the window's control would, and the
// setting is kept for the next start like any change made in the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovix::app {

struct Options {
  bool help = false;
  bool version = false;
  bool headless = false;
  std::string data_dir;                   // empty: the platform's rule
  std::optional<bool> allow;              // --allow / --no-allow
  std::string mode;                       // --mode lan|relay
  std::optional<std::string> relay;       // --relay URLS
  std::string permission;                 // --permission approval|all|workspace
  std::string workspace;                  // --workspace DIR (with "workspace")
  std::string connect_id;                 // --connect DEVICE_ID
  std::string code;                       // --code CODE
  std::string address;                    // --address IP:PORT (LAN)
  std::string connect_relay;              // --connect-relay URLS (relay)
};

// Parses the arguments after the program name; an error names the offending flag.
Result<Options> ParseOptions(const std::vector<std::string_view>& args);

// The --help text.
std::string_view Usage();

}  // namespace tovix::app
