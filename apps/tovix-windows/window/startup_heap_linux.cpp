#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "startup_heap.h"

namespace tovix::window {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Free room the heap keeps at its top: the window's start fits in it without growing again.
constexpr std::size_t kReserve = std::size_t{32} << 20;
// Allocations up to this size (the backing store, images) come from the heap, not mmap.
constexpr int kMmapThreshold = 4 << 20;

std::uintptr_t address(void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

void PrepareStartupHeap() {
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kReserve));
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReserve));
  // Grows the heap by the reserve in one step. The new part is advised before anything in
  // it is touched (a touched page keeps its 2 MiB range on small pages); freed, it stays as
  // the heap's free top. (volatile: an unused allocation would be left out otherwise.)
  const std::uintptr_t begin = (address(::sbrk(0)) + kHugePage - 1) & ~(kHugePage - 1);
  void* volatile grow = std::malloc(kReserve - kHugePage);
  const std::uintptr_t end = address(::sbrk(0));
  const bool advised =
      grow != nullptr && end >= begin + kHugePage &&
      ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
  std::free(grow);
  // Where the free top begins: a large block is cut from it while no free chunk is as large.
  void* volatile probe = std::malloc(kHugePage / 2);
  const std::uintptr_t top = address(probe);
  std::free(probe);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // The free top below the first whole huge page would be handed out first, in small pages;
  // a block that is never used (so never backed by memory) takes it.
  if (advised && top != 0 && top < begin && begin - top <= 2 * kHugePage &&
      begin - top >= 64) {
    static void* volatile filler;
    filler = std::malloc(begin - top);
  }
}

}  // namespace tovix::window
