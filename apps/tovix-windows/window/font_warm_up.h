// Loads the system's font configuration, then Qt's font database, on a thread of its own
// while the program starts Qt and its device, so that the window's first layout does not
// wait for them.
//
// Threads: constructed, told that Qt is up and waited for on the UI thread; the work runs
// on one std::jthread. fontconfig's initialisation and QFontDatabase are thread-safe;
// Wait() before the first widget is built keeps Qt from starting the same work twice.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovix::window {

class FontWarmUp {
 public:
  // Starts loading the font configuration.
  FontWarmUp();
  // Ends the work early when Qt never came up.
  ~FontWarmUp();
  // The QApplication exists: the database can be filled once the configuration is loaded.
  void ToolkitReady();
  // Returns once the work is done (at once after the first call).
  void Wait();

 private:
  enum class Toolkit { kStarting, kReady, kGone };
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  Toolkit toolkit_ = Toolkit::kStarting;
  std::jthread worker_;
};

}  // namespace tovix::window
