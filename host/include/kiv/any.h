// KivUtils::Any: a copyable holder of one value of any copyable type.
//
// Type identity, not convertibility: Get<T>() answers only when the value
// held is exactly a T. The identity is decided by the type's mangled name, so
// that it holds across shared libraries built with hidden symbols (libkivutils,
// libquarn and their callers each have their own copy of a type's type_info).
#pragma once

#include <cstring>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace KivUtils {

class Any {
 public:
  // The type reported by an empty holder.
  struct null_holder_type {};

  Any() noexcept = default;
  template <class T, class D = std::decay_t<T>, class = std::enable_if_t<!std::is_same_v<D, Any>>>
  Any(T&& value) : holder_(std::make_unique<Holder<D>>(std::forward<T>(value))) {}  // NOLINT

  Any(const Any& other) : holder_(other.holder_ ? other.holder_->Clone() : nullptr) {}
  Any(Any&&) noexcept = default;
  Any& operator=(const Any& other) {
    if (this != &other) holder_.reset(other.holder_ ? other.holder_->Clone() : nullptr);
    return *this;
  }
  Any& operator=(Any&&) noexcept = default;
  ~Any() = default;

  bool HasValue() const noexcept { return holder_ != nullptr; }
  void Reset() noexcept { holder_.reset(); }

  // typeid of the value held, or of null_holder_type when empty.
  const std::type_info& GetType() const noexcept {
    return holder_ ? holder_->Type() : typeid(null_holder_type);
  }

  template <class T>
  bool Is() const noexcept {
    return SameType(GetType(), typeid(T));
  }

  // The value if it is exactly a T, else null.
  template <class T>
  const T* Get() const noexcept {
    return holder_ && Is<T>() ? &static_cast<const Holder<T>*>(holder_.get())->value : nullptr;
  }
  template <class T>
  T* Get() noexcept {
    return holder_ && Is<T>() ? &static_cast<Holder<T>*>(holder_.get())->value : nullptr;
  }

  static bool SameType(const std::type_info& a, const std::type_info& b) noexcept {
    const char* x = a.name();
    const char* y = b.name();
    // The Itanium ABI may mark local types with a leading '*'; skip it.
    if (*x == '*') ++x;
    if (*y == '*') ++y;
    return std::strcmp(x, y) == 0;
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual HolderBase* Clone() const = 0;
    virtual const std::type_info& Type() const noexcept = 0;
  };
  template <class T>
  struct Holder final : HolderBase {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    HolderBase* Clone() const override { return new Holder(value); }
    const std::type_info& Type() const noexcept override { return typeid(T); }
    T value;
  };

  std::unique_ptr<HolderBase> holder_;
};

}  // namespace KivUtils
