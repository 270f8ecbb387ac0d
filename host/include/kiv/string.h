// KivStringT: the host string class, a value type over std::basic_string.
//
// The narrow form (KivStringT<char>) is UTF-8. Wide strings hold UTF-32 where
// wchar_t has 32 bits (POSIX) and UTF-16 where it has 16 (Windows: characters
// beyond U+FFFF are surrogate pairs). Converting between the two never loses
// a byte: a byte that is not part of valid UTF-8 becomes U+DC80 + byte in the
// wide form, and U+DC80..U+DCFF become that single byte again (see
// <kiv/encoding.h>).
//
// Case operations (MakeLower, CompareNoCase, comparisons with
// KivPlatform::CompareCase::IgnoreCase) use simple Unicode case mapping,
// independent of the process locale. Where wchar_t is UTF-16 a surrogate
// pair is mapped as the character it encodes and stays a pair; a surrogate
// on its own (such as an escaped byte) keeps its identity.
#pragma once

#include <kiv/export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

template <class C>
using KivStringViewT = std::basic_string_view<C>;

namespace KivPlatform {

// How two strings compare: 0 exactly, 1 ignoring case.
enum CompareCase : int { CaseSensitive = 0, IgnoreCase = 1 };

// Simple (one to one) case mapping of one code point.
KIV_API wchar_t ToLower(wchar_t c) noexcept;
KIV_API wchar_t ToUpper(wchar_t c) noexcept;
// The same for any code point, also one beyond U+FFFF where wchar_t is a
// UTF-16 unit (Windows); surrogates and values above U+10FFFF map to
// themselves.
KIV_API char32_t ToLowerCodePoint(char32_t c) noexcept;
KIV_API char32_t ToUpperCodePoint(char32_t c) noexcept;

// Wide <-> narrow (UTF-8 with the byte-preserving escape). Never fail.
KIV_API std::wstring ToWide(std::string_view narrow);
KIV_API std::string ToNarrow(std::wstring_view wide);

namespace detail {
template <class C>
C Lower(C c) noexcept {
  if constexpr (sizeof(C) == 1) {
    return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
  } else {
    // Names are mostly ASCII: that part needs no call.
    if (static_cast<uint32_t>(c) < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
    return static_cast<C>(ToLower(static_cast<wchar_t>(c)));
  }
}
template <class C>
C Upper(C c) noexcept {
  if constexpr (sizeof(C) == 1) {
    return (c >= 'a' && c <= 'z') ? static_cast<C>(c - 'a' + 'A') : c;
  } else {
    return static_cast<C>(ToUpper(static_cast<wchar_t>(c)));
  }
}

// 16-bit units are UTF-16: a lead surrogate at i followed by a trail one is
// read as the character they encode (and i moved past both); anything else
// as the unit at i.
template <class C>
char32_t NextCodePoint(const C* p, size_t n, size_t& i) noexcept {
  const char32_t u = static_cast<std::make_unsigned_t<C>>(p[i++]);
  if (sizeof(C) == 2 && u >= 0xD800 && u <= 0xDBFF && i < n) {
    const char32_t t = static_cast<std::make_unsigned_t<C>>(p[i]);
    if (t >= 0xDC00 && t <= 0xDFFF) {
      ++i;
      return 0x10000 + ((u - 0xD800) << 10) + (t - 0xDC00);
    }
  }
  return u;
}

// Maps the case of UTF-16 text in place; a pair stays a pair.
template <class C>
void MapCaseUtf16(C* p, size_t n, bool lower) noexcept {
  for (size_t i = 0; i < n;) {
    const size_t at = i;
    const char32_t c = NextCodePoint(p, n, i);
    if (i - at == 1) {
      p[at] = lower ? Lower(p[at]) : Upper(p[at]);
      continue;
    }
    const char32_t m = lower ? ToLowerCodePoint(c) : ToUpperCodePoint(c);
    if (m < 0x10000 || m > 0x10FFFF) continue;  // would not fit the pair: kept
    p[at] = static_cast<C>(0xD800 + ((m - 0x10000) >> 10));
    p[at + 1] = static_cast<C>(0xDC00 + ((m - 0x10000) & 0x3FF));
  }
}
}  // namespace detail

}  // namespace KivPlatform

template <class C>
class KivStringT {
 public:
  using value_type = C;
  using string_type = std::basic_string<C>;
  using view_type = std::basic_string_view<C>;

  KivStringT() = default;
  // A null pointer gives the empty string.
  KivStringT(const C* text) : s_(text ? string_type(text) : string_type()) {}  // NOLINT
  KivStringT(const C* text, size_t length) : s_(text ? string_type(text, length) : string_type()) {}
  KivStringT(string_type text) : s_(std::move(text)) {}  // NOLINT
  explicit KivStringT(view_type text) : s_(text) {}

  // Wide from narrow and narrow from wide.
  template <class O, class = std::enable_if_t<!std::is_same_v<O, C>>>
  explicit KivStringT(const KivStringT<O>& other) {
    if constexpr (sizeof(C) == sizeof(wchar_t) && sizeof(O) == 1) {
      s_ = KivPlatform::ToWide(std::string_view(other.c_str(), other.GetLength()));
    } else if constexpr (sizeof(C) == 1 && sizeof(O) == sizeof(wchar_t)) {
      s_ = KivPlatform::ToNarrow(std::wstring_view(other.c_str(), other.GetLength()));
    }
  }

  const C* c_str() const noexcept { return s_.c_str(); }
  size_t GetLength() const noexcept { return s_.size(); }
  bool IsEmpty() const noexcept { return s_.empty(); }
  void Empty() noexcept { s_.clear(); }

  C operator[](size_t i) const { return s_[i]; }
  C& operator[](size_t i) { return s_[i]; }

  const string_type& str() const noexcept { return s_; }
  string_type& str() noexcept { return s_; }
  operator view_type() const noexcept { return s_; }  // NOLINT
  view_type view() const noexcept { return s_; }

  KivStringT& operator+=(const KivStringT& o) {
    s_ += o.s_;
    return *this;
  }
  KivStringT& operator+=(view_type o) {
    s_ += o;
    return *this;
  }
  KivStringT& operator+=(C c) {
    s_ += c;
    return *this;
  }
  friend KivStringT operator+(KivStringT a, const KivStringT& b) { return a += b; }

  // < 0, 0 or > 0, as strcmp.
  int Compare(view_type other, KivPlatform::CompareCase cc = KivPlatform::CaseSensitive) const noexcept {
    return CompareViews(view(), other, cc);
  }
  int CompareNoCase(view_type other) const noexcept {
    return CompareViews(view(), other, KivPlatform::IgnoreCase);
  }
  bool StartsWith(view_type prefix, KivPlatform::CompareCase cc = KivPlatform::CaseSensitive) const noexcept {
    if (prefix.size() > s_.size()) return false;
    return CompareViews(view().substr(0, prefix.size()), prefix, cc) == 0;
  }
  bool EndsWith(view_type suffix, KivPlatform::CompareCase cc = KivPlatform::CaseSensitive) const noexcept {
    if (suffix.size() > s_.size()) return false;
    return CompareViews(view().substr(s_.size() - suffix.size()), suffix, cc) == 0;
  }

  KivStringT& MakeLower() noexcept {
    if constexpr (sizeof(C) == 2) {
      KivPlatform::detail::MapCaseUtf16(s_.data(), s_.size(), true);
    } else {
      for (auto& c : s_) c = KivPlatform::detail::Lower(c);
    }
    return *this;
  }
  KivStringT& MakeUpper() noexcept {
    if constexpr (sizeof(C) == 2) {
      KivPlatform::detail::MapCaseUtf16(s_.data(), s_.size(), false);
    } else {
      for (auto& c : s_) c = KivPlatform::detail::Upper(c);
    }
    return *this;
  }
  // Replaces every occurrence of one character; returns how many were replaced.
  size_t Replace(C from, C to) noexcept {
    size_t n = 0;
    for (auto& c : s_)
      if (c == from) {
        c = to;
        ++n;
      }
    return n;
  }

  friend bool operator==(const KivStringT& a, const KivStringT& b) noexcept { return a.s_ == b.s_; }
  friend bool operator!=(const KivStringT& a, const KivStringT& b) noexcept { return a.s_ != b.s_; }
  friend bool operator==(const KivStringT& a, const C* b) noexcept { return b ? a.s_ == b : a.s_.empty(); }
  friend bool operator!=(const KivStringT& a, const C* b) noexcept { return !(a == b); }
  friend bool operator<(const KivStringT& a, const KivStringT& b) noexcept { return a.s_ < b.s_; }

  static int CompareViews(view_type a, view_type b, KivPlatform::CompareCase cc) noexcept {
    if (cc == KivPlatform::CaseSensitive) {
      int r = a.compare(b);
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if constexpr (sizeof(C) == 2) {
      // UTF-16: characters beyond U+FFFF compare as the code points they are.
      size_t i = 0, j = 0;
      while (i < a.size() && j < b.size()) {
        const size_t ai = i, bj = j;
        char32_t x = KivPlatform::detail::NextCodePoint(a.data(), a.size(), i);
        char32_t y = KivPlatform::detail::NextCodePoint(b.data(), b.size(), j);
        x = i - ai == 2 ? KivPlatform::ToLowerCodePoint(x) : static_cast<std::make_unsigned_t<C>>(KivPlatform::detail::Lower(a[ai]));
        y = j - bj == 2 ? KivPlatform::ToLowerCodePoint(y) : static_cast<std::make_unsigned_t<C>>(KivPlatform::detail::Lower(b[bj]));
        if (x != y) return x < y ? -1 : 1;
      }
      return i == a.size() && j == b.size() ? 0 : (i == a.size() ? -1 : 1);
    }
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      auto x = KivPlatform::detail::Lower(a[i]);
      auto y = KivPlatform::detail::Lower(b[i]);
      if (x != y) return static_cast<std::make_unsigned_t<C>>(x) < static_cast<std::make_unsigned_t<C>>(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }

 private:
  string_type s_;
};

using KivStringW = KivStringT<wchar_t>;
using KivStringA = KivStringT<char>;

template <class C>
struct std::hash<KivStringT<C>> {
  size_t operator()(const KivStringT<C>& s) const noexcept { return std::hash<std::basic_string<C>>()(s.str()); }
};
