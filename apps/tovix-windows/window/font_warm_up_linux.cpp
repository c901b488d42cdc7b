#include "font_warm_up.h"

#include <fontconfig/fontconfig.h>

#include <QFontDatabase>
#include <QStringList>

namespace tovix::window {

FontWarmUp::FontWarmUp() : worker_([this] { run(); }) {}

FontWarmUp::~FontWarmUp() {
  {
    std::lock_guard lock(mu_);
    if (toolkit_ == Toolkit::kStarting) toolkit_ = Toolkit::kGone;
  }
  changed_.notify_all();
}

// Reading fontconfig's configuration files and cache is about a third of a small Qt
// program's start, and listing the fonts for Qt's database a few per cent more; Qt would
// otherwise do both on the UI thread at the first text it measures.
void FontWarmUp::run() {
  FcInit();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return toolkit_ != Toolkit::kStarting; });
  if (toolkit_ == Toolkit::kReady) QFontDatabase::families();
}

void FontWarmUp::ToolkitReady() {
  {
    std::lock_guard lock(mu_);
    toolkit_ = Toolkit::kReady;
  }
  changed_.notify_all();
}

void FontWarmUp::Wait() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace tovix::window
