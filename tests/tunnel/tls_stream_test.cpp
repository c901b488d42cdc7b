// The TLS layer under the relay's and the client's WebSocket, over a loopback TCP pair:
// bytes arrive intact whatever the write and read sizes (writes larger than one batch
// report the part they took), a short first buffer travels with what follows, held writes
// leave together, a read stops before a record it has no room for, input that came while
// no read was pending is read, and a clean end (close_notify) is told apart from a cut
// connection.
#include "tunnel/tls_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/test_pki.h"

namespace tovix::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stream = TlsStream<tcp::socket>;
using ErrorCode = boost::system::error_code;

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return data;
}

// Who protects the records after the handshake: OpenSSL, or this layer itself at the
// server, the client or both (the server then sends no session tickets; an OpenSSL server
// sends two, which a client of its own skips); and the TLS 1.3 suite, when not OpenSSL's
// first choice (AES-256-GCM).
struct Mode {
  const char* name;
  bool server_own;
  bool client_own;
  const char* suite = nullptr;
};

class TlsStreamTest : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() { pki_ = tovix::testing::TestPki::Create().release(); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    ASSERT_NE(pki_, nullptr) << "cannot make the test certificates";
    server_tls_.use_certificate_chain_file(pki_->cert_file);
    server_tls_.use_private_key_file(pki_->key_file, asio::ssl::context::pem);
    client_tls_.load_verify_file(pki_->ca_file);
    if (GetParam().server_own) {
      tls13::CaptureSecrets(server_tls_.native_handle());
      SSL_CTX_set_num_tickets(server_tls_.native_handle(), 0);
    }
    if (GetParam().client_own) tls13::CaptureSecrets(client_tls_.native_handle());
    if (GetParam().suite != nullptr) {
      SSL_CTX_set_ciphersuites(server_tls_.native_handle(), GetParam().suite);
      SSL_CTX_set_ciphersuites(client_tls_.native_handle(), GetParam().suite);
    }
    server_ = std::make_unique<Stream>(server_tls_.native_handle(), io_);
    client_ = std::make_unique<Stream>(client_tls_.native_handle(), io_);
    SSL_set_verify(client_->native_handle(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client_->native_handle()), "127.0.0.1");

    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_->next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(server_->next_layer());
    ErrorCode server_ec = asio::error::would_block;
    ErrorCode client_ec = asio::error::would_block;
    pending_ = 2;
    server_->async_handshake(Stream::Side::kServer, [&](ErrorCode ec) {
      server_ec = ec;
      --pending_;
    });
    client_->async_handshake(Stream::Side::kClient, [&](ErrorCode ec) {
      client_ec = ec;
      --pending_;
    });
    Run();
    ASSERT_FALSE(server_ec) << server_ec.message();
    ASSERT_FALSE(client_ec) << client_ec.message();
    ASSERT_EQ(server_->own_records(), GetParam().server_own);
    ASSERT_EQ(client_->own_records(), GetParam().client_own);
  }

  // Runs handlers until the pending operations are done, bounded in time.
  void Run() {
    asio::steady_timer guard(io_, std::chrono::seconds(30));
    auto expired = std::make_shared<bool>(false);
    guard.async_wait([expired](ErrorCode ec) { *expired = !ec; });
    while (pending_ > 0 && !*expired && io_.run_one() > 0) {
    }
    ASSERT_FALSE(*expired) << "the exchange did not finish";
  }

  // Writes `data` with write_some calls that offer `first` bytes as a separate first
  // buffer (a frame header) and then the rest, until everything was taken.
  void WriteAll(Stream& stream, const std::vector<std::uint8_t>& data, std::size_t first,
                std::size_t& done, ErrorCode& error) {
    if (done == data.size() || error) {
      --pending_;
      return;
    }
    const std::size_t head = std::min(first, data.size() - done);
    std::array<asio::const_buffer, 2> buffers{
        asio::const_buffer(data.data() + done, head),
        asio::const_buffer(data.data() + done + head, data.size() - done - head)};
    stream.async_write_some(buffers, [&, first](ErrorCode ec, std::size_t n) {
      EXPECT_LE(n, data.size() - done);
      if (ec) error = ec;
      done += n;
      WriteAll(stream, data, first, done, error);
    });
  }

  void ReadAll(Stream& stream, std::vector<std::uint8_t>& got, std::size_t want,
               std::size_t piece, ErrorCode& error) {
    if (got.size() >= want) {
      --pending_;
      return;
    }
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(piece);
    stream.async_read_some(asio::buffer(*buffer), [&, buffer, want, piece](ErrorCode ec,
                                                                            std::size_t n) {
      got.insert(got.end(), buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) {
        error = ec;
        --pending_;
        return;
      }
      ReadAll(stream, got, want, piece, error);
    });
  }

  static tovix::testing::TestPki* pki_;
  asio::io_context io_;
  asio::ssl::context server_tls_{asio::ssl::context::tls_server};
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
  std::unique_ptr<Stream> server_;
  std::unique_ptr<Stream> client_;
  int pending_ = 0;
};

tovix::testing::TestPki* TlsStreamTest::pki_ = nullptr;

TEST_P(TlsStreamTest, BytesArriveIntactWhateverTheWriteAndReadSizes) {
  struct Case {
    std::size_t size;
    std::size_t first;  // the separate first buffer
    std::size_t read_piece;
  };
  // Beyond one write batch (256 KiB), short and long first buffers, tiny and large reads;
  // a frame header before whole records, before a part record that it joins, and before
  // one too long to join.
  const Case cases[] = {{1, 1, 1},          {100, 2, 7},           {70000, 10, 65536},
                        {600000, 14, 4096}, {1500000, 0, 300000}, {300000, 5000, 1000},
                        {32772, 4, 65536},  {40008, 8, 3000},      {49162, 14, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " first " << c.first << " read "
                                    << c.read_piece);
    const auto data = Pattern(c.size);
    std::size_t done = 0;
    ErrorCode write_error;
    ErrorCode read_error;
    std::vector<std::uint8_t> got;
    pending_ = 2;
    WriteAll(*client_, data, c.first, done, write_error);
    ReadAll(*server_, got, data.size(), c.read_piece, read_error);
    Run();
    ASSERT_FALSE(write_error) << write_error.message();
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  }
}

TEST_P(TlsStreamTest, HeldWritesLeaveTogetherWithTheFirstWriteNotHeld) {
  // Three messages held: each write completes with all its bytes taken, yet nothing
  // reaches the socket; then an empty write that is not held sends them, in order.
  std::vector<std::uint8_t> data = Pattern(3 * 40000);
  client_->hold_output(true);
  for (int i = 0; i < 3; ++i) {
    std::size_t took = 0;
    ErrorCode error = asio::error::would_block;
    pending_ = 1;
    client_->async_write_some(asio::buffer(data.data() + i * 40000, 40000),
                              [&](ErrorCode ec, std::size_t n) {
                                error = ec;
                                took = n;
                                --pending_;
                              });
    Run();
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(took, 40000u);
  }
  EXPECT_EQ(server_->next_layer().available(), 0u) << "held records were sent";

  client_->hold_output(false);
  std::vector<std::uint8_t> got;
  ErrorCode write_error = asio::error::would_block;
  ErrorCode read_error;
  pending_ = 2;
  client_->async_write_some(asio::const_buffer(), [&](ErrorCode ec, std::size_t n) {
    write_error = ec;
    EXPECT_EQ(n, 0u);
    --pending_;
  });
  ReadAll(*server_, got, data.size(), 65536, read_error);
  Run();
  ASSERT_FALSE(write_error) << write_error.message();
  ASSERT_FALSE(read_error) << read_error.message();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

  // Held output past the bound is sent without waiting for a write that is not held.
  const std::vector<std::uint8_t> large = Pattern(Stream::kHeldBytes + 1000);
  client_->hold_output(true);
  got.clear();
  std::size_t done = 0;
  pending_ = 2;
  WriteAll(*client_, large, 0, done, write_error);
  ReadAll(*server_, got, Stream::kHeldBytes, 65536, read_error);
  Run();
  client_->hold_output(false);
  ASSERT_FALSE(write_error) << write_error.message();
  ASSERT_FALSE(read_error) << read_error.message();
  EXPECT_GE(got.size(), Stream::kHeldBytes);
}

TEST_P(TlsStreamTest, AReadStopsBeforeARecordThatWouldNotFitWhole) {
  // Three records (16 KiB, 16 KiB, 100 bytes; a first buffer of a whole record keeps
  // them in that order), all received before the server reads.
  const std::size_t record = Stream::kRecordBytes;
  const auto data = Pattern(2 * record + 100);
  std::size_t done = 0;
  ErrorCode error;
  pending_ = 1;
  WriteAll(*client_, data, record, done, error);
  Run();
  ASSERT_FALSE(error) << error.message();
  for (int i = 0; i < 1000 && server_->next_layer().available() < data.size() + 3 * 22; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::uint8_t> got;
  auto read = [&](std::size_t room) {
    std::vector<std::uint8_t> buffer(room);
    std::size_t n = 0;
    pending_ = 1;
    server_->async_read_some(asio::buffer(buffer), [&](ErrorCode ec, std::size_t taken) {
      error = ec;
      n = taken;
      --pending_;
    });
    Run();
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  };
  // Room for one record and a half: the first whole, the second left for the next read,
  // which input_ready reports (its length bounds its plaintext).
  EXPECT_EQ(read(record + record / 2), record);
  EXPECT_GE(server_->input_ready(), record);
  EXPECT_LE(server_->input_ready(), record + 256);
  // Room for both that are left: they come together.
  EXPECT_EQ(read(record + record / 2), record + 100);
  EXPECT_EQ(server_->input_ready(), 0u);
  EXPECT_TRUE(got == data);

  // A read with room for less than the first record still takes part of it.
  done = 0;
  got.clear();
  pending_ = 1;
  WriteAll(*client_, data, record, done, error);
  Run();
  EXPECT_EQ(read(1000), 1000u);
  EXPECT_EQ(server_->input_ready(), record - 1000);
}

TEST_P(TlsStreamTest, InputThatCameWhileNoReadWasPendingIsRead) {
  // After a small message the stream holds no read buffer. The next one arrives while no
  // read is pending, and the context takes the socket's readiness meanwhile: a read
  // started afterwards still gets it (it must not wait for readiness that already came).
  const auto data = Pattern(100);
  std::vector<std::uint8_t> got;
  for (int round = 0; round < 2; ++round) {
    std::size_t done = 0;
    ErrorCode write_error;
    pending_ = 1;
    WriteAll(*client_, data, 0, done, write_error);
    Run();
    ASSERT_FALSE(write_error) << write_error.message();
    for (int i = 0; i < 1000 && server_->next_layer().available() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(server_->next_layer().available(), 0u);
    io_.poll();  // takes the socket's readiness with no read pending
    io_.restart();
    ErrorCode read_error;
    const std::size_t before = got.size();
    pending_ = 1;
    ReadAll(*server_, got, before + data.size(), 1000, read_error);
    Run();
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(got.size(), before + data.size());
  }
}

TEST_P(TlsStreamTest, KeyUpdatesAreFollowedAndAnswered) {
  // A side on OpenSSL moves its sending key on and asks the other to move its own; the
  // bytes after each update arrive intact both ways, and requests that come while the
  // other side is silent get one answer.
  const auto data = Pattern(50000);
  auto exchange = [&](Stream& from, Stream& to) {
    std::size_t done = 0;
    ErrorCode write_error;
    ErrorCode read_error;
    std::vector<std::uint8_t> got;
    pending_ = 2;
    WriteAll(from, data, 0, done, write_error);
    ReadAll(to, got, data.size(), 65536, read_error);
    Run();
    ASSERT_FALSE(write_error) << write_error.message();
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_TRUE(got == data);
  };
  for (Stream* requester : {client_.get(), server_.get()}) {
    if (requester->own_records()) continue;
    Stream* other = requester == client_.get() ? server_.get() : client_.get();
    // The requester counts the KeyUpdates that answer it.
    int answers = 0;
    SSL_set_msg_callback(
        requester->native_handle(),
        [](int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
          if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
              *static_cast<const std::uint8_t*>(buf) == SSL3_MT_KEY_UPDATE) {
            ++*static_cast<int*>(arg);
          }
        });
    SSL_set_msg_callback_arg(requester->native_handle(), &answers);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(SSL_key_update(requester->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
      exchange(*requester, *other);
      exchange(*other, *requester);
    }
    EXPECT_EQ(answers, 2);
    // Three requests while the other side only reads: when it protects its own records,
    // one answer, before its next data (OpenSSL answers each).
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(SSL_key_update(requester->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
      exchange(*requester, *other);
    }
    exchange(*other, *requester);
    if (other->own_records()) EXPECT_EQ(answers, 3);
    SSL_set_msg_callback(requester->native_handle(), nullptr);
  }
}

TEST_P(TlsStreamTest, ARecordThatDoesNotAuthenticateFailsTheRead) {
  // A well-formed header and bytes that are no record of this connection: the read fails
  // and gives nothing.
  std::array<std::uint8_t, 5 + 64> forged{23, 3, 3, 0, 64};
  for (std::size_t i = 5; i < forged.size(); ++i) forged[i] = static_cast<std::uint8_t>(i * 31);
  asio::write(client_->next_layer(), asio::buffer(forged));
  std::vector<std::uint8_t> got;
  ErrorCode read_error;
  pending_ = 1;
  ReadAll(*server_, got, 1, 1000, read_error);
  Run();
  EXPECT_TRUE(read_error);
  EXPECT_TRUE(got.empty());
}

TEST_P(TlsStreamTest, ACleanEndIsToldApartFromACutConnection) {
  // The client sends close_notify: the server's read ends with eof.
  std::vector<std::uint8_t> got;
  ErrorCode read_error;
  ErrorCode close_error = asio::error::would_block;
  pending_ = 2;
  client_->async_send_close([&](ErrorCode ec) {
    close_error = ec;
    --pending_;
  });
  ReadAll(*server_, got, 1, 16, read_error);
  Run();
  EXPECT_FALSE(close_error) << close_error.message();
  EXPECT_EQ(read_error, asio::error::eof) << read_error.message();

  // The server's socket closes without close_notify: the client's read is cut short.
  got.clear();
  read_error = {};
  server_->next_layer().close();
  pending_ = 1;
  ReadAll(*client_, got, 1, 16, read_error);
  Run();
  EXPECT_EQ(read_error, asio::ssl::error::stream_truncated) << read_error.message();
}

INSTANTIATE_TEST_SUITE_P(
    Records, TlsStreamTest,
    ::testing::Values(Mode{"OpenSsl", false, false}, Mode{"OwnAtServer", true, false},
                      Mode{"OwnAtClient", false, true}, Mode{"OwnAtBoth", true, true},
                      Mode{"OwnAtServerChaCha20", true, false, "TLS_CHACHA20_POLY1305_SHA256"},
                      Mode{"OwnAtClientAes128", false, true, "TLS_AES_128_GCM_SHA256"}),
    [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

}  // namespace
}  // namespace tovix::tunnel
