#include "winjob/texts.h"

namespace tovix::winjob {

const PlatformTexts& Texts() {
  static constexpr PlatformTexts kTexts{
      .directory_not_absolute = "请用绝对目录，例如 /home/用户名",
      .codex_not_found = "未找到 Codex CLI。安装并授权后重新打开 tovix。",
      .codex_check_failed = "无法检查 Codex CLI 授权：%v",
      .codex_not_logged_in = "Codex CLI 尚未授权。请用运行 tovix 的用户登录 Codex 后再试。",
      .start_failed = "无法启动进程，请检查工作目录和程序路径：%v",
      .result_unknown = "无法确认进程结果：%v",
      .wait_failed = "等待进程失败：%v",
      .terminal_create_failed = "创建伪终端失败：%w",
      .terminal_start_failed = "无法启动交互终端：%w",
      .terminal_wait_failed = "等待终端失败：%v",
  };
  return kTexts;
}

}  // namespace tovix::winjob
