// JSON-RPC 2.0 messages as MCP's stdio transport carries them: one message per line.
// Parsing a line and encoding a reply are pure functions over caller-owned text, so the
// parser can be fuzzed without a process. A LineSplitter belongs to one reading thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::agentmcp {

// The longest line accepted from the client, without its line feed.
inline constexpr std::size_t kMaxLine = 262144;

// Error codes of JSON-RPC.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Message {
  enum class Type {
    kInvalid,       // answered with `error_code` and the id when one could be read
    kRequest,       // method and id
    kNotification,  // method, no id
    kResponse,      // result or error with an id: the server sends no requests, so ignored
  };
  Type type = Type::kInvalid;
  int error_code = 0;
  std::string error_message{};
  // The id as it came (a string or an integer), null when absent or unreadable.
  boost::json::value id{};
  std::string method{};
  boost::json::value params{};  // null when absent
};

// Splits the input into lines of at most kMaxLine bytes; a longer line is skipped up to
// its line feed and reported once.
class LineSplitter {
 public:
  template <typename OnLine, typename OnOversized>
  void Feed(std::string_view data, OnLine&& on_line, OnOversized&& on_oversized) {
    while (!data.empty()) {
      const std::size_t lf = data.find('\n');
      const std::string_view piece = data.substr(0, lf);
      if (!skipping_) {
        if (pending_.size() + piece.size() > kMaxLine) {
          skipping_ = true;
          pending_.clear();
          on_oversized();
        } else {
          pending_.append(piece);
        }
      }
      if (lf == std::string_view::npos) return;
      data.remove_prefix(lf + 1);
      if (!skipping_) {
        std::string line;
        line.swap(pending_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        on_line(line);
      }
      skipping_ = false;
    }
  }
  // The end of the input: an unterminated last line still counts.
  template <typename OnLine>
  void Finish(OnLine&& on_line) {
    if (!skipping_ && !pending_.empty()) on_line(pending_);
    pending_.clear();
  }

 private:
  std::string pending_;
  bool skipping_ = false;
};

// Reads one line (without its line feed).
Message ParseMessage(std::string_view line);

// The id's identity among the calls in flight: its compact JSON ("7" and "\"7\"" differ).
std::string IdKey(const boost::json::value& id);

// Encoded replies, one line each without the line feed.
std::string EncodeResult(const boost::json::value& id, const boost::json::value& result);
// The same with `result_json` already encoded as compact JSON.
std::string EncodeResultText(const boost::json::value& id, std::string_view result_json);
std::string EncodeError(const boost::json::value& id, int code, std::string_view message);

}  // namespace tovix::agentmcp
