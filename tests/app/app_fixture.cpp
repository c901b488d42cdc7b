/*
 * Starts App processes for end-to-end tests, captures what they print as lines, and runs the
 * console client against them through a shell. A test waits on output with Expect, answers through
 * Type on a pseudo-terminal, and reads the archive from disk with Records. In PtyProcess a reader
 * thread appends to a line list under a mutex, while the waiting side keeps a cursor into that
 * list. AppTest needs its relay up before any App flags are built, and the host started before the
 * controller, whose flags contain the host's ID.
 */
#include "app/app_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/json.h"

extern char** environ;

namespace tovix::app::testing {

using namespace std::chrono_literals;

// Wraps text as one POSIX shell word. A single quote can't be escaped inside single quotes, so
// each one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty
// text gives '', which still counts as an argument.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A file that can't be opened reads as an empty string, so callers can't tell missing from empty.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline catches a condition that came true during the final sleep;
  // with a zero limit it is the only check.
  return ready();
}

// ---- PtyProcess ----

std::unique_ptr<PtyProcess> PtyProcess::Start(const std::vector<std::string>& argv) {
  // Close-on-exec keeps this descriptor out of spawned programs, and O_NOCTTY stops the terminal
  // from becoming the test's own controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return nullptr;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return nullptr;
  }
  const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) {
    close(master);
    return nullptr;
  }
  termios modes{};
  tcgetattr(terminal, &modes);
  // Only ECHO is cleared; the other modes, line editing and output newline translation included,
  // stay as the system set them.
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(terminal, TCSANOW, &modes);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own detaches the child from the terminal the tests were started from.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies don't inherit close-on-exec, so descriptors 0, 1 and 2 survive the exec while the
  // original is closed by it.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, terminal, fd);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call. argv must not be empty, and its
  // first entry must be a path, because posix_spawn does not search PATH.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(terminal);  // the child's copies are the only ones: its exit ends the output
  if (rc != 0) {
    close(master);
    return nullptr;
  }
  std::unique_ptr<PtyProcess> process(new PtyProcess());
  process->pid_ = pid;
  process->master_ = master;
  // The thread starts last, once master_ is set, and holds a raw pointer; Stop joins it before the
  // object goes away.
  process->reader_ = std::thread([raw = process.get()] { raw->ReadOutput(); });
  return process;
}

void PtyProcess::ReadOutput() {
  std::string partial;
  char buffer[4096];
  while (!stopping_) {
    // The 100 ms limit lets the loop notice stopping_ even when no output comes, for instance
    // while a descendant of the child still holds the terminal open.
    pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
    const int n_ready = poll(&ready, 1, 100);
    if (n_ready < 0 && errno != EINTR) break;
    if (n_ready <= 0) continue;
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once every copy of the terminal is closed
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // One read may hold several lines or part of one. From "a\r\nb", "a" is published and "b"
    // waits in partial for its newline.
    while ((newline = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, newline);
      // The terminal turns "\n" into "\r\n" on output, so the carriage return is dropped here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      partial.erase(0, newline + 1);
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Text without a final newline, such as a prompt, becomes visible to Expect only here, when the
  // output ends.
  if (!partial.empty()) lines_.push_back(partial);
  ended_ = true;
  cv_.notify_all();
}

std::optional<std::string> PtyProcess::Expect(const std::string& needle,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The predicate runs with mu_ held, so it may move cursor_ itself. A match also skips the
  // unmatched lines before it, while a failed wait leaves the cursor where it was. Once the output
  // has ended, the wait stops early with no result.
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = cursor_; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) {
        found = lines_[i];
        cursor_ = i + 1;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

// Makes a single write and reports a short one as failure. The text must bring its own "\n" for a
// program that reads whole lines.
bool PtyProcess::Type(const std::string& text) {
  return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::vector<std::string> PtyProcess::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

int PtyProcess::Stop(int signal) {
  // The saved status makes repeated calls harmless: the destructor may follow an explicit Stop
  // without signalling a reaped pid or closing master_ twice.
  if (status_) return *status_;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  stopping_ = true;
  // The reader still uses master_, so it must be joined before the descriptor is closed.
  if (reader_.joinable()) reader_.join();
  close(master_);
  status_ = status;
  return status;
}

PtyProcess::~PtyProcess() {
  Stop(SIGKILL);
}

// ---- App ----

std::optional<std::string> App::Expect(const std::string& needle,
                                       std::chrono::milliseconds timeout) {
  if (terminal) return terminal->Expect(needle, timeout);
  return process ? process->WaitForLine(needle, timeout) : std::nullopt;
}

std::vector<std::string> App::Lines() const {
  if (terminal) return terminal->Lines();
  return process ? process->Lines() : std::vector<std::string>{};
}

std::string App::LatestCode() const {
  const std::string marker = "配对码：";
  const std::vector<std::string> lines = Lines();
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::size_t at = line->find(marker);
    // Counts bytes, not characters: marker.size() is the marker's encoded length, and the code is
    // the next 8 bytes, or fewer if the line ends sooner. Searching from the end finds the newest
    // code.
    if (at != std::string::npos) return line->substr(at + marker.size(), 8);
  }
  return "";
}

int App::Stop(int signal) {
  if (terminal) return terminal->Stop(signal);
  // Gives -1 for an App that was never started, which lets TearDown stop both Apps
  // unconditionally.
  return process ? process->Stop(signal) : -1;
}

// ---- AppTest ----

void AppTest::SetUp() {
  root_ = fs::temp_directory_path() / ("tovix-app-e2e-" + std::to_string(::getpid()));
  // The pid keeps concurrent test processes apart; leftovers from an earlier process with the same
  // pid are cleared first.
  fs::remove_all(root_);
  fs::create_directories(root_);
  pki_ = TestPki::Create();
  ASSERT_TRUE(pki_);
  relay_ = RelayProcess::Start(*pki_, {});
  ASSERT_TRUE(relay_);
  relay_url_ = "https://" + relay_->url.substr(std::string("wss://").size());
}

void AppTest::TearDown() {
  // The Apps go first, while the relay and their directories still exist.
  for (App* app : {&host_, &controller_}) app->Stop(SIGTERM);
  relay_.reset();
  pki_.reset();
  fs::remove_all(root_);
}

// A failed assertion in here returns from this function only, so the calling test carries on
// unless it checks for itself.
void AppTest::StartApp(App& app, const std::string& name, const std::vector<std::string>& flags,
                       bool on_terminal, const std::string& netns) {
  app.data = root_ / name / "data";
  app.runtime = root_ / name / "run";
  fs::create_directories(app.data);
  fs::create_directories(app.runtime);
  fs::permissions(app.runtime, fs::perms::owner_all);
  // Without a display the App runs headless, whatever the test's environment has.
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                   "-u", "QT_QPA_PLATFORM",
                                   "LOCALAPPDATA=" + app.data.string(),
                                   "XDG_RUNTIME_DIR=" + app.runtime.string(),
                                   "SSL_CERT_FILE=" + pki_->ca_file,
                                   TOVIX_APP_PATH};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // The prefix goes in front of env, so the whole command line runs inside the namespace.
  if (!netns.empty()) argv.insert(argv.begin(), {"/bin/ip", "netns", "exec", netns});
  app.process.reset();
  // Dropping an old PtyProcess kills and reaps it, so a restart doesn't share the directories with
  // its predecessor.
  app.terminal.reset();
  if (on_terminal) {
    app.terminal = PtyProcess::Start(argv);
    ASSERT_TRUE(app.terminal);
  } else {
    app.process = ChildProcess::Start(argv);
    ASSERT_TRUE(app.process);
  }
  std::optional<std::string> id = app.Expect("本设备 ID：", 20s);
  ASSERT_TRUE(id);
  app.id = id->substr(id->find("t1-"));
}

std::vector<std::string> AppTest::HostFlags(const std::vector<std::string>& more) const {
  std::vector<std::string> flags = {"--allow", "--mode", "relay", "--relay", relay_url_};
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

std::vector<std::string> AppTest::ControllerFlags(const std::vector<std::string>& more) const {
  std::vector<std::string> flags = {"--mode", "relay", "--relay", relay_url_, "--connect", host_.id};
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

void AppTest::Pair(const std::vector<std::string>& host_flags) {
  StartApp(host_, "host", HostFlags(host_flags));
  ASSERT_TRUE(host_.Expect("配对码：", 20s));
  StartApp(controller_, "controller", ControllerFlags({"--code", host_.LatestCode()}));
  ASSERT_TRUE(controller_.Expect("对方设备：已连接", 30s));
}

CliRun AppTest::Cli(const std::vector<std::string>& args, const App* app) {
  const App& target = app != nullptr ? *app : controller_;
  // The counter is atomic because CliAsync calls run on other threads; each run gets its own
  // output files.
  const std::string n = std::to_string(cli_runs_++);
  const fs::path out = root_ / ("cli" + n + ".out");
  const fs::path err = root_ / ("cli" + n + ".err");
  std::string command = "XDG_RUNTIME_DIR=" + Quote(target.runtime.string()) + " " +
                        Quote(TOVIX_CLI_PATH);
  for (const std::string& arg : args) command += " " + Quote(arg);
  // An empty stdin keeps the client from reading the test's own input.
  command += " >" + Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
  const int status = std::system(command.c_str());
  CliRun run;
  // -1 stands for a shell that could not be started or did not exit normally.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}

std::future<CliRun> AppTest::CliAsync(const std::vector<std::string>& args) {
  // args is copied for the new thread. The future's destructor waits for the run, so discarding it
  // makes the call synchronous.
  return std::async(std::launch::async, [this, args] { return Cli(args); });
}

std::vector<StoredRecord> AppTest::Records(const App& app, const std::string& text) const {
  std::vector<StoredRecord> found;
  const fs::path records = app.data / "tovix" / "records";
  std::error_code ec;
  // With the error code overload, an archive directory that doesn't exist yet yields no records
  // instead of throwing. The order of entries is unspecified.
  for (const fs::directory_entry& entry : fs::directory_iterator(records, ec)) {
    StoredRecord record{.dir = entry.path(), .job = ReadAll(entry.path() / "job.json")};
    // Matches the raw JSON text, so characters that JSON escapes must be given in escaped form.
    if (record.job.find(text) == std::string::npos) continue;
    record.result = ReadAll(entry.path() / "result.json");
    if (Result<boost::json::value> job = ParseJson(record.job); job && job->is_object()) {
      const boost::json::value* inner = job->as_object().if_contains("job");
      const boost::json::value* id =
          inner != nullptr && inner->is_object() ? inner->as_object().if_contains("requestId")
                                                 : nullptr;
      // Set from {"job":{"requestId":"ab"}} as "ab"; with any other shape the record is still
      // returned, with an empty request_id.
      if (id != nullptr && id->is_string()) record.request_id = id->as_string().c_str();
    }
    found.push_back(std::move(record));
  }
  return found;
}

}  // namespace tovix::app::testing
