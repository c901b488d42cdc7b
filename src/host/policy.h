// Host-internal: the permission partners work under (the access mode, the shared
// directory and its open scope) and the configuration generation it belongs to.
//
// Threads and locks: `mu_` guards everything here, is held only briefly and is a leaf: no
// other lock is taken under it and nothing is called back. The host changes the
// permission (only while incoming access is off) and the generation with its own lock
// held; the session server and the channel handlers read it with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "host/host.h"
#include "host/permission.h"
#include "workspace/scope.h"

namespace tovix::host {

class Policy {
 public:
  Policy() = default;
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // Stores the permission and the scope of its shared directory (checked by the caller).
  void Set(Permission permission, std::shared_ptr<workspace::Scope> scope);
  Permission Current() const;
  // The permission for work of `generation`, with whether that generation is current.
  JobPolicy For(std::uint64_t generation) const;

  // Makes `generation` the current one.
  void Advance(std::uint64_t generation);
  // Lets go of the scope (incoming access switched off); work of older generations that
  // still holds it keeps it until the last one ends.
  void ReleaseScope();

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  Permission permission_{.mode = std::string(kModeApproval)};
  std::shared_ptr<workspace::Scope> scope_;
};

}  // namespace tovix::host
