#include "activity/writeback.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/unique_fd.h"

namespace tovix::activity {
namespace {

int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Requests hold their own descriptors, at most kPending of them wait, and the writer may
// close its descriptor right after asking; the worker carries requests out and every
// descriptor is closed again by the end.
TEST(WritebackTest, HoldsBoundedDescriptorsOfItsOwnAndClosesThem) {
  char path[] = "/tmp/tovix-writeback-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string block(1 << 16, 'x');
  const int before = openDescriptors();
  {
    Writeback writeback;
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
      writeback.Request(fd);
      // At most the queued requests and the one being carried out.
      EXPECT_LE(openDescriptors(), before + static_cast<int>(Writeback::kPending) + 1) << i;
    }
    ::close(fd);
    writeback.Request(fd);  // a closed descriptor: nothing to do, and no harm
    auto [bound, end] = WithTimeout(Background(), std::chrono::seconds(10));
    EXPECT_GT(writeback.Done().WaitChange(bound, 0), 0u);
    end();
  }
  EXPECT_EQ(openDescriptors(), before - 1);
}

}  // namespace
}  // namespace tovix::activity
