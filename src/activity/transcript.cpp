/*
 * Keeps a stream's tail: Append fills data_, then overwrites it as a ring, and Bytes joins the two
 * parts from offset_ for Text to filter.
 */
#include "activity/transcript.h"

#include <algorithm>

#include "activity/display.h"

namespace tovix::activity {

void Transcript::Append(std::string_view p) {
  if (p.size() >= kCapacity) {
    dropped_ = dropped_ || !data_.empty() || p.size() > kCapacity;
    data_.assign(p.substr(p.size() - kCapacity));
    offset_ = 0;
    return;
  }
  const std::size_t fits = std::min(p.size(), kCapacity - data_.size());
  data_.append(p.substr(0, fits));
  p.remove_prefix(fits);
  if (p.empty()) return;
  dropped_ = true;
  // Overwrite the oldest bytes in ring order; p is shorter than the ring here.
  std::size_t at = offset_;
  // A write may wrap once: at 65530, ten bytes put six at the end and four at the start, leaving
  // offset_ at 4, the oldest byte.
  while (!p.empty()) {
    const std::size_t n = std::min(p.size(), kCapacity - at);
    data_.replace(at, n, p.substr(0, n));
    p.remove_prefix(n);
    at = (at + n) % kCapacity;
  }
  offset_ = at;
}

std::string Transcript::Bytes() const {
  std::string out;
  out.reserve(data_.size());
  out.append(data_, offset_, std::string::npos);
  out.append(data_, 0, offset_);
  return out;
}

std::string Transcript::Text() const {
  std::string text = display(Bytes());
  if (dropped_) text.insert(0, kDroppedNotice);
  return text;
}

}  // namespace tovix::activity
