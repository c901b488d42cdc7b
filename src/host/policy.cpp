#include "host/policy.h"

namespace tovix::host {

void Policy::Set(Permission permission, std::shared_ptr<workspace::Scope> scope) {
  std::lock_guard<std::mutex> lock(mu_);
  permission_ = std::move(permission);
  scope_.swap(scope);  // the replaced scope closes after the lock, with `scope`
}

Permission Policy::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return permission_;
}

JobPolicy Policy::For(std::uint64_t generation) const {
  std::lock_guard<std::mutex> lock(mu_);
  return JobPolicy{.mode = permission_.mode,
                   .directory = permission_.directory,
                   .scope = scope_,
                   .current = generation == generation_};
}

void Policy::Advance(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  generation_ = generation;
}

void Policy::ReleaseScope() {
  std::shared_ptr<workspace::Scope> released;
  std::lock_guard<std::mutex> lock(mu_);
  released.swap(scope_);  // closes after the lock, unless work still holds it
}

}  // namespace tovix::host
