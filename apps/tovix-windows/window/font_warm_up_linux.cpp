#include <fontconfig/fontconfig.h>

#include "font_warm_up.h"

namespace tovix::window {

// Reading fontconfig's configuration files and cache is about a third of a small Qt
// program's start; Qt's font database would otherwise do it on the UI thread at the first
// text it measures.
FontWarmUp::FontWarmUp() : worker_([] { FcInit(); }) {}

void FontWarmUp::Wait() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace tovix::window
