/*
 * Supplies the Linux platform table as one compile-time constant; callers share a reference that
 * stays valid for the whole run.
 */
#include "updater/platform.h"

namespace tovix::updater {

const PlatformInfo& Platform() {
  static constexpr PlatformInfo kLinux{
      .asset_key = "linux-amd64",
      .app_program = "tovix-windows",
      .console_program = "tovix",
      .apply_script = "apply-update.sh",
      .install_dir_not_writable =
          "当前安装目录无写入权限，请解压到可写目录或以管理员权限更新",
  };
  return kLinux;
}

}  // namespace tovix::updater
