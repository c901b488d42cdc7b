// Texts of the Windows layer (built only there).
#include "winjob/texts.h"

namespace tovix::winjob {

const PlatformTexts& Texts() {
  static constexpr PlatformTexts kTexts{
      .directory_not_absolute = "请用 Windows 的绝对目录，例如 C:\\Users\\Public",
      .codex_not_found = "Windows 未找到 Codex CLI。安装并授权后重新打开 tovix。",
      .codex_check_failed = "无法检查 Windows 上的 Codex CLI 授权：%v",
      .codex_not_logged_in =
          "Windows 的 Codex CLI 尚未授权。请用运行 tovix 的 Windows 用户登录 Codex 后再试。",
      .start_failed = "无法启动 Windows 进程，请检查工作目录和程序路径：%v",
      .result_unknown = "无法确认 Windows 进程结果：%v",
      .wait_failed = "等待 Windows 进程失败：%#x",
      .terminal_create_failed = "创建 Windows ConPTY 失败：%w",
      .terminal_start_failed = "无法启动 Windows 交互终端：%w",
      .terminal_wait_failed = "等待 Windows 终端失败：%#x",
  };
  return kTexts;
}

}  // namespace tovix::winjob
