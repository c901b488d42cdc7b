/*
 * Supplies the text the "service" command fails with on Windows.
 */
#include "cli.h"

namespace tovix::cli {

std::string_view ServiceStartupError() { return "请双击 tovix-windows.exe"; }

}  // namespace tovix::cli
