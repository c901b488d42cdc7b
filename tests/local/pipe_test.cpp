// Where the socket lives and who may use it: the runtime directory rule, a stale socket
// file replaced only when nobody answers on it, and the other user refused on both ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "local_fixture.h"

extern char** environ;

namespace tovix::local {
namespace {

using testing::FakeService;
using testing::Server;
using testing::TempDir;

// A socket file whose server is gone.
void MakeDeadSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST(LocalPipe, StaleSocketIsReplacedOnlyWhenDead) {
  TempDir dir;
  const std::string path = dir / "tovix-v1-0";
  MakeDeadSocket(path);
  auto first = ListenUnix(path);
  ASSERT_TRUE(first) << first.error().text();

  auto second = ListenUnix(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "本机控制通道已被另一个正在运行的 App 使用");
  // The first listener still owns the file and answers.
  EXPECT_TRUE(DialUnix(Background(), path));
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  (*first)->Close();
  EXPECT_NE(lstat(path.c_str(), &st), 0);  // removed with its listener

  std::ofstream(dir / "plain") << "not a socket";
  EXPECT_FALSE(ListenUnix(dir / "plain"));
  EXPECT_TRUE(std::ifstream(dir / "plain").good());
}

TEST(LocalPipe, RuntimeDirectoryAndName) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto name = currentPipe();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->sid, std::to_string(geteuid()));
  EXPECT_EQ(name->path, dir.path() + "/tovix-v1-" + name->sid);
  auto listener = ListenLocal();
  ASSERT_TRUE(listener);
  EXPECT_TRUE(DialLocal(Background()));
  // Nobody listening: the dial fails at once instead of waiting.
  (*listener)->Close();
  EXPECT_FALSE(DialLocal(Background()));
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

struct Child {
  int exit_code = -1;
  std::string output;
};

// Runs python3 as user "nobody" with `script` and `arg`, its output captured.
Child RunAsNobody(const std::string& script, const std::string& arg, const TempDir& dir) {
  const std::string log = dir / "child.log";
  std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "2", "20", "/usr/bin/setpriv",
                                   "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   "/usr/bin/python3", "-c", script, arg};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  Child child;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return child;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  child.output.assign(std::istreambuf_iterator<char>(in), {});
  return child;
}

TEST(LocalPipe, ServerClosesConnectionsOfAnotherUser) {
  ASSERT_EQ(geteuid(), 0u) << "switching to another user needs root";
  FakeService service;
  Server server(service, [](const Context&, const JsonRaw&) -> Result<std::string> {
    return std::string("\"secret state\"");
  });
  // Open the file system's way in, so that only the peer check stands in the way.
  ASSERT_EQ(chmod(server.dir().path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(server.path().c_str(), 0777), 0);
  const std::string script = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
data = b''
try:
    s.sendall(b'{"control":{"action":"state"}}\n')
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except (BrokenPipeError, ConnectionResetError):
    pass
print('connected, received', len(data))
)";
  Child child = RunAsNobody(script, server.path(), server.dir());
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "connected, received 0\n");
  // The owner is still served.
  EXPECT_EQ(testing::Exchange(server.path(), R"({"control":{"action":"state"}})" "\n").frames.size(),
            2u);
}

TEST(LocalPipe, ClientRefusesAServerOfAnotherUser) {
  ASSERT_EQ(geteuid(), 0u) << "switching to another user needs root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir / "tovix-v1-0";
  // The impostor listens, says it is ready on standard output, and serves one connection.
  const std::string script = R"(
import socket, sys, os
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
s.listen(1)
open(sys.argv[1] + '.ready', 'w').close()
c, _ = s.accept()
c.settimeout(10)
print('request', len(c.recv(65536)))
)";
  std::optional<Result<std::unique_ptr<Conn>>> dialed;
  std::jthread client([&] {
    // Wait (bounded) for the impostor to listen, then dial it.
    for (int i = 0; i < 1000 && access((path + ".ready").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dialed = DialUnix(Background(), path);
  });
  Child child = RunAsNobody(script, path, dir);
  client.join();
  ASSERT_TRUE(dialed.has_value());
  ASSERT_FALSE(*dialed);
  EXPECT_EQ(dialed->error().text(), "本机控制通道的服务端属于其他用户，已拒绝连接");
  EXPECT_EQ(child.output, "request 0\n");  // nothing was sent to it
}

}  // namespace
}  // namespace tovix::local
