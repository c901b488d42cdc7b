// Unpacking an update package with every entry vetted. Nothing outside the destination
// is ever written: absolute names, names that climb out with "..", and symbolic links are
// refused; the number of entries and the bytes written are bounded (the declared sizes are
// checked before anything is written, the bytes actually written while copying).
// Stateless; the caller owns the destination and deletes it after a failure.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tovix::updater {

struct ZipLimits {
  std::uint64_t max_total_bytes = 134217728;  // bytes written, all entries together
  std::uint64_t max_entries = 10000;
};

// Unpacks `zip_path` into the existing directory `destination`. Errors name the entry as
// stored: "压缩包包含绝对路径：%q", "压缩包包含越界路径：%q", "更新包不允许包含符号链接：%q",
// "解压后体积超出安全上限", "压缩包条目过多", or the failure of a file operation.
Result<void> ExtractZipSafe(const std::string& zip_path, const std::string& destination,
                            const ZipLimits& limits = {});

}  // namespace tovix::updater
