// Unpacks arbitrary bytes as an update package into a scratch directory and checks that
// nothing was written beside the destination, whatever the entries say.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "updater/zip_extract.h"

namespace fs = std::filesystem;

namespace {

// The scratch directory of this run, removed at exit.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/tovix-zip-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const std::string& work = scratch.path;
  const std::string zip = work + "/in.zip";
  const std::string dest = work + "/dest";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::create_directory(dest, ec);
  (void)tovix::updater::ExtractZipSafe(
      zip, dest, tovix::updater::ZipLimits{.max_total_bytes = 1 << 20, .max_entries = 64});
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(work)) {
    (void)entry;
    ++entries;
  }
  if (entries != 2) std::abort();  // only in.zip and dest
  fs::remove_all(dest, ec);
  return 0;
}
