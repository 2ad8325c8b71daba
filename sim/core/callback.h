// A callback: what a timer, a receiver or an interrupt line calls when
// something happens. The components whose callbacks run at every character
// or every edge of an interrupt line give a plain procedure and its context,
// and a call is one indirect call through the procedure. Tests and the
// components that call back rarely give a function object (a lambda); the
// callback then owns it on the heap, so that it keeps its address when the
// callback moves, and calls it through a procedure made for its type: still
// one indirect call.
#pragma once
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace qx::sim {

template <class Signature>
class Callback;

template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  using Procedure = R (*)(void* context, Args... args);

  // Empty: calling it is an error; operator bool tells.
  Callback() = default;
  Callback(std::nullptr_t) {}
  Callback(Procedure proc, void* context) : proc_(proc), context_(context) {}
  // Owns fn. A function object that can be empty (a std::function, a function
  // pointer) makes an empty callback when it is.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Callback> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  Callback(F&& fn) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_constructible_v<bool, const Fn&>) {
      if (!static_cast<bool>(fn)) return;
    }
    context_ = new Fn(std::forward<F>(fn));
    proc_ = &callOwned<Fn>;
    destroy_ = &destroyOwned<Fn>;
  }

  Callback(Callback&& other) noexcept
      : proc_(std::exchange(other.proc_, nullptr)),
        context_(std::exchange(other.context_, nullptr)),
        destroy_(std::exchange(other.destroy_, nullptr)) {}
  Callback& operator=(Callback&& other) noexcept {
    if (this != &other) {
      reset();
      proc_ = std::exchange(other.proc_, nullptr);
      context_ = std::exchange(other.context_, nullptr);
      destroy_ = std::exchange(other.destroy_, nullptr);
    }
    return *this;
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { reset(); }

  explicit operator bool() const { return proc_ != nullptr; }
  // What a call is: procedure(context(), args...), also for a function
  // object the callback owns, whose context stays where it is while the
  // callback lives, however often it moves.
  Procedure procedure() const { return proc_; }
  void* context() const { return context_; }
  R operator()(Args... args) const { return proc_(context_, std::forward<Args>(args)...); }

 private:
  template <class Fn>
  static R callOwned(void* fn, Args... args) {
    return (*static_cast<Fn*>(fn))(std::forward<Args>(args)...);
  }
  template <class Fn>
  static void destroyOwned(void* fn) {
    delete static_cast<Fn*>(fn);
  }
  void reset() {
    if (destroy_) destroy_(context_);
    proc_ = nullptr;
    context_ = nullptr;
    destroy_ = nullptr;
  }

  Procedure proc_ = nullptr;
  void* context_ = nullptr;
  void (*destroy_)(void*) = nullptr;  // set while the callback owns *context_
};

}  // namespace qx::sim
