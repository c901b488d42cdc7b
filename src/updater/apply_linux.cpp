// The apply step on Linux: check the installation directory and the staged programs, write
// the apply script into the staging directory, and start it with /bin/sh in a session of
// its own (no controlling terminal, standard streams on /dev/null), so it survives the
// App's exit. The script text is compiled in (generated from apply-update.sh), so the
// script that runs is always the one of the running version.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "updater/platform.h"
#include "updater/updater.h"

// Declared by hand because POSIX does not promise that a header declares it; SpawnDetached passes
// it on so the script inherits this process's environment.
extern char** environ;

namespace tovix::updater {
namespace {

Result<std::string> InstallDir(const Client& client) {
  std::string exe = client.current_exe;
  if (exe.empty()) {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n < 0) return SystemError(errno, "readlink /proc/self/exe");
    exe.assign(buffer, static_cast<std::size_t>(n));
  }
  return std::filesystem::path(exe).parent_path().string();
}

// Creates and removes a real file instead of reading permission bits, so a read-only mount is
// noticed too. The random name with O_EXCL means an existing file is never opened, and a directory
// where the probe cannot be deleted again counts as not writable.
bool Writable(const std::string& dir) {
  const std::string probe = dir + "/.tovix-update-check-" + crypto::HexEncode(crypto::RandomBytes(8));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

Result<void> WriteScript(const std::string& path) {
  // O_TRUNC replaces a script left by an earlier attempt, and O_NOFOLLOW makes the open fail if
  // the path is a symbolic link. Mode 0600 has no execute bit; none is needed, since /bin/sh is
  // given the script as an argument.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError(errno, "open " + path);
  const std::string_view text = ApplyScriptText();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // write may take only part of the text, so the loop goes on from `done`. A return of 0 sets no
    // errno and is reported as EIO, which also keeps the loop from spinning.
    if (n <= 0) {
      // Saved first because close may overwrite errno.
      const int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return SystemError(saved, "write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return SystemError(errno, "close " + path);
  return Ok();
}

Result<void> SpawnDetached(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno. Success means
  // only that the shell was started; how the script ends is not seen here.
  if (rc != 0) return SystemError(rc, "posix_spawn " + argv[0]);
  return Ok();
}

}  // namespace

Result<void> LaunchApply(const Client& client, const std::string& staging_dir) {
  Result<std::string> install_dir = InstallDir(client);
  if (!install_dir) return std::move(install_dir).error();
  const PlatformInfo& platform = Platform();
  // The checks come before anything is written or started, so a refusal here leaves both
  // directories as they were.
  if (!Writable(*install_dir)) return Error(std::string(platform.install_dir_not_writable));
  for (std::string_view name : {platform.app_program, platform.console_program}) {
    struct stat info;
    const std::string path = staging_dir + "/" + std::string(name);
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
      return Errorf("更新包缺少 %s", name);
    }
  }
  const std::string script = staging_dir + "/" + std::string(platform.apply_script);
  if (auto written = WriteScript(script); !written) {
    return Errorf("无法写入更新脚本：%w", written.error());
  }
  // The script receives the process to wait for; 0 in `apply_wait_pid` selects the current
  // process.
  const int pid = client.apply_wait_pid != 0 ? client.apply_wait_pid : static_cast<int>(::getpid());
  // Each value is an argument of its own and no command line is put together, so paths with spaces
  // need no quoting.
  const std::vector<std::string> argv = {"/bin/sh", script, "--pid-to-wait", std::to_string(pid),
                                         "--install-dir", *install_dir, "--stage-dir", staging_dir};
  if (auto started = SpawnDetached(argv); !started) return Errorf("无法启动更新进程：%w", started.error());
  return Ok();
}

}  // namespace tovix::updater
