// Loads the system's font configuration on a thread of its own while the program starts
// its device and Qt, so that the window's first layout does not wait for it.
//
// Threads: constructed and waited for on the UI thread; the work runs on one std::jthread.
// The font library's initialisation is thread-safe; Wait() before the first widget is
// built keeps Qt from starting the same work a second time.
#pragma once

#include <thread>

namespace tovix::window {

class FontWarmUp {
 public:
  FontWarmUp();
  // Returns once the configuration is loaded (at once after the first call).
  void Wait();

 private:
  std::jthread worker_;
};

}  // namespace tovix::window
