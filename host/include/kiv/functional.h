// Callable wrappers of the host.
//
// Delegate<R(Args...)>: a plain context pointer and a function pointer that
// receives it first. It is what crosses the interface where a caller may be
// written in C. Empty (false) while the function pointer is null; calling an
// empty delegate does nothing and returns R().
//
// basic_safe_function<R(Args...)>: like std::function, from any callable;
// calling an empty one does nothing and returns R() instead of throwing.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace KivUtils {

template <class Sig>
class Delegate;

template <class R, class... Args>
class Delegate<R(Args...)> {
 public:
  using Function = R (*)(void* context, Args...);

  Delegate() noexcept = default;
  Delegate(void* context, Function function) noexcept : context_(context), function_(function) {}

  explicit operator bool() const noexcept { return function_ != nullptr; }
  void* GetContext() const noexcept { return context_; }
  Function GetFunction() const noexcept { return function_; }

  R operator()(Args... args) const {
    if (!function_) return R();
    return function_(context_, std::forward<Args>(args)...);
  }

 private:
  void* context_ = nullptr;
  Function function_ = nullptr;
};

template <class Sig>
class basic_safe_function;

template <class R, class... Args>
class basic_safe_function<R(Args...)> {
 public:
  basic_safe_function() noexcept = default;
  basic_safe_function(std::nullptr_t) noexcept {}  // NOLINT
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, basic_safe_function> &&
                                              std::is_invocable_r_v<R, F&, Args...>>>
  basic_safe_function(F&& f) : fn_(std::forward<F>(f)) {}  // NOLINT

  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

  R operator()(Args... args) const {
    if (!fn_) return R();
    return fn_(std::forward<Args>(args)...);
  }

 private:
  std::function<R(Args...)> fn_;
};

}  // namespace KivUtils
