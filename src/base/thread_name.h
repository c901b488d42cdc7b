// Names the calling thread for the system's tools (ps, top, /proc/<pid>/task/<tid>/comm),
// so that profiles and benchmarks can tell the threads apart. At most 15 bytes are kept.
// Any thread; a failure is of no interest.
#pragma once

#include <string_view>

namespace tovix {

void NameThisThread(std::string_view name);

}  // namespace tovix
