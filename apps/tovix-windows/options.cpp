/*
 * Turns the argument list into an Options value, or an error message in the user's language. Two
 * tables drive the parsing, one of switches that run an action and one of options that store a
 * string; --relay is handled apart from both. Combinations are checked only after the whole list
 * is read, so the order of options does not matter.
 */
#include "options.h"

#include <functional>
#include <map>

#include "base/format.h"

namespace tovix::app {
namespace {

constexpr std::string_view kUsage =
    "用法：tovix-windows [选项]\n"
    "\n"
    "启动 tovix App。没有图形界面时以无窗口方式运行：在终端显示本设备 ID、连接信息和配对码，\n"
    "并在终端询问是否批准对方的任务和接入申请（没有终端时一律不批准，请求到期自动结束）。\n"
    "下列选项与窗口中的同名操作效果相同，设置会保存，下次启动继续有效。\n"
    "\n"
    "选项：\n"
    "  --headless                 不打开窗口\n"
    "  --data-dir DIR             数据目录（默认：$LOCALAPPDATA/tovix，否则 ~/.config/tovix）\n"
    "  --allow                    打开「允许接入」\n"
    "  --no-allow                 关闭「允许接入」\n"
    "  --mode lan|relay           连接方式：局域网直连或公网中继\n"
    "  --relay URL[,URL...]       公网中继地址\n"
    "  --permission MODE          接入权限：approval（请求批准）、all（完全访问 · 所有目录）、\n"
    "                             workspace（完全访问 · 指定目录，需同时给出 --workspace）\n"
    "  --workspace DIR            指定目录\n"
    "  --connect DEVICE_ID        启动后连接对方设备（配合 --code；局域网可加 --address）\n"
    "  --code CODE                对方显示的 8 位配对码；不提供时发送接入申请\n"
    "  --address IP:PORT          对方的局域网地址（不提供时自动发现）\n"
    "  --connect-relay URL        连接对方时使用的中继地址（默认：本机中继设置）\n"
    "  --version                  显示版本\n"
    "  -h, --help                 显示本帮助\n"
    "\n"
    "本机命令行与 Agent 通过 tovix 使用正在运行的 App，例如：tovix run -- 'uname -a'\n";

}  // namespace

std::string_view Usage() {
  return kUsage;
}

// A repeated option replaces its earlier value, and of --allow and --no-allow the later one wins.
// Both tables refer to the local options object, so they are usable only within this call.
Result<Options> ParseOptions(const std::vector<std::string_view>& args) {
  Options options;
  const std::map<std::string_view, std::function<void()>> flags = {
      {"--help", [&] { options.help = true; }},
      {"-h", [&] { options.help = true; }},
      {"--version", [&] { options.version = true; }},
      {"--headless", [&] { options.headless = true; }},
      {"--allow", [&] { options.allow = true; }},
      {"--no-allow", [&] { options.allow = false; }},
  };
  const std::map<std::string_view, std::string*> valued = {
      {"--data-dir", &options.data_dir},  {"--mode", &options.mode},
      {"--permission", &options.permission}, {"--workspace", &options.workspace},
      {"--connect", &options.connect_id}, {"--code", &options.code},
      {"--address", &options.address},    {"--connect-relay", &options.connect_relay},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    bool inline_value = false;
    // Splits at the first '=', so --relay=a=b gives the value "a=b". Arguments without a leading
    // "--" are left whole.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    // A switch takes no value: --allow=1 fails this test, is not in the valued table either, and
    // ends as an undefined option.
    if (auto flag = flags.find(arg); flag != flags.end() && !inline_value) {
      flag->second();
      continue;
    }
    const bool is_relay = arg == "--relay";
    auto target = valued.find(arg);
    if (target == valued.end() && !is_relay) return Errorf("未定义的选项：%s", arg);
    if (!inline_value) {
      if (i + 1 >= args.size()) return Errorf("选项 %s 缺少取值", arg);
      // The next argument is taken whatever it looks like: in "--mode --allow" the mode becomes
      // "--allow", which the check after the loop refuses.
      value = args[++i];
    }
    if (is_relay) {
      // Assigning makes the optional present even for an empty value, so "--relay=" differs from
      // leaving the option out.
      options.relay = std::string(value);
    } else {
      *target->second = std::string(value);
    }
  }
  // For the string options an empty value counts as not given, so "--mode=" passes.
  if (!options.mode.empty() && options.mode != "lan" && options.mode != "relay") {
    return Errorf("--mode 只能是 lan 或 relay：%q", options.mode);
  }
  if (!options.permission.empty() && options.permission != "approval" &&
      options.permission != "all" && options.permission != "workspace") {
    return Errorf("--permission 只能是 approval、all 或 workspace：%q", options.permission);
  }
  if (options.permission == "workspace" && options.workspace.empty()) {
    return Error("--permission workspace 需要同时给出 --workspace DIR");
  }
  // With the check above, this makes the two options a pair: a directory without the workspace
  // permission is refused rather than ignored.
  if (!options.workspace.empty() && options.permission != "workspace") {
    return Error("--workspace 只能与 --permission workspace 一起使用");
  }
  if (options.connect_id.empty() &&
      (!options.code.empty() || !options.address.empty() || !options.connect_relay.empty())) {
    return Error("--code、--address 和 --connect-relay 需要与 --connect 一起使用");
  }
  return options;
}

}  // namespace tovix::app
