// Intrusive reference counting of the host.
//
// RefCountBase: an atomic count that starts at 1 (the creator's reference).
// AddRef/Release are what comlike_ptr calls; the last Release calls
// OnFinalRelease, which deletes the object unless a derived class does more
// (for example saving itself first). During that work ProtectInstance sets
// the count back to 1, so that references taken and dropped meanwhile cannot
// reach 0 and destroy the object a second time.
//
// comlike_ptr<T>: holds one reference on any T with AddRef() and Release()
// (RefCountBase classes and COM interfaces alike).
#pragma once

#include <kiv/com.h>

#include <atomic>
#include <utility>

namespace KivUtils {
namespace details {

class RefCountBase {
 public:
  RefCountBase(const RefCountBase&) = delete;
  RefCountBase& operator=(const RefCountBase&) = delete;

  // Returns the new count.
  ULONG AddRefImpl() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // True when this was the last reference.
  bool ReleaseRefImpl() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  void ProtectInstance() noexcept { count_.store(1, std::memory_order_relaxed); }
  ULONG GetRefCount() const noexcept { return count_.load(std::memory_order_acquire); }

  ULONG AddRef() noexcept { return AddRefImpl(); }
  // The count left is the one this decrement gave: once it is made, another
  // thread may drop the last reference and delete the object, so the count
  // is not read again.
  ULONG Release() noexcept {
    const ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0) return left;
    OnFinalRelease();
    return 0;
  }

 protected:
  RefCountBase() noexcept = default;
  virtual ~RefCountBase() = default;
  // Called once, when the count reaches 0.
  virtual void OnFinalRelease() noexcept { delete this; }

 private:
  std::atomic<ULONG> count_{1};
};

}  // namespace details

template <class T>
class comlike_ptr {
 public:
  comlike_ptr() noexcept = default;
  comlike_ptr(std::nullptr_t) noexcept {}  // NOLINT
  // addRef false takes over the caller's reference.
  comlike_ptr(T* p, bool addRef) noexcept : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  comlike_ptr(const comlike_ptr& o) noexcept : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  comlike_ptr(comlike_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~comlike_ptr() { Reset(); }

  comlike_ptr& operator=(const comlike_ptr& o) noexcept {
    comlike_ptr copy(o);
    swap(copy);
    return *this;
  }
  comlike_ptr& operator=(comlike_ptr&& o) noexcept {
    comlike_ptr moved(std::move(o));
    swap(moved);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference.
  void Attach(T* p) noexcept {
    Reset();
    p_ = p;
  }
  // Gives up the reference without releasing it.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  void swap(comlike_ptr& o) noexcept { std::swap(p_, o.p_); }

 private:
  T* p_ = nullptr;
};

}  // namespace KivUtils
