/*
 * Checks a job and carries it to and from JSON. Validate works from the request ID through the
 * rules of the kind to the limits shared by all kinds, and returns at the first broken rule, so
 * the order decides which message the user sees. Reading JSON does not validate; the receiver has
 * to call Validate itself.
 */
#include "protocol/job.h"

#include "base/utf8.h"
#include "protocol/device_id.h"
#include "protocol/request_id.h"

namespace tovix::protocol {

tovix::Result<void> Job::Validate() const {
  // An untracked job may leave the ID empty, but a replay may not, and an ID that is given must be
  // well formed either way.
  if ((!request_id.empty() || replay) && !ValidRequestID(request_id)) {
    return Error("任务 ID 无效");
  }
  if (kind == kKindRun) {
    if (!sandbox.empty()) return Error("PowerShell 不接受 --sandbox");
  } else if (kind == kKindCodex) {
    if (sandbox != kSandboxReadOnly && sandbox != kSandboxWorkspaceWrite) {
      return Error("Codex 沙箱只支持 read-only 或 workspace-write");
    }
  } else if (kind == kKindFiles) {
    if (!sandbox.empty() || !dir.empty()) {
      return Error("文件操作使用伙伴指定的目录，不接受 --dir 或 --sandbox");
    }
    // The member function hides the type of the same name here, hence the qualified type.
    tovix::Result<protocol::FileRequest> request = FileRequest();
    if (!request) return std::move(request).error();
  } else {
    return Error("未知操作");
  }
  // Trimming is only for the test; the text keeps its blanks. The limit counts bytes: at three
  // bytes each in UTF-8, 10,922 Chinese characters fit.
  if (TrimSpace(text).empty() || text.size() > kMaxJobText || !ValidText(text)) {
    return Errorf("命令或提示词必须为非空文本，且不超过 %d 字节", kMaxJobText);
  }
  if (dir.size() > kMaxDirBytes || !ValidText(dir) || device.size() > kMaxDeviceNameBytes ||
      !ValidText(device)) {
    return Error("目录或设备名无效");
  }
  if (timeout < 1 || timeout > kMaxTimeoutSeconds) {
    return Errorf("超时须在 1 到 %d 秒之间", kMaxTimeoutSeconds);
  }
  return Ok();
}

tovix::Result<protocol::FileRequest> Job::FileRequest() const {
  return ParseFileRequest(text);
}

void WriteJson(JsonObjectWriter& out, const Job& value) {
  out.Field("kind", value.kind);
  out.FieldOmitEmpty("device", value.device);
  out.FieldOmitEmpty("dir", value.dir);
  out.Field("text", value.text);
  out.Field("timeout", value.timeout);
  out.FieldOmitEmpty("sandbox", value.sandbox);
  out.FieldOmitEmpty("requestId", value.request_id);
  out.FieldOmitEmpty("replay", value.replay);
}

void ReadJson(JsonObjectReader& in, Job& value) {
  in.Field("kind", value.kind);
  in.Field("device", value.device);
  in.Field("dir", value.dir);
  in.Field("text", value.text);
  in.Field("timeout", value.timeout);
  in.Field("sandbox", value.sandbox);
  in.Field("requestId", value.request_id);
  in.Field("replay", value.replay);
}

}  // namespace tovix::protocol
