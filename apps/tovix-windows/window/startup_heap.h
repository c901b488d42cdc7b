// Backs the UI thread's heap with transparent huge pages before the window toolkit starts.
//
// Up to its first paint the window allocates and touches several megabytes of fresh heap
// (widgets, font engines and glyph caches, the backing store). In 4 KiB pages that is more
// than a thousand page faults, the largest single cost of the start on a virtual machine; in
// 2 MiB pages it is a handful. The main arena is grown once by a reserve advised for huge
// pages and kept (the trim threshold stays above it), and allocations up to 4 MiB come from
// the heap rather than from separate mappings for the rest of the process. Where the
// allocator or the kernel does not take part (another allocator, no huge pages) nothing
// changes but the two thresholds.
//
// Threads: call once, on the main thread, before QApplication exists and before any other
// thread starts.
#pragma once

namespace tovix::window {

void PrepareStartupHeap();

}  // namespace tovix::window
