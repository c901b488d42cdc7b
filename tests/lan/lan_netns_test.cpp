// The LAN transport inside network namespaces made by the fixture: A (the host) and B
// (a controller) share 10.77.0.0/24 over a veth pair; C sits on 10.78.0.0/24 behind A and
// routes to A's 10.77.0.1. Nothing is sent on the machine's real interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "crypto/ed25519.h"
#include "lan/lan.h"
#include "lan/netns_fixture.h"
#include "protocol/device_id.h"
#include "protocol/errors.h"
#include "ssh/stream_posix.h"

namespace tovix::lan {
namespace {

using namespace std::chrono_literals;
using testing::InNamespace;
using testing::Namespace;
using testing::Sh;

// A fresh key pair is generated on each call, so two calls give different IDs. The tests that dial
// with an ID unlike the listener's depend on this.
std::string NewDeviceID() {
  return protocol::DeviceID(crypto::Ed25519PublicOf(crypto::Ed25519Generate()));
}

// The namespaces are made once and shared by all the tests of the suite, so a test that changes an
// address in one must put it back.
class LanNetnsTest : public ::testing::Test {
 protected:
  // The chain stops at the first command that fails and leaves ready_ false. Order matters:
  // namespaces come before the veth pairs that name them, and C's route comes last because the
  // kernel takes a gateway only when it is reachable through a link that is up.
  static void SetUpTestSuite() {
    const std::string a = Namespace('a'), b = Namespace('b'), c = Namespace('c');
    ready_ = Sh("ip netns add " + a) && Sh("ip netns add " + b) && Sh("ip netns add " + c) &&
             Sh("ip -n " + a + " link add va type veth peer name vb netns " + b) &&
             Sh("ip -n " + a + " link add va2 type veth peer name vc netns " + c) &&
             Sh("ip -n " + a + " addr add 10.77.0.1/24 dev va") &&
             Sh("ip -n " + a + " addr add 10.78.0.1/24 dev va2") &&
             Sh("ip -n " + b + " addr add 10.77.0.2/24 dev vb") &&
             Sh("ip -n " + c + " addr add 10.78.0.2/24 dev vc") &&
             Sh("ip -n " + a + " link set va up") && Sh("ip -n " + a + " link set va2 up") &&
             Sh("ip -n " + a + " link set lo up") && Sh("ip -n " + b + " link set vb up") &&
             Sh("ip -n " + b + " link set lo up") && Sh("ip -n " + c + " link set vc up") &&
             Sh("ip -n " + c + " route add 10.77.0.0/24 via 10.78.0.1");
  }
  // This also works after a setup that stopped halfway, since missing namespaces are ignored. The
  // veth ends go away with their namespaces.
  static void TearDownTestSuite() { testing::RemoveNamespaces("abc"); }
  // A fatal failure here keeps the test body from running. That matters because InNamespace aborts
  // the whole process when it cannot enter a namespace.
  void SetUp() override { ASSERT_TRUE(ready_) << "cannot make the network namespaces (root?)"; }

  static inline bool ready_ = false;
};

// Writes `text` at one end and reads at the other until as many bytes have arrived, since a stream
// may deliver them in pieces. A failed read ends the loop and returns the shorter text, which then
// fails the caller's comparison. Both steps run on the calling thread, so the text must be short
// enough for Write to finish before anything is read.
std::string RoundTrip(ssh::Stream& from, ssh::Stream& to, const std::string& text) {
  EXPECT_TRUE(from.Write(crypto::AsBytes(text)));
  std::string got;
  std::uint8_t buffer[256];
  while (got.size() < text.size()) {
    auto n = to.Read(buffer);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return got;
}

TEST_F(LanNetnsTest, ListenDiscoverAndDial) {
  const std::string id = NewDeviceID();
  // The thread inside A ends with this call, but the sockets it opened stay in A, so the listener
  // can be used from the test's own thread.
  auto listener = InNamespace('a', [&] { return Listener::Listen(id); }).get();
  ASSERT_TRUE(listener) << listener.error().text();
  Listener& l = **listener;
  EXPECT_EQ(l.Address(), "10.77.0.1:" + std::to_string(l.Port()));

  // An empty address makes Dial look the ID up by discovery. The second pass uses the same
  // listener, so Accept must work more than once.
  for (const std::string& address : {std::string(), l.Address()}) {
    SCOPED_TRACE(address.empty() ? "discovery" : "direct address");
    auto accepted = InNamespace('a', [&] { return l.Accept(); });
    // Discovery compares instance names without regard to letter case.
    std::string typed = id;
    for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto dialled = InNamespace('b', [&] { return Dial(Background(), typed, address); }).get();
    // A failed ASSERT returns from the test and destroys `accepted`. The destructor of a future
    // from std::async waits for its thread, so without Close the test would hang on an Accept that
    // no peer will end.
    if (!dialled) l.Close();  // ends the pending Accept
    ASSERT_TRUE(dialled) << dialled.error().text();
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    auto host_side = accepted.get();
    ASSERT_TRUE(host_side) << host_side.error().text();
    EXPECT_EQ(RoundTrip(**dialled, **host_side, "hello host"), "hello host");
    EXPECT_EQ(RoundTrip(**host_side, **dialled, "hello controller"), "hello controller");
  }
  l.Close();
}

TEST_F(LanNetnsTest, DirectAddressesOutsideTheSubnetAreRefused) {
  const char* refused[] = {"8.8.8.8:4000",    "10.99.0.1:4000", "10.77.0.1:0",
                           "[::1]:4000",      "fe80::1:4000",   "10.77.0.1",
                           "10.77.0.1:65536", "10.77.0.01:80",  "host:80"};
  for (const char* address : refused) {
    auto result =
        InNamespace('b', [&] { return Dial(Background(), NewDeviceID(), address); }).get();
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().text(), "直连地址须是同一网段的 IPv4 地址和端口") << address;
  }
  // Nobody listens there: the connect itself fails, retryably.
  auto refused_port =
      InNamespace('b', [&] { return Dial(Background(), NewDeviceID(), " 10.77.0.1:9 "); }).get();
  // The spaces around this address must not make it invalid: if it were refused before connecting,
  // the text would be the subnet message checked above.
  ASSERT_FALSE(refused_port);
  EXPECT_TRUE(
      refused_port.error().text().starts_with("无法直连伙伴设备，请检查网络、防火墙和允许接入："))
      << refused_port.error().text();
  EXPECT_TRUE(protocol::CanRetryConnection(refused_port.error()));
}

TEST_F(LanNetnsTest, PeersFromAnotherSubnetAreClosedSilently) {
  auto listener = InNamespace('a', [&] { return Listener::Listen(NewDeviceID()); }).get();
  ASSERT_TRUE(listener);
  Listener& l = **listener;
  // This single Accept spans both peers: it has to drop the outsider without returning and stay
  // pending until the insider connects.
  auto accepted = InNamespace('a', [&] { return l.Accept(); });

  // C reaches 10.77.0.1 through A's other link: the connection is dropped unanswered.
  auto outsider = InNamespace('c', [&] { return ssh::DialTcp("10.77.0.1", l.Port()); }).get();
  // The connect from C succeeds because the kernel completes the TCP handshake before the listener
  // can look at the peer's address. The refusal therefore shows only in the read below, which must
  // fail without having delivered a byte.
  ASSERT_TRUE(outsider) << outsider.error().text();
  std::uint8_t buffer[8];
  auto read = (*outsider)->Read(buffer);
  EXPECT_FALSE(read);

  // Accepting goes on: the next peer from the subnet is admitted.
  auto insider = InNamespace('b', [&] { return Dial(Background(), "x", l.Address()); }).get();
  // The dial is expected to succeed with "x", which is not the listener's ID, so a direct address
  // does not depend on the ID at this stage.
  if (!insider) l.Close();  // ends the pending Accept
  ASSERT_TRUE(insider) << insider.error().text();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(accepted.get());
  l.Close();
}

TEST_F(LanNetnsTest, AddressChangeEndsAccept) {
  auto listener = InNamespace('a', [&] { return Listener::Listen(NewDeviceID()); }).get();
  ASSERT_TRUE(listener);
  Listener& l = **listener;
  auto accepted = InNamespace('a', [&] { return l.Accept(); });
  ASSERT_TRUE(Sh("ip -n " + Namespace('a') + " addr add 10.77.0.9/24 dev va"));
  // Taken after `ip` has returned, so the 2.5 s limit covers only the time Accept needs to notice.
  // The wait below is longer, so an end after 3 s is reported as too slow instead of stopping the
  // test.
  const auto changed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  EXPECT_LE(std::chrono::steady_clock::now() - changed_at, 2500ms);
  auto result = accepted.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kAddressChanged));
  EXPECT_EQ(result.error().text(), "局域网地址已变化，请使用新的直连地址");
  // Puts A back as SetUpTestSuite left it, for the other tests that share the namespace.
  Sh("ip -n " + Namespace('a') + " addr del 10.77.0.9/24 dev va");

  // Close from another thread ends a pending Accept.
  auto pending = InNamespace('a', [&] { return l.Accept(); });
  // Nothing waits for the new thread to enter Accept, so Close may run first; Accept must fail in
  // that order as well.
  l.Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
}

TEST_F(LanNetnsTest, DiscoveryThatFindsNothingFails) {
  // A listener with a different ID is up on the same subnet, so the dial has to fail because no
  // name matches, not because the network is empty.
  auto listener = InNamespace('a', [&] { return Listener::Listen(NewDeviceID()); }).get();
  ASSERT_TRUE(listener);
  auto result = InNamespace('b', [&] { return Dial(Background(), NewDeviceID(), ""); }).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "局域网未发现伙伴设备，可填写对方窗口显示的直连地址");
  EXPECT_TRUE(protocol::CanRetryConnection(result.error()));
  (*listener)->Close();
}

// python3-zeroconf, an independent mDNS implementation, finds and resolves our responder.
TEST_F(LanNetnsTest, IndependentBrowserResolvesOurResponder) {
  const std::string id = NewDeviceID();
  auto listener = InNamespace('a', [&] { return Listener::Listen(id); }).get();
  ASSERT_TRUE(listener);
  // The browser gathers instance names for up to 8 s and stops at the first. It then resolves each
  // within 3000 ms and prints the name, port and addresses on one line for the test to search.
  const std::string script =
      "import sys, time\n"
      "from zeroconf import Zeroconf, ServiceBrowser\n"
      "zc = Zeroconf()\n"
      "names = []\n"
      "class L:\n"
      "  def add_service(self, z, t, n): names.append(n)\n"
      "  def update_service(self, z, t, n): pass\n"
      "  def remove_service(self, z, t, n): pass\n"
      "ServiceBrowser(zc, '_tovix._tcp.local.', L())\n"
      "end = time.time() + 8\n"
      "while not names and time.time() < end: time.sleep(0.1)\n"
      "for n in names:\n"
      "  info = zc.get_service_info('_tovix._tcp.local.', n, 3000)\n"
      "  if info: print('found', n, info.port, ' '.join(info.parsed_addresses()))\n"
      "zc.close()\n";
  const std::string path = "/tmp/tvx-zeroconf-" + std::to_string(getpid()) + ".py";
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(script.c_str(), file);
  std::fclose(file);
  // A child process inherits the test's own namespace, so `ip netns exec` is needed to run Python
  // in B. Merging stderr into the pipe puts a Python error, such as a missing module, into the
  // failure message.
  const std::string command =
      "ip netns exec " + Namespace('b') + " /usr/bin/python3 " + path + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  std::remove(path.c_str());
  EXPECT_NE(output.find("found " + id + "._tovix._tcp.local. " +
                        std::to_string((*listener)->Port()) + " 10.77.0.1"),
            std::string::npos)
      << output;
  (*listener)->Close();
}

}  // namespace
}  // namespace tovix::lan
