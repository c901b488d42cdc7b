// Request claims: ".requests/{incoming,outgoing}/{requestId}", created exclusively so that
// one request ID runs at most once per device and direction.
#include <cerrno>

#include "activity/log_internal.h"
#include "base/atomic_file.h"

namespace tovix::activity {

namespace {

// Accepts exactly 64 lowercase hex digits. Upper case is refused, so one ID cannot get a second
// file name by a change of case.
bool validRequestId(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The directory that holds the claims of `direction`, once the request ID is checked.
Result<std::string> claimDir(const std::string& root, std::string_view direction,
                             std::string_view request_id) {
  // The callers append the ID to this path as a file name. A checked ID holds no slash or dot, so
  // it cannot lead out of the directory.
  if (!validRequestId(request_id)) return Error("任务 ID 无效");
  if (direction == kIncoming) return root + "/" + kRequestsDir + "/incoming";
  if (direction == kOutgoing) return root + "/" + kRequestsDir + "/outgoing";
  return Error("任务方向无效");
}

}  // namespace

Error DuplicateError() {
  // The tag lets a caller recognise a duplicate without comparing the message text.
  return Error("此任务 ID 已登记，未重复执行").WithTag(kDuplicateErrorTag);
}

// The claim is the existence of the file. There is no check beforehand: of two callers racing with
// the same ID, the exclusive creation lets one through and the other gets EEXIST.
Result<void> claimRequest(const std::string& root, std::string_view direction,
                          std::string_view request_id, const Claim& claim) {
  Result<std::string> dir = claimDir(root, direction, request_id);
  if (!dir) return dir.error();
  if (Result<void> made = MakeDirs(*dir); !made) return made;
  Result<void> created = CreateExclusive(*dir + "/" + std::string(request_id), encodeClaim(claim));
  // Only EEXIST means the ID is taken. Other failures, such as a full disk, keep their own error.
  if (!created && ErrnoOf(created.error()) == EEXIST) return DuplicateError();
  return created;
}

Result<bool> claimExists(const std::string& root, std::string_view direction,
                         std::string_view request_id) {
  Result<std::string> dir = claimDir(root, direction, request_id);
  if (!dir) return dir.error();
  Result<PathInfo> info = inspectPath(*dir + "/" + std::string(request_id));
  if (info) return true;
  // ENOENT also covers a claim directory that was never made. Any other error is returned, so that
  // a failed lookup is not taken for an unclaimed ID.
  if (ErrnoOf(info.error()) == ENOENT) return false;
  return info.error();
}

Result<Claim> readClaim(const std::string& root, std::string_view direction,
                        std::string_view request_id) {
  Result<std::string> path = claimDir(root, direction, request_id);
  if (!path) return path.error();
  Result<UniqueFd> dir = openDirectory(*path);
  if (!dir) return dir.error();
  Result<std::string> text = readFileAt(dir->get(), std::string(request_id).c_str(), kJsonLimit);
  if (!text) return text.error();
  Result<Claim> claim = decodeClaim(*text);
  if (!claim) return claim.error();
  // A claim that decodes but has record ID 0 fails here, so callers never receive one without a
  // record.
  if (claim->record_id == 0) return Error("任务索引不完整");
  return claim;
}

}  // namespace tovix::activity
