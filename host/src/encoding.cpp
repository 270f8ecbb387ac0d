// UTF-8 with the byte-preserving escape, for UTF-32 (POSIX) and UTF-16
// (Windows) wide strings. Case mapping and the ANSI code pages are the
// platform's (host/posix/locale.cpp, host/windows/locale.cpp).
#include <kiv/encoding.h>
#include <kiv/string.h>

#include <string_view>
#include <type_traits>

namespace {

constexpr char32_t kEscapeBase = 0xDC80;  // U+DC80 + byte for a byte that is not UTF-8

// Length of the valid UTF-8 sequence at s[i], or 0 if the byte there does not
// start one (strict: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t ValidSequence(const unsigned char* s, size_t n, size_t i, char32_t& cp) {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char b1 = s[i + 1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char b1 = s[i + 1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(s[i + 2] & 0x3F) << 6) |
         (s[i + 3] & 0x3F);
    return 4;
  }
  return 0;
}

template <class Bytes>
void AppendUtf8(Bytes& out, char32_t cp) {
  if (cp >= kEscapeBase && cp <= kEscapeBase + 0x7F) {
    out.push_back(static_cast<typename Bytes::value_type>(cp - kEscapeBase + 0x80));
    return;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<typename Bytes::value_type>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<typename Bytes::value_type>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<typename Bytes::value_type>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<typename Bytes::value_type>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<typename Bytes::value_type>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<typename Bytes::value_type>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<typename Bytes::value_type>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<typename Bytes::value_type>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<typename Bytes::value_type>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<typename Bytes::value_type>(0x80 | (cp & 0x3F)));
  }
}

// Appends the UTF-8 of wide text. Where wchar_t is 16 bits (UTF-16), a lead
// surrogate followed by a trail surrogate is the one character they encode;
// a surrogate on its own goes through AppendUtf8 like any other code unit
// (U+DC80..U+DCFF as its byte, the rest as U+FFFD).
template <class Bytes>
void AppendWide(Bytes& out, std::wstring_view wide) {
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
        const char32_t trail = static_cast<char16_t>(wide[i + 1]);
        if (trail >= 0xDC00 && trail <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (trail - 0xDC00);
          ++i;
        }
      }
    }
    AppendUtf8(out, cp);
  }
}

// Appends one code point to wide text: as a surrogate pair above U+FFFF where
// wchar_t is 16 bits.
void AppendCodePoint(std::wstring& out, char32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(cp);
}

}  // namespace

namespace KivPlatform {

std::wstring ToWide(std::string_view narrow) {
  const auto* s = reinterpret_cast<const unsigned char*>(narrow.data());
  const size_t n = narrow.size();
  // Paths and names are mostly ASCII: widen that part in one go.
  size_t ascii = 0;
  while (ascii < n && s[ascii] < 0x80) ++ascii;
  std::wstring out(s, s + ascii);
  if (ascii == n) return out;
  out.reserve(n);
  for (size_t i = ascii; i < n;) {
    char32_t cp;
    const size_t len = ValidSequence(s, n, i, cp);
    if (len == 0) {
      out += static_cast<wchar_t>(kEscapeBase + (s[i] - 0x80));
      ++i;
    } else {
      AppendCodePoint(out, cp);
      i += len;
    }
  }
  return out;
}

std::string ToNarrow(std::wstring_view wide) {
  size_t ascii = 0;
  while (ascii < wide.size() && static_cast<uint32_t>(wide[ascii]) < 0x80) ++ascii;
  std::string out(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(ascii));
  if (ascii == wide.size()) return out;
  out.reserve(wide.size() + 8);
  AppendWide(out, wide.substr(ascii));
  return out;
}

}  // namespace KivPlatform

namespace KivUtils::DataEncoding {

KivStringT<char> Utf8Encode(KivStringViewT<wchar_t> text) { return KivPlatform::ToNarrow(text); }
size_t Utf8EncodeAppend(KivStringViewT<wchar_t> text, std::vector<uint8_t>& out) {
  const size_t before = out.size();
  size_t ascii = 0;
  while (ascii < text.size() && static_cast<uint32_t>(text[ascii]) < 0x80) ++ascii;
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(ascii));
  AppendWide(out, text.substr(ascii));
  return out.size() - before;
}
KivStringT<wchar_t> Utf8Decode(KivStringViewT<char> bytes) { return KivPlatform::ToWide(bytes); }

}  // namespace KivUtils::DataEncoding
