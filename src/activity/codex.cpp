// The progress text of a Codex CLI task run with JSON events (one object per line).
#include "activity/display.h"
#include "activity/views.h"
#include "base/format.h"
#include "base/json.h"

namespace tovix::activity {

namespace {

struct CodexError {
  std::string message;
};
void WriteJson(JsonObjectWriter& out, const CodexError& v) {
  out.Field("message", v.message);
}
void ReadJson(JsonObjectReader& in, CodexError& v) {
  in.Field("message", v.message);
}

struct CodexItem {
  std::string type, command, text, aggregated_output;
  // Optional, so that an absent exit code is told apart from exit code 0.
  std::optional<std::int64_t> exit_code;
};
// Writes the type alone; codexProgress only decodes, and the other fields matter only when
// reading.
void WriteJson(JsonObjectWriter& out, const CodexItem& v) {
  out.Field("type", v.type);
}
void ReadJson(JsonObjectReader& in, CodexItem& v) {
  in.Field("type", v.type);
  in.Field("command", v.command);
  in.Field("text", v.text);
  in.Field("aggregated_output", v.aggregated_output);
  in.Field("exit_code", v.exit_code);
}

struct CodexEvent {
  std::string type, message;
  std::optional<CodexError> error;
  std::optional<CodexItem> item;
};
void WriteJson(JsonObjectWriter& out, const CodexEvent& v) {
  out.Field("type", v.type);
}
void ReadJson(JsonObjectReader& in, CodexEvent& v) {
  in.Field("type", v.type);
  in.Field("message", v.message);
  in.Field("error", v.error);
  in.Field("item", v.item);
}

}  // namespace

// Walks the output line by line, turns the events it knows into text and passes over the others
// without a trace.
std::string codexProgress(std::string_view output) {
  std::string progress;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    // Without a newline the rest is the last line and the input becomes empty, which ends the
    // loop. "a\nb" gives "a", then "b".
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    // Checked before each line, not while appending: the event that crosses 65536 bytes is kept
    // whole, so the text can grow past the limit by one event. The notice appears only if another
    // line follows.
    if (progress.size() >= 65536) {
      progress += "\n更多事件见原始输出。";
      break;
    }
    Result<CodexEvent> event = DecodeJson<CodexEvent>(line);
    // A line that is not a valid event, such as one cut off in the middle, is skipped and does not
    // end the text.
    if (!event) continue;
    const CodexEvent& e = *event;
    // An event without an item gets an empty one, whose empty type matches none of the item
    // branches below.
    const CodexItem item = e.item.value_or(CodexItem{});
    if (e.type == "error" || e.type == "turn.failed") {
      // The nested error wins over the event's own message; with neither, nothing is added.
      if (e.error) {
        progress += e.error->message + "\n";
      } else if (!e.message.empty()) {
        progress += e.message + "\n";
      }
    } else if (e.type == "item.started" && item.type == "command_execution") {
      progress += Sprintf("$ %s\n", item.command);
    } else if (e.type == "item.completed" && item.type == "agent_message") {
      progress += Sprintf("%s\n\n", item.text);
    } else if (e.type == "item.completed" && item.type == "command_execution") {
      progress += Sprintf("命令结束：%s", item.command);
      if (item.exit_code) progress += Sprintf(" · 退出码 %d", *item.exit_code);
      progress += Sprintf("\n%s\n", item.aggregated_output);
    }
  }
  // Commands, messages and command output are all raw until here, so one pass over the finished
  // text filters them together. It can lengthen the text: a one-byte control character becomes a
  // three-byte symbol.
  return display(progress);
}

}  // namespace tovix::activity
