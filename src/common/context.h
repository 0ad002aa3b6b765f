#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace cvn {

class Context;

// Unregisters an OnDone callback when destroyed.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Context> ctx_;
  std::uint64_t id_ = 0;
};

// The kit context: a cancellation token that ends when cancelled or when its parent ends,
// carrying the kit's event emitter from the root to every child. Thread-safe.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Emitter = std::function<void(const std::string& name)>;

  // The root of a tree; emit may be empty (events are then dropped).
  static std::shared_ptr<Context> Root(Emitter emit);
  // A child that ends when Cancel() is called on it or when this context ends.
  std::shared_ptr<Context> WithCancel();

  // Ends this context and its children; a second call does nothing. Returns at once.
  void Cancel();
  bool Done() const;
  // Runs fn once this context ends: at once, on the calling thread, when it already has,
  // otherwise on the thread that cancels. fn must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn);

  void Emit(const std::string& name) const;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  friend class DoneRegistration;
  struct Private {};

 public:
  Context(Private, std::shared_ptr<const Emitter> emit) : emit_(std::move(emit)) {}

 private:
  void Unregister(std::uint64_t id);

  std::shared_ptr<const Emitter> emit_;
  std::shared_ptr<Context> parent_;
  DoneRegistration parent_registration_;
  mutable std::mutex mu_;
  bool done_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// The kit's event emitter: delivers the event `name`, without data, to the page's listeners.
inline void EventsEmit(const Context& ctx, const std::string& name) { ctx.Emit(name); }

}  // namespace cvn
