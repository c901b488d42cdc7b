// Interoperability with OpenSSH: `ssh` against our server, our client against `sshd`.
// Both peers run on 127.0.0.1 with keys and configurations made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "crypto/encoding.h"
#include "process_util.h"
#include "ssh/messages.h"
#include "ssh/wire.h"
#include "ssh_test_util.h"

namespace tovix::ssh {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ReadFile;

using testing::TempDir;
using testing::WriteFile;

const std::vector<std::pair<std::string, CipherId>> kCiphers = {
    {"chacha20-poly1305@openssh.com", CipherId::kChaCha20Poly1305},
    {"aes256-gcm@openssh.com", CipherId::kAes256Gcm},
    {"aes256-ctr", CipherId::kAes256CtrEtm},
};

// Reads the key of an OpenSSH ".pub" file.
Result<PublicKey> ReadPublicKeyFile(const std::string& path) {
  std::string text = ReadFile(path);
  // A .pub line reads "type blob comment", and the blob ends at the next space or newline. After
  // "ssh-ed25519", a is 11 and b is 80, so substr takes the 68 characters of an Ed25519 blob. If
  // nothing ends the blob, b is npos and substr stops at the end of the text.
  std::size_t a = text.find(' ');
  std::size_t b = text.find_first_of(" \n", a + 1);
  // Without a space, a + 1 wraps to 0, so the search made before this check stays in range.
  if (a == std::string::npos) return Error("bad public key file");
  auto blob = crypto::Base64Decode(text.substr(a + 1, b - a - 1));
  if (!blob) return blob.error();
  return ParsePublicKey(*blob);
}

// Our server on a TCP port: authenticates password "secret" for "tovix" and the test's
// client key, records what happened, refuses every channel as the host does.
class OurServer {
 public:
  // The thread starts last because Serve uses the host key and the listener. Port 0 lets the
  // system choose, and port() reports the choice.
  explicit OurServer(crypto::Ed25519PublicKey client_key) : client_key_(client_key) {
    host_key_ = crypto::Ed25519Generate();
    listener_ = std::move(*TcpListener::Listen("127.0.0.1", 0));
    thread_ = std::thread([this] { Serve(); });
  }
  ~OurServer() {
    // Closing makes the pending Accept fail, which ends Serve; without it the join would not
    // return.
    listener_->Close();
    thread_.join();
  }
  std::uint16_t port() const { return listener_->port(); }
  crypto::Ed25519PublicKey host_public() const { return crypto::Ed25519PublicOf(host_key_); }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  void Record(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  // Handles one connection at a time, so the events of two connections never interleave.
  void Serve() {
    for (;;) {
      auto stream = listener_->Accept();
      if (!stream) return;
      std::shared_ptr<Stream> s = std::move(*stream);
      // Bounds a stalled connection, which would otherwise hold up the only serving thread and the
      // join in the destructor.
      s->SetDeadline(std::chrono::steady_clock::now() + 30s);
      ServerConfig config = testing::TestServerConfig(host_key_);
      config.public_key_callback = [this](const ConnMetadata&,
                                          const PublicKey& key) -> Result<Permissions> {
        if (key.key != client_key_) return Error("unknown key");
        return Permissions{};
      };
      auto conn = ServerHandshake(s, config);
      if (!conn) {
        Record("handshake failed: " + conn.error().text());
        continue;
      }
      Record("authenticated " + (*conn)->User());
      // Requests and channels arrive through separate blocking calls, so requests get a thread of
      // their own, with its own copy of the connection handle. Both loops have to end with the
      // connection for the join below to return.
      std::thread requests([c = *conn] {
        while (auto r = c->AcceptRequest()) r->Reply(false);
      });
      while (auto nc = (*conn)->AcceptChannel()) {
        // Recorded before the refusal goes out: ssh ends on the refusal, and the test reads
        // events() right after that.
        Record("channel " + nc->type());
        nc->Reject(kOpenUnknownChannelType, "unsupported channel");
      }
      requests.join();
    }
  }

  crypto::Ed25519PrivateKey host_key_;
  crypto::Ed25519PublicKey client_key_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

class OpenSshClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testing::RunProgram(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / "id"}, {},
        dir_ / "keygen.log");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto key = ReadPublicKeyFile(dir_ / "id.pub");
    ASSERT_TRUE(key);
    server_ = std::make_unique<OurServer>(key->key);
    // Written after the server starts, as it needs the port and the host key. With
    // StrictHostKeyChecking=yes, ssh goes on only if the server's key matches this entry.
    WriteFile(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(server_->port()) + " " +
                                        AuthorizedKeyLine(server_->host_public()) + "\n");
    WriteFile(dir_ / "askpass", "#!/bin/sh\necho secret\n", 0700);
  }

  testing::ProcessResult Ssh(const std::string& cipher, bool password) {
    // -F /dev/null keeps the machine's ssh configuration out. The MACs option matters for
    // aes256-ctr; the other two ciphers authenticate packets themselves.
    std::vector<std::string> argv = {"/usr/bin/ssh",
                                     "-F",
                                     "/dev/null",
                                     "-p",
                                     std::to_string(server_->port()),
                                     "-o",
                                     "UserKnownHostsFile=" + (dir_ / "known_hosts"),
                                     "-o",
                                     "StrictHostKeyChecking=yes",
                                     "-o",
                                     "Ciphers=" + cipher,
                                     "-o",
                                     "MACs=hmac-sha2-256-etm@openssh.com",
                                     "-o",
                                     "NumberOfPasswordPrompts=1",
                                     "-o",
                                     "ConnectTimeout=20"};
    std::vector<std::string> env;
    if (password) {
      argv.insert(argv.end(),
                  {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"});
      // SSH_ASKPASS_REQUIRE=force makes ssh take the password from the script's output even if a
      // terminal is present.
      env = {"SSH_ASKPASS=" + (dir_ / "askpass"), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
    } else {
      // BatchMode turns a prompt into a failure, and IdentitiesOnly keeps other keys of a running
      // agent from being offered.
      argv.insert(argv.end(), {"-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey",
                               "-o", "IdentitiesOnly=yes", "-i", dir_ / "id"});
    }
    argv.insert(argv.end(), {"tovix@127.0.0.1", "true"});
    return testing::RunProgram(argv, env, dir_ / "ssh.log");
  }

  TempDir dir_;
  std::unique_ptr<OurServer> server_;
};

TEST_F(OpenSshClientTest, EveryCipherAndBothMethodsThenSessionRefused) {
  for (const auto& [name, id] : kCiphers) {
    for (bool password : {false, true}) {
      auto r = Ssh(name, password);
      SCOPED_TRACE(name + (password ? " password" : " publickey") + ": " + r.output);
      EXPECT_NE(r.output.find("open failed: unknown channel type: unsupported channel"),
                std::string::npos);
      auto events = server_->events();
      // Guards the size() - 2 index, which would wrap on a shorter list. One server records all
      // six runs, so only the last two events belong to this one.
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[events.size() - 2], "authenticated tovix");
      EXPECT_EQ(events.back(), "channel session");
    }
  }
}

// A private sshd on 127.0.0.1. As root in CI, password authentication needs a known root
// password: sshd runs in its own mount namespace in which /etc/shadow is replaced by a
// file of the test's making (UsePAM no), so nothing on the machine changes.
class SshdTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "tovix-test-pw";

  void SetUp() override {
    auto r = testing::RunProgram(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / "host"}, {},
        dir_ / "keygen.log");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto host = ReadPublicKeyFile(dir_ / "host.pub");
    ASSERT_TRUE(host);
    host_key_ = host->key;
    client_key_ = crypto::Ed25519Generate();
    WriteFile(dir_ / "authorized_keys",
              AuthorizedKeyLine(crypto::Ed25519PublicOf(client_key_)) + "\n");
    auto hash =
        testing::RunProgram({"/usr/bin/openssl", "passwd", "-6", kPassword}, {}, dir_ / "hash.log");
    ASSERT_EQ(hash.exit_code, 0);
    // A newline inside the shadow entry would split it, so just the first output line is used.
    std::string h = hash.output.substr(0, hash.output.find('\n'));
    WriteFile(dir_ / "shadow", "root:" + h + ":19000:0:99999:7:::\n");
    port_ = testing::FreePort();
    // StrictModes no lets sshd accept authorized_keys in the temporary directory whatever the
    // permissions there. UsePAM no makes it check the password against the shadow file itself.
    WriteFile(dir_ / "sshd_config",
              "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" + "HostKey " +
                  (dir_ / "host") + "\n" + "PidFile " + (dir_ / "sshd.pid") + "\n" +
                  "AuthorizedKeysFile " + (dir_ / "authorized_keys") + "\n" +
                  "UsePAM no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
                  "KbdInteractiveAuthentication no\nStrictModes no\nLogLevel ERROR\n"
                  "SetEnv SHLVL=1\n");
    // sshd can refuse to start without its privilege separation directory; one that already exists
    // will do.
    mkdir("/run/sshd", 0755);
    // The && starts sshd only once the bind mount is in place, and exec replaces the shell, so the
    // process started here becomes sshd itself. -D keeps it in the foreground and -e sends its log
    // to stderr.
    sshd_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount --bind '" + (dir_ / "shadow") +
                                     "' /etc/shadow && exec /usr/sbin/sshd -D -e -f '" +
                                     (dir_ / "sshd_config") + "'"},
        std::vector<std::string>{}, dir_ / "sshd.log");
    ASSERT_TRUE(sshd_->started());
    ASSERT_TRUE(testing::WaitForPort(port_, 10s)) << ReadFile(dir_ / "sshd.log");
  }

  Result<std::shared_ptr<Connection>> Connect(CipherId cipher, bool password) {
    auto stream = DialTcp("127.0.0.1", port_);
    if (!stream) return stream.error();
    std::shared_ptr<Stream> s = std::move(*stream);
    s->SetDeadline(std::chrono::steady_clock::now() + 20s);
    ClientConfig config = testing::TestClientConfig(host_key_);
    config.user = "root";
    // With a single cipher on offer, a failed negotiation cannot hide behind another one.
    config.ciphers = {cipher};
    if (password) {
      config.password = kPassword;
    } else {
      // Drops any password the shared test configuration holds, so the login has to succeed by
      // key.
      config.password.reset();
      config.key = client_key_;
    }
    auto conn = ClientHandshake(s, config);
    // The 20 seconds cover the handshake only. Left in place, the deadline could cut off a later
    // transfer. Keeping s as a shared pointer leaves the stream reachable for this call.
    s->SetDeadline(kNoDeadline);
    return conn;
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  crypto::Ed25519PublicKey host_key_{};
  crypto::Ed25519PrivateKey client_key_{};
  // Declared after dir_ and so destroyed before it, while the directory with sshd's files still
  // exists.
  std::unique_ptr<Process> sshd_;
};

TEST_F(SshdTest, EveryCipherAndBothMethodsWithRequestsAndASession) {
  for (const auto& [name, id] : kCiphers) {
    for (bool password : {false, true}) {
      SCOPED_TRACE(name + (password ? " password" : " publickey"));
      auto conn = Connect(id, password);
      ASSERT_TRUE(conn) << conn.error().text() << "\n" << ReadFile(dir_ / "sshd.log");
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ((*conn)->PeerVersion().rfind("SSH-2.0-OpenSSH", 0), 0u);
      auto reply = (*conn)->SendRequest("unknown-v1@tovix", true);
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_FALSE(reply->ok);
      // A session with a command: data, EOF and CLOSE with a real peer.
      auto ch = (*conn)->OpenChannel("session");
      ASSERT_TRUE(ch) << ch.error().text();
      crypto::Bytes cmd;
      // The command sends 3,000,000 x characters and the newline from echo, hence 3000001 below.
      // The doubled backslash reaches the shell as \0 for tr.
      WireWriter(cmd).String(std::string_view("head -c 3000000 /dev/zero | tr '\\0' x; echo"));
      auto ok = (*ch)->SendRequest(Background(), "exec", true, cmd);
      ASSERT_TRUE(ok && *ok);
      std::size_t total = 0;
      std::uint8_t buf[65536];
      // The buffer holds 65536 bytes, so this takes at least 46 reads. The loop ends when Read
      // gives no value, and a transfer cut short shows up in the total.
      for (;;) {
        auto n = (*ch)->Read(buf);
        if (!n) break;
        total += *n;
      }
      EXPECT_EQ(total, 3000001u);
      (*conn)->Close();
    }
  }
}

TEST_F(SshdTest, WrongPasswordIsAnAuthenticationError) {
  auto stream = DialTcp("127.0.0.1", port_);
  ASSERT_TRUE(stream);
  ClientConfig config = testing::TestClientConfig(host_key_);
  config.user = "root";
  config.password = "wrong";
  auto conn = ClientHandshake(std::move(*stream), config);
  ASSERT_FALSE(conn);
  // The text tells a refused login from a handshake that failed earlier, on the host key or the
  // transport.
  EXPECT_NE(conn.error().text().find("unable to authenticate"), std::string::npos)
      << conn.error().text();
}

}  // namespace
}  // namespace tovix::ssh
