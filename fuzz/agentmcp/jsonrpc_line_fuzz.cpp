// The MCP server's input: bytes split into lines (fed in pieces, as reads deliver them),
// each line parsed as a JSON-RPC message and answered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agentmcp/jsonrpc.h"

using namespace tovix::agentmcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the input arrives in.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  LineSplitter splitter;
  auto on_line = [](std::string_view line) {
    if (line.size() > kMaxLine || line.find('\n') != std::string_view::npos) std::abort();
    Message message = ParseMessage(line);
    if (message.type == Message::Type::kInvalid) {
      (void)EncodeError(message.id, message.error_code, message.error_message);
    } else {
      (void)IdKey(message.id);
      (void)EncodeResult(message.id, message.params);
    }
  };
  auto on_oversized = [] {};
  while (!input.empty()) {
    const std::size_t n = input.size() < piece ? input.size() : piece;
    splitter.Feed(input.substr(0, n), on_line, on_oversized);
    input.remove_prefix(n);
  }
  splitter.Finish(on_line);
  return 0;
}
