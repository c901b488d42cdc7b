// The texts a user copies for a partner (connection information) and for an agent host
// (the MCP server entry of `tovix mcp`).
#include "base/json.h"
#include "base/format.h"
#include "desktop/state.h"

namespace tovix::desktop {
namespace {

constexpr std::string_view kCannotCopy = "本设备进入「等待接入」后即可复制连接信息";

std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

bool State::CanCopyConnectionInfo() const {
  if (!allowed || incoming.phase != host::kPhaseAvailable) return false;
  // The mode decides which target counts: a relay left over in "lan" mode does not help. Any mode
  // other than these two gives false, which lets ConnectionInfo treat everything but "lan" as
  // relay.
  return (mode == "lan" && !incoming.address.empty()) || (mode == "relay" && !relay.empty());
}

Result<std::string> State::ConnectionInfo() const {
  if (!CanCopyConnectionInfo()) return Error(std::string(kCannotCopy));
  const bool lan = mode == "lan";
  // A missing code does not block copying; it only changes the closing instructions to asking for
  // access.
  const bool with_code = !incoming.code.empty();
  std::string text = "tovix 连接信息\n";
  text += "连接方式：";
  text += lan ? "局域网直连" : "公网中继";
  text += "\n伙伴设备 ID：" + id + "\n";
  text += lan ? "直连地址：" + incoming.address : "中继地址：" + replaceFirst(relay, "wss://", "https://");
  text += "\n";
  if (with_code) text += "连接码：" + incoming.code + "\n";
  text += "\n";
  text += lan ? "在同一局域网内打开 tovix，" : "打开 tovix，";
  text += "选择上述连接方式并填入信息。";
  text += with_code ? "点「连接」。连接码只可用一次，会自动轮换；若已失效，可留空并点「申请接入」，等我批准。"
                    : "连接码留空，点「申请接入」，等我批准。";
  return text;
}

std::string MCPConfig(std::string_view command_path, bool json_form) {
  std::string encoded;
  // The result carries its own quotes, so the templates below put none around %s. TOML basic
  // strings share JSON's escapes for quotes and backslashes, so one encoded path serves both
  // forms: /a"b becomes "/a\"b".
  AppendJsonString(encoded, command_path);
  if (json_form) {
    return Sprintf(
        "{\n  \"mcpServers\": {\n    \"tovix\": {\n      \"command\": %s,\n      \"args\": "
        "[\"mcp\"]\n    }\n  }\n}\n",
        encoded);
  }
  // TOML does not allow a raw DEL inside a basic string.
  std::string toml;
  // Works on the encoded text, because escaping DEL earlier would have its backslash escaped a
  // second time.
  for (char c : encoded) {
    if (c == '\x7f') {
      toml += "\\u007F";
    } else {
      toml += c;
    }
  }
  return Sprintf("[mcp_servers.tovix]\ncommand = %s\nargs = [\"mcp\"]\ntool_timeout_sec = 150\n",
                 toml);
}

}  // namespace tovix::desktop
