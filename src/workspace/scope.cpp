/*
 * Confines a partner's file operations to one chosen directory. Open turns a path into a held
 * directory after checks for locality, mount points and overlap, and Scope::Run hands that
 * directory to run, which picks the operation. Listing and reading go through OpenChecked, which
 * compares a file before and after opening it; the changing operations open and check the parent
 * directory, then act on the last name in it. Errors travel up as Result values until Scope::Run
 * wraps them in one refusal.
 */
#include "workspace/scope.h"

#include <array>
#include <cctype>
#include <optional>

#include "base/json.h"
#include "crypto/random.h"

namespace tovix::workspace {
namespace {

constexpr std::size_t kListBatch = 128;
constexpr std::size_t kReadChunk = 32 * 1024;

Error NotLocalAbsolute() {
  return Error("请选择本机的绝对目录");
}
Error NotSubdirectory() {
  return Error("请选择本机磁盘中的子目录");
}
Error Overlaps() {
  return Error("指定目录不能包含 tovix 的程序或数据");
}
Error CrossingRefused() {
  return Error("不允许跨挂载访问、打开符号链接或读取硬链接");
}

Result<void> WriteText(protocol::Writer& output, std::string_view text) {
  return protocol::WriteOnce(
      output, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasTempPrefix(std::string_view name) {
  return name.size() >= kTempPrefix.size() &&
         Lower(name.substr(0, kTempPrefix.size())) == kTempPrefix;
}

// True when `inner` is `outer` or lies below it (both absolute, resolved).
bool AtOrBelow(std::string_view outer, std::string_view inner) {
  if (outer == inner) return true;
  // "/" needs its own case: for "/home" the separator test below would look at 'h' instead of a
  // slash.
  if (outer == "/") return true;
  // The character after the prefix must be a slash: "/data" holds "/data/x" but not "/database",
  // where that character is 'b'.
  return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
         inner[outer.size()] == '/';
}

// The path and each of its ancestors up to "/".
std::vector<std::string> SelfAndAncestors(const std::string& path) {
  std::vector<std::string> out{path};
  std::string current = path;
  // Needs an absolute path: without a slash the loop would not arrive at "/". "/a/b" yields
  // "/a/b", "/a" and "/"; a slash at index 0 is special because substr would give an empty string.
  while (current != "/") {
    std::size_t slash = current.rfind('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
    out.push_back(current);
  }
  return out;
}

// True when `file` is the same file as `path` or one of its ancestors.
Result<bool> SameAsSelfOrAncestor(const FileInfo& file, const std::string& path) {
  for (const std::string& ancestor : SelfAndAncestors(path)) {
    Result<FileInfo> info = StatPath(ancestor);
    if (!info) return info.error();
    if (SameFile(file, *info)) return true;
  }
  return false;
}

// Refuses an overlap in either direction, first by text, then by file identity, and also refuses
// when a lookup fails. Comparing in lower case treats "/Data" and "/data" as one directory even
// where the file system keeps them apart.
Result<void> CheckProtected(const std::string& directory, const FileInfo& directory_info,
                            const std::string& protected_path) {
  Result<std::string> resolved = ResolvePath(protected_path);
  if (!resolved) return Errorf("无法确认 tovix 文件位置：%w", resolved.error());
  Result<FileInfo> protected_info = StatPath(*resolved);
  if (!protected_info) return Errorf("无法确认 tovix 文件位置：%w", protected_info.error());
  std::string dir_lower = Lower(directory);
  std::string protected_lower = Lower(*resolved);
  if (AtOrBelow(protected_lower, dir_lower) || AtOrBelow(dir_lower, protected_lower)) {
    return Overlaps();
  }
  // Identity finds overlaps that the text misses, such as one directory mounted at two paths. The
  // two calls cover the two directions, each searching the other side's ancestors.
  Result<bool> inside = SameAsSelfOrAncestor(*protected_info, directory);
  if (!inside) return Errorf("无法确认 tovix 文件位置：%w", inside.error());
  Result<bool> contains = SameAsSelfOrAncestor(directory_info, *resolved);
  if (!contains) return Errorf("无法确认 tovix 文件位置：%w", contains.error());
  if (*inside || *contains) return Overlaps();
  return Ok();
}

// The last element of a request path and the directory that holds it ("." for the top).
struct SplitPath {
  std::string parent;
  std::string name;
};

// "a/b/c.txt" becomes {"a/b", "c.txt"}, and "c.txt" becomes {".", "c.txt"}.
SplitPath Split(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// 16 random bytes become 32 hex digits, high half first (0xa7 gives "a7"), so parallel writes are
// very unlikely to share a name.
std::string TempName() {
  std::array<std::uint8_t, 16> random{};
  crypto::RandomFill(random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  for (std::uint8_t byte : random) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0x0f]);
  }
  return name;
}

// Opens the file `path` names and checks that it is what the stat before showed.
Result<Handle> OpenChecked(const ConfinedDir& root, std::string_view path, bool directory) {
  // The type is checked first because opening can itself have an effect: a FIFO without a writer
  // can block its reader. The file may be replaced in between, so its identity is compared on the
  // handle.
  Result<FileInfo> before = root.Stat(path);
  if (!before) return before.error();
  if (before->link) return CrossingRefused();
  if (directory ? !before->directory : !before->regular) return Error("请选择普通文件或目录");
  Result<Handle> file = root.OpenForRead(path, directory);
  if (!file) return file.error();
  Result<FileInfo> after = file->Info();
  if (!after) return after.error();
  if (!SameFile(*before, *after)) return Error("文件已变更，请重试");
  if (auto checked = checkFile(root, *file, !directory); !checked) return checked.error();
  return file;
}

Result<void> List(const Context& ctx, const ConfinedDir& root, std::string_view path,
                  protocol::Writer& output) {
  Result<Handle> dir = OpenChecked(root, path, true);
  if (!dir) return dir.error();
  // An empty batch marks the end. Lines go out as they are read, so a later failure leaves the
  // earlier ones in the output.
  for (;;) {
    Result<std::vector<DirEntry>> batch = dir->ReadDir(kListBatch);
    if (!batch) return batch.error();
    if (batch->empty()) return Ok();
    for (const DirEntry& entry : *batch) {
      if (std::optional<Error> over = ctx.err()) return *over;
      if (HasTempPrefix(entry.name)) continue;
      if (auto written = WriteText(output, ListingLine(entry.name, entry.directory)); !written) {
        return written.error();
      }
    }
  }
}

Result<void> Read(const Context& ctx, const ConfinedDir& root, std::string_view path,
                  protocol::Writer& output) {
  Result<Handle> file = OpenChecked(root, path, false);
  if (!file) return file.error();
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    if (std::optional<Error> over = ctx.err()) return *over;
    Result<std::size_t> n = file->Read(buffer);
    if (!n) return n.error();
    if (*n == 0) return Ok();
    if (auto written = WriteText(output, std::string_view(buffer.data(), *n)); !written) {
      return written.error();
    }
  }
}

// Builds the content under a temporary name and renames it into place, so `name` is not touched
// until the new content is written, synced and closed. The temporary file sits in the same
// directory because a rename cannot cross volumes.
Result<void> Write(const Context& ctx, const ConfinedDir& parent, const std::string& name,
                   std::string_view content) {
  std::string temp = TempName();
  Result<Handle> file = parent.CreateExclusive(temp, 0600);
  if (!file) return file.error();
  Result<void> written = file->WriteAll(content);
  if (written) written = file->Sync();
  // Closes even after a failed write, and counts a close error as a failure, since some file
  // systems report lost data only then.
  Result<void> closed = file->Close();
  Result<void> outcome;
  if (!written && !closed) {
    outcome = Errorf("%w\n%v", written.error(), closed.error());
  } else if (!written) {
    outcome = written.error();
  } else if (!closed) {
    outcome = closed.error();
  } else if (std::optional<Error> over = ctx.err()) {
    outcome = *over;
  } else {
    outcome = parent.Rename(temp, name);
  }
  // Covers a failed rename too; an error from the removal is dropped so that the caller sees the
  // first cause.
  if (!outcome) (void)parent.Remove(temp);
  return outcome;
}

}  // namespace

// Asks the open handle, not a path, so a rename in the directory cannot change which file is
// judged.
Result<void> checkFile(const ConfinedDir& root, const Handle& file, bool single_link) {
  Result<FileInfo> root_info = root.Info();
  if (!root_info) return root_info.error();
  Result<FileInfo> info = file.Info();
  if (!info) return info.error();
  if (info->volume != root_info->volume || info->link || (single_link && info->links != 1)) {
    return CrossingRefused();
  }
  return Ok();
}

std::string ListingLine(std::string_view name, bool directory) {
  std::string line = "{\"name\":";
  AppendJsonString(line, name);
  line += directory ? ",\"directory\":true}\n" : ",\"directory\":false}\n";
  return line;
}

Result<void> run(const Context& ctx, const ConfinedDir& root, std::string_view action,
                 std::string_view path, std::string_view content, protocol::Writer& output) {
  if (std::optional<Error> over = ctx.err()) return *over;
  if (action == "list") return List(ctx, root, path, output);
  if (action == "read") return Read(ctx, root, path, output);
  if (action != "mkdir" && action != "write" && action != "remove") {
    return Error("不支持的文件操作");
  }
  SplitPath split = Split(path);
  Result<ConfinedDir> parent = root.OpenDir(split.parent);
  if (!parent) return parent.error();
  {
    // Checks the opened parent itself, so one on another volume is refused before anything in it
    // is created, replaced or removed.
    Result<Handle> self = parent->OpenForRead(".", true);
    if (!self) return self.error();
    if (auto checked = checkFile(root, *self, false); !checked) return checked.error();
  }
  if (action == "mkdir") return parent->MakeDir(split.name, 0755);
  if (action == "remove") return parent->Remove(split.name);
  return Write(ctx, *parent, split.name, content);
}

protocol::Result Scope::Run(const Context& ctx, std::string_view action, std::string_view path,
                            std::string_view content, protocol::Writer& output) const {
  protocol::Result result;
  Result<void> outcome = root_ == nullptr ? Result<void>(Error("file already closed"))
                                          : run(ctx, *root_, action, path, content, output);
  if (!outcome) {
    result.code = protocol::kResultCodeRefused;
    result.error = Errorf("文件操作失败：%w", outcome.error()).text();
    result.reason = protocol::kReasonRestricted;
  }
  return result;
}

// Destroys the directory object that a Run in progress still uses, and nothing here locks, so
// callers must not overlap the two. A second Close does nothing, and Directory() still answers.
void Scope::Close() {
  root_.reset();
}

Result<Scope> Open(const std::string& directory, const std::vector<std::string>& protected_paths) {
  if (directory.empty() || directory.front() != '/') return NotLocalAbsolute();
  // A path that cannot be examined yet fails below, when it is resolved.
  if (Result<bool> local = IsLocalVolume(directory); local && !*local) return NotLocalAbsolute();

  Result<std::string> resolved = ResolvePath(directory);
  if (!resolved) return Errorf("无法打开指定目录：%w", resolved.error());
  // Asked again for the resolved path, because a symbolic link on a local disk can lead to a
  // remote volume.
  Result<bool> local = IsLocalVolume(*resolved);
  if (!local) return Errorf("无法打开指定目录：%w", local.error());
  Result<bool> volume_root = IsVolumeRoot(*resolved);
  if (!volume_root) return Errorf("无法打开指定目录：%w", volume_root.error());
  if (!*local || *volume_root) return NotSubdirectory();

  // Taken before the overlap checks and compared with the opened root below, so that the directory
  // checked is the one that stays open.
  Result<FileInfo> identity = StatPath(*resolved);
  if (!identity) return identity.error();
  for (const std::string& protected_path : protected_paths) {
    if (auto checked = CheckProtected(*resolved, *identity, protected_path); !checked) {
      return checked.error();
    }
  }

  Result<ConfinedDir> root = ConfinedDir::Open(*resolved);
  if (!root) return Errorf("无法打开指定目录：%w", root.error());
  Result<FileInfo> opened = root->Info();
  if (!opened || !opened->directory || !SameFile(*identity, *opened)) {
    return Error("指定目录已变更，请重新选择");
  }
  return Scope(std::move(*resolved), std::move(*root));
}

}  // namespace tovix::workspace
