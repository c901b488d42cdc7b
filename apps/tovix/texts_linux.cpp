/*
 * Supplies the text the "service" command fails with on Linux.
 */
#include "cli.h"

namespace tovix::cli {

std::string_view ServiceStartupError() { return "请先启动 tovix-windows"; }

}  // namespace tovix::cli
