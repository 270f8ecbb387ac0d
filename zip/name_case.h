// Entry names compared ignoring case, by code point.
//
// Where wchar_t is 32 bits (POSIX) a wide character is a code point and is
// folded by the host's simple lower-case mapping. Where it is 16 bits
// (Windows) names are UTF-16: a surrogate pair is one code point, folded as
// one (the letters outside the Basic Multilingual Plane that have a lower
// case, such as Deseret or Adlam, map within their own block, by the table
// below, so a pair stays a pair), and a lone surrogate stays as it is. The
// folded form keeps the name's length in code units either way, so a prefix
// of a name folds to the prefix of its folded form.
#pragma once

#include <kiv/string.h>

#include <cstddef>
#include <cstdint>

namespace zipname {

// The simple lower-case mapping of a code point past U+FFFF (Unicode 15).
constexpr char32_t LowerAstral(char32_t c) noexcept {
  struct Range {
    char32_t first, last, delta;
  };
  constexpr Range kRanges[] = {
      {0x10400, 0x10427, 0x28},  // Deseret
      {0x104B0, 0x104D3, 0x28},  // Osage
      {0x10570, 0x1057A, 0x27},  // Vithkuqi
      {0x1057C, 0x1058A, 0x27}, {0x1058C, 0x10592, 0x27}, {0x10594, 0x10595, 0x27},
      {0x10C80, 0x10CB2, 0x40},  // Old Hungarian
      {0x118A0, 0x118BF, 0x20},  // Warang Citi
      {0x16E40, 0x16E5F, 0x20},  // Medefaidrin
      {0x1E900, 0x1E921, 0x22},  // Adlam
  };
  for (const Range& r : kRanges)
    if (c >= r.first && c <= r.last) return c + r.delta;
  return c;
}

// The code units of a name's folded form, one at a time.
class FoldedUnits {
 public:
  explicit FoldedUnits(KivStringViewT<wchar_t> name) noexcept : name_(name) {}
  // The next unit into out; false at the end.
  bool Next(wchar_t& out) noexcept {
    if (pending_) {
      out = pending_;
      pending_ = 0;
      return true;
    }
    if (at_ >= name_.size()) return false;
    const wchar_t c = name_[at_++];
    if constexpr (sizeof(wchar_t) >= 4) {
      out = KivPlatform::detail::Lower(c);
    } else {
      const char32_t u = static_cast<char16_t>(c);
      if (u >= 0xD800 && u <= 0xDBFF && at_ < name_.size()) {
        const char32_t v = static_cast<char16_t>(name_[at_]);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          ++at_;
          const char32_t cp = LowerAstral(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)) - 0x10000;
          out = static_cast<wchar_t>(0xD800 + (cp >> 10));
          pending_ = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
          return true;
        }
      }
      // A lone surrogate is no character: it keeps its identity.
      out = u >= 0xD800 && u <= 0xDFFF ? c : KivPlatform::detail::Lower(c);
    }
    return true;
  }

 private:
  KivStringViewT<wchar_t> name_;
  size_t at_ = 0;
  wchar_t pending_ = 0;  // the low half of a folded pair
};

// Calls visit(unit) for each code unit of name's folded form.
template <class Visit>
void ForEachFoldedUnit(KivStringViewT<wchar_t> name, Visit visit) {
  FoldedUnits units(name);
  wchar_t c;
  while (units.Next(c)) visit(c);
}

// Whether a and b are the same name ignoring case.
inline bool EqualIgnoringCase(KivStringViewT<wchar_t> a, KivStringViewT<wchar_t> b) noexcept {
  if (a.size() != b.size()) return false;
  FoldedUnits x(a), y(b);
  wchar_t p, q;
  while (x.Next(p)) {
    if (!y.Next(q) || p != q) return false;
  }
  return !y.Next(q);
}

// Whether text holds a byte that was not UTF-8 where it came from: the host
// keeps such a byte as U+DC80 + byte. Where wchar_t is UTF-16 only a lone
// one counts: U+DC80..U+DCFF is also the low half of pairs (U+1F480 is
// D83D DC80).
inline bool KeepsRawBytes(KivStringViewT<wchar_t> text) noexcept {
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if constexpr (sizeof(wchar_t) < 4) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
        const uint32_t d = static_cast<uint32_t>(text[i + 1]);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          ++i;
          continue;
        }
      }
    }
    if (c >= 0xDC80 && c <= 0xDCFF) return true;
  }
  return false;
}

// name lower-cased in place, as ForEachFoldedUnit folds it.
inline void MakeLower(KivStringT<wchar_t>& name) {
  if constexpr (sizeof(wchar_t) >= 4) {
    name.MakeLower();
  } else {
    std::wstring folded;
    folded.reserve(name.GetLength());
    ForEachFoldedUnit(name.view(), [&](wchar_t c) { folded.push_back(c); });
    name = KivStringT<wchar_t>(folded);
  }
}

}  // namespace zipname
