#include "common/context.h"

#include <utility>
#include <vector>

namespace cvn {

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (auto ctx = ctx_.lock(); ctx && id_ != 0) ctx->Unregister(id_);
  ctx_.reset();
  id_ = 0;
}

std::shared_ptr<Context> Context::Root(Emitter emit) {
  return std::make_shared<Context>(Private{}, std::make_shared<const Emitter>(std::move(emit)));
}

std::shared_ptr<Context> Context::WithCancel() {
  auto child = std::make_shared<Context>(Private{}, emit_);
  child->parent_ = shared_from_this();
  std::weak_ptr<Context> weak = child;
  child->parent_registration_ = OnDone([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

Context::~Context() { parent_registration_.Reset(); }

void Context::Cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

DoneRegistration Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return DoneRegistration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::Unregister(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::Emit(const std::string& name) const {
  if (emit_ && *emit_) (*emit_)(name);
}

}  // namespace cvn
