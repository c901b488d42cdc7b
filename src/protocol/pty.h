// Terminal sessions: the request that opens one, the resize payload, and the interfaces of
// the platform's terminal runner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "protocol/result.h"
#include "protocol/stream.h"

namespace tovix::protocol {

inline constexpr std::uint16_t kDefaultColumns = 80;
inline constexpr std::uint16_t kDefaultRows = 24;
inline constexpr std::uint16_t kMinTerminalSize = 10;
inline constexpr std::uint16_t kMaxTerminalSize = 500;

// Payload of the terminal channel.
struct PTYRequest {
  std::string dir{};
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  // 0 columns become 80 and 0 rows 24; then each is clamped to 10..500.
  PTYRequest Normalized() const;
  // The directory must be at most 2,048 bytes of valid text, otherwise "工作目录无效".
  // Sizes are never refused, only normalised.
  tovix::Result<void> Validate() const;

  friend bool operator==(const PTYRequest&, const PTYRequest&) = default;
};
void WriteJson(JsonObjectWriter& out, const PTYRequest& value);
void ReadJson(JsonObjectReader& in, PTYRequest& value);

// Payload of a resize request.
struct PTYSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  PTYSize Normalized() const;

  friend bool operator==(const PTYSize&, const PTYSize&) = default;
};
void WriteJson(JsonObjectWriter& out, const PTYSize& value);
void ReadJson(JsonObjectReader& in, PTYSize& value);

// One running terminal: its output is read, its input written.
class PTYSession : public Reader, public Writer {
 public:
  virtual tovix::Result<void> Close() = 0;
  virtual tovix::Result<void> Resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Blocks until the terminal's process has ended and returns its result.
  virtual Result Wait() = 0;
};

// Starts terminals (implemented by the platform's runner).
class PTYRunner {
 public:
  virtual ~PTYRunner() = default;
  virtual tovix::Result<std::unique_ptr<PTYSession>> StartPTY(const Context& ctx,
                                                              const PTYRequest& request) = 0;
};

}  // namespace tovix::protocol
