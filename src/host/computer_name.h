// The computer's own name as the operating system reports it, the default device name.
// Implemented per platform (computer_name_posix.cpp). Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace tovix::host {

// The host name, or nothing when the system does not give one.
std::optional<std::string> ComputerName();

}  // namespace tovix::host
