// UTF-8 with the byte-preserving escape, and the case mapping of the string class.
#include <kiv/encoding.h>
#include <kiv/string.h>

#include <locale.h>
#include <wctype.h>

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

// The case tables of the C.UTF-8 locale, taken once; no global locale is touched.
locale_t CaseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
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
      out += static_cast<wchar_t>(cp);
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
  for (wchar_t c : wide.substr(ascii)) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

wchar_t ToLower(wchar_t c) noexcept {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;  // escaped bytes keep their identity
  if (locale_t loc = CaseLocale()) return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc));
  return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 0x20 : c;
}

wchar_t ToUpper(wchar_t c) noexcept {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  if (locale_t loc = CaseLocale()) return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc));
  return (c >= 0xE0 && c <= 0xFE && c != 0xF7) ? c - 0x20 : c;
}

}  // namespace KivPlatform

namespace KivUtils::DataEncoding {

KivStringT<char> Utf8Encode(KivStringViewT<wchar_t> text) { return KivPlatform::ToNarrow(text); }
size_t Utf8EncodeAppend(KivStringViewT<wchar_t> text, std::vector<uint8_t>& out) {
  const size_t before = out.size();
  size_t ascii = 0;
  while (ascii < text.size() && static_cast<uint32_t>(text[ascii]) < 0x80) ++ascii;
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(ascii));
  for (wchar_t c : text.substr(ascii)) AppendUtf8(out, static_cast<char32_t>(c));
  return out.size() - before;
}
KivStringT<wchar_t> Utf8Decode(KivStringViewT<char> bytes) { return KivPlatform::ToWide(bytes); }
KivStringT<char> AnsiEncode(KivStringViewT<wchar_t> text, uint32_t) { return KivPlatform::ToNarrow(text); }
KivStringT<wchar_t> AnsiDecode(KivStringViewT<char> bytes, uint32_t) { return KivPlatform::ToWide(bytes); }
uint32_t SystemCodePage() noexcept { return CodePageUtf8; }

}  // namespace KivUtils::DataEncoding
