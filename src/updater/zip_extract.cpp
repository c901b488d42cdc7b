/*
 * Unpacks a ZIP archive into a directory, refusing names that lead outside it, symbolic links, and
 * output beyond the entry and size limits. ExtractZipSafe first has CheckDeclared weigh the sizes
 * in the headers, then takes the entries in order: TargetOf resolves the name, ModeOf reads kind
 * and permissions, MakeDirs0755 creates directories and WriteEntry copies the data. A running
 * total of the bytes really copied backs up the declared sizes. The first error ends the work and
 * leaves earlier output in place, so the caller has to remove the destination.
 */
#include "updater/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

namespace tovix::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kOpsysUnix = 3;
constexpr std::uint8_t kOpsysMacOsx = 19;
constexpr std::uint8_t kOpsysDos = 0;
constexpr std::uint8_t kOpsysNtfs = 10;
constexpr std::uint8_t kOpsysVfat = 14;
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;

struct ZipCloser {
  // Discarding closes the archive without writing anything back, which suits one opened read-only.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

Error ZipError(zip_error_t* error, std::string_view operation) {
  return Errorf("%s: %s", operation, zip_error_strerror(error));
}

// What the entry's header says about it, read the way common zip tools write it.
struct EntryMode {
  bool directory = false;
  bool symlink = false;
  mode_t permissions = 0;
};

EntryMode ModeOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  EntryMode mode;
  zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
  zip_uint32_t attributes = 0;
  // If the attributes cannot be read, or come from a system not listed here, permissions stay 0
  // and WriteEntry falls back to 0644.
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0) {
    if (opsys == kOpsysUnix || opsys == kOpsysMacOsx) {
      // The Unix mode sits in the upper 16 bits: 0x81ED0000 gives octal 0100755, a regular file
      // with 0755. The mask below drops the setuid, setgid and sticky bits.
      const auto unix_mode = static_cast<mode_t>(attributes >> 16);
      mode.symlink = S_ISLNK(unix_mode);
      mode.directory = S_ISDIR(unix_mode);
      mode.permissions = unix_mode & 0777;
    } else if (opsys == kOpsysDos || opsys == kOpsysNtfs || opsys == kOpsysVfat) {
      mode.directory = (attributes & kDosDirectory) != 0;
      mode.permissions = mode.directory ? 0777 : ((attributes & kDosReadOnly) != 0 ? 0444 : 0666);
    }
  }
  // A trailing slash marks a directory whatever the attributes say.
  if (!name.empty() && name.back() == '/') mode.directory = true;
  return mode;
}

// mkdir -p with mode 0755 for each directory created.
Result<void> MakeDirs0755(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Ok();
  // Parents are created first; the comparison with the parent ends the recursion at the filesystem
  // root, which is its own parent.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto made = MakeDirs0755(path.parent_path()); !made) return made;
  }
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return SystemError(errno, "mkdir " + path.string());
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the result is checked to be
  // a directory.
  if (!fs::is_directory(path, ec)) return SystemError(ENOTDIR, "mkdir " + path.string());
  return Ok();
}

// The target of an entry inside `root`, or the refusal of its name.
Result<fs::path> TargetOf(const fs::path& root, std::string_view stored) {
  std::string name(stored);
  // Backslashes become slashes before any test, so "..\\x" is judged like "../x". The name must
  // not be empty, because front() is called on it next; ExtractZipSafe skips empty names.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.front() == '/') return Errorf("压缩包包含绝对路径：%q", stored);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // The check is purely lexical and works on the resolved path. With root /c/s, "a/../b" becomes
  // /c/s/b and passes, while "a/../../b" becomes /c/b, relative "../b", and is refused. Comparing
  // with "../" rather than ".." keeps a name such as "..b" valid.
  const fs::path joined = (root / name).lexically_normal();
  const fs::path relative = joined.lexically_relative(root);
  const std::string text = relative.generic_string();
  if (relative.empty() || text == ".." || text.starts_with("../")) {
    return Errorf("压缩包包含越界路径：%q", stored);
  }
  return joined;
}

// Copies at most `allowance` bytes of the entry into `target`; returns the bytes copied.
Result<std::uint64_t> WriteEntry(zip_t* archive, zip_uint64_t index, const fs::path& target,
                                 mode_t permissions, std::uint64_t allowance) {
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (entry == nullptr) return ZipError(zip_get_error(archive), "open entry");
  // O_TRUNC lets a later entry of the same name replace the earlier content, and O_NOFOLLOW
  // refuses a symbolic link as the last path component. The umask still narrows the mode.
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      permissions == 0 ? 0644 : permissions);
  if (fd < 0) {
    // Saved first, because zip_fclose may change errno.
    const int saved = errno;
    zip_fclose(entry);
    return SystemError(saved, "open " + target.string());
  }
  std::array<char, 32768> buffer{};
  std::uint64_t copied = 0;
  Error failure;
  bool failed = false;
  while (copied < allowance) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), allowance - copied));
    const zip_int64_t got = zip_fread(entry, buffer.data(), want);
    if (got < 0) {
      failure = ZipError(zip_file_get_error(entry), "read entry");
      failed = true;
      break;
    }
    if (got == 0) break;
    std::size_t written = 0;
    // write may accept only part of the buffer, so it is repeated until the whole block is out.
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t n = write(fd, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (written != static_cast<std::size_t>(got)) {
      failure = SystemError(errno, "write " + target.string());
      failed = true;
      break;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  const int close_file = close(fd);
  const int close_errno = errno;
  const int close_entry = zip_fclose(entry);
  // Both handles are closed by now on every path; a failure while copying takes precedence over
  // one from closing.
  if (failed) return failure;
  if (close_file != 0) return SystemError(close_errno, "close " + target.string());
  if (close_entry != 0) return Errorf("close entry: %s", zip_error_strerror(zip_get_error(archive)));
  return copied;
}

// Declared sizes, before anything is written: a package that says it is too large is
// refused at once.
Result<void> CheckDeclared(zip_t* archive, zip_uint64_t count, const ZipLimits& limits) {
  if (count > limits.max_entries) return Error("压缩包条目过多");
  std::uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // An entry without a readable size adds nothing here; the count of copied bytes in
    // ExtractZipSafe still covers it.
    if (zip_stat_index(archive, i, 0, &stat) != 0) continue;
    if ((stat.valid & ZIP_STAT_SIZE) == 0) continue;
    // Each size is clipped to one past the limit, so a huge declared value cannot wrap the sum
    // around to a small number.
    declared += std::min<std::uint64_t>(stat.size, limits.max_total_bytes + 1);
    if (declared > limits.max_total_bytes) return Error("解压后体积超出安全上限");
  }
  return Ok();
}

}  // namespace

Result<void> ExtractZipSafe(const std::string& zip_path, const std::string& destination,
                            const ZipLimits& limits) {
  int code = 0;
  ZipHandle archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The message is built before zip_error_fini, which releases the text held by the error
    // object.
    Error failure = ZipError(&error, "open zip");
    zip_error_fini(&error);
    return failure;
  }
  std::error_code ec;
  // TargetOf compares paths lexically, so the root must be absolute and normalised like the paths
  // joined to it.
  const fs::path root = fs::absolute(destination, ec).lexically_normal();
  if (ec) return SystemError(ec.value(), "absolute path " + destination);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return Error("open zip: cannot count entries");
  const auto entries = static_cast<zip_uint64_t>(count);
  if (auto declared = CheckDeclared(archive.get(), entries, limits); !declared) return declared;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < entries; ++i) {
    // The raw flag returns the name as stored, without character set conversion.
    const char* raw = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return ZipError(zip_get_error(archive.get()), "read entry name");
    const std::string_view name(raw);
    if (name.empty() || name.starts_with("__MACOSX/")) continue;
    Result<fs::path> target = TargetOf(root, name);
    if (!target) return std::move(target).error();
    const EntryMode mode = ModeOf(archive.get(), i, name);
    // Refused before anything is written for the entry. TargetOf does not look at the disk, so a
    // link created here could redirect later entries out of the root.
    if (mode.symlink) return Errorf("更新包不允许包含符号链接：%q", name);
    if (mode.directory) {
      if (auto made = MakeDirs0755(*target); !made) return made;
      continue;
    }
    // Archives need not list their directories, so the parent is created for each file.
    if (auto made = MakeDirs0755(target->parent_path()); !made) return made;
    // One byte more than remains is allowed, so an overrun shows up. With a limit of 100 and 60
    // copied, the allowance is 41: an entry of 40 bytes fits, and one of 41 or more brings the
    // total to 101 and is refused.
    Result<std::uint64_t> copied =
        WriteEntry(archive.get(), i, *target, mode.permissions, limits.max_total_bytes + 1 - total);
    if (!copied) return std::move(copied).error();
    total += *copied;
    if (total > limits.max_total_bytes) return Error("解压后体积超出安全上限");
  }
  return Ok();
}

}  // namespace tovix::updater
