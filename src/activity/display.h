// The one filter that makes text from another device safe to put on screen.
#pragma once

#include <string>
#include <string_view>

namespace tovix::activity {

// Line ends become "\n" ("\r\n" and lone "\r"); tab and newline stay; other C0 controls
// become their Control Pictures symbol and DEL becomes U+2421; C1 controls, bidirectional
// controls and invalid UTF-8 (each bad byte) become U+FFFD; everything else stays.
std::string display(std::string_view text);

}  // namespace tovix::activity
