// A channel of an SSH connection (RFC 4254 section 5): a flow-controlled byte stream in each
// direction (plus the extended "stderr" stream), EOF, CLOSE, and requests both ways.
//
// Read and Write may run on different threads at the same time; Close unblocks both.
// Data is sent in packets of at most 32 KiB and never beyond the peer's window; the peer's
// data is bounded by the window we grant (2 MiB, renewed as the application reads, and
// growing up to 16 MiB while the application keeps up).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "crypto/bytes.h"
#include "ssh/connection.h"

namespace tovix::ssh {

struct ChannelState;

class Channel {
 public:
  // Closes the channel if it is still open.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& type() const;

  // Reads at least one byte of channel data; EofError() after the peer's EOF or CLOSE once
  // the buffered data is read; an error once the connection ended or Close was called.
  Result<std::size_t> Read(crypto::MutableByteView out);
  // The same for extended data of type 1 (stderr).
  Result<std::size_t> ReadStderr(crypto::MutableByteView out);
  // Bytes of channel data (not stderr) received and not yet read: Read takes this many
  // without waiting.
  std::size_t Queued() const;
  // Writes all of `data`, waiting for window as needed.
  Result<void> Write(crypto::ByteView data);
  Result<void> WriteStderr(crypto::ByteView data);
  // Sends EOF: no more data from us. Further writes fail.
  Result<void> CloseWrite();
  // Sends CLOSE (once) and unblocks every pending call on this channel.
  void Close();

  // Sends a channel request; with want_reply waits for the answer (true = SUCCESS). When
  // `ctx` ends first, returns its error at once; the peer's later answer is then taken in
  // its turn and dropped.
  Result<bool> SendRequest(const Context& ctx, std::string_view name, bool want_reply,
                           crypto::ByteView payload = {});
  // The next request from the peer on this channel, in arrival order; nullptr once the
  // channel is closed (by either side) or the connection ended. At most 16 wait; further
  // ones are answered false.
  std::unique_ptr<Request> AcceptRequest();

 private:
  friend class Connection;
  friend struct ConnectionImpl;
  friend class NewChannel;
  Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ChannelState> state)
      : connection_(std::move(connection)), state_(std::move(state)) {}
  Result<std::size_t> ReadStream(bool stderr_stream, crypto::MutableByteView out);
  Result<void> WriteStream(std::uint32_t data_type, crypto::ByteView data);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<ChannelState> state_;
};

}  // namespace tovix::ssh
