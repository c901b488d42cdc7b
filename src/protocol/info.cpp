/*
 * Carries a host's introduction to and from JSON and decides whether the controller can work with
 * that host. The protocol number is compared first, and capabilities count only when it matches.
 * Both kinds of refusal use the same error code; the text tells the user what to do. The shorter
 * ValidatePeerInfo only supplies this build's version and download page to the longer one.
 */
#include "protocol/info.h"

#include <algorithm>

#include "protocol/errors.h"
#include "tovix/build_settings.h"

namespace tovix::protocol {

bool Info::HasCapability(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

void WriteJson(JsonObjectWriter& out, const Info& value) {
  out.Field("protocol", value.protocol);
  out.FieldOmitEmpty("version", value.version);
  out.Field("name", value.name);
  out.FieldOmitEmpty("platform", value.platform);
  out.FieldOmitEmpty("defaultDir", value.default_dir);
  out.FieldOmitEmpty("permission", value.permission);
  out.FieldOmitEmpty("capabilities", value.capabilities);
}

void ReadJson(JsonObjectReader& in, Info& value) {
  in.Field("protocol", value.protocol);
  in.Field("version", value.version);
  in.Field("name", value.name);
  in.Field("platform", value.platform);
  in.Field("defaultDir", value.default_dir);
  in.Field("permission", value.permission);
  in.Field("capabilities", value.capabilities);
}

tovix::Result<void> ValidatePeerInfo(std::span<const std::string_view> required, const Info& info) {
  return ValidatePeerInfo(required, info, build::kVersion, build::kDownloadPage);
}

tovix::Result<void> ValidatePeerInfo(std::span<const std::string_view> required, const Info& info,
                                     std::string_view local_version,
                                     std::string_view download_page) {
  if (info.protocol == kProtocolVersion) {
    // An empty `required` list passes, and capabilities the host has beyond the list do not
    // matter.
    const bool complete = std::all_of(required.begin(), required.end(),
                                      [&](std::string_view c) { return info.HasCapability(c); });
    if (complete) return Ok();
    // Stays empty without a download page, so NewError then gets only the code to go by.
    std::string message;
    if (!download_page.empty()) {
      message = Sprintf("%s（下载地址：%s）", Message(kCodeUpgradeRequired), download_page);
    }
    return NewError(kCodeUpgradeRequired, message);
  }
  // Gives "v1 / 1.4.0", or just "v1" when the host sent no version text.
  const std::string partner = info.version.empty()
                                  ? Sprintf("v%d", info.protocol)
                                  : Sprintf("v%d / %s", info.protocol, info.version);
  // A "dev" build has no version worth showing, so it is named by its protocol number alone, as
  // one with no version text is.
  const std::string local = local_version.empty() || local_version == "dev"
                                ? Sprintf("v%d", kProtocolVersion)
                                : Sprintf("v%d / %s", kProtocolVersion, local_version);
  const std::string hint =
      download_page.empty() ? std::string() : "（下载地址：" + std::string(download_page) + "）";
  const std::string message =
      info.protocol < kProtocolVersion
          ? Sprintf("协议版本不一致（伙伴 %s，本机 %s），请升级伙伴设备%s", partner, local, hint)
          : Sprintf("协议版本不一致（伙伴 %s，本机 %s），请升级本机 tovix%s", partner, local, hint);
  return NewError(kCodeUpgradeRequired, message);
}

}  // namespace tovix::protocol
