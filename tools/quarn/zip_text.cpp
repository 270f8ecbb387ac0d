/*
 * Turns entry names, record fields and counts into words for messages, and compares names with
 * patterns. DisplayName collects runs of ordinary characters and converts each run in one go when
 * an escape or the end of the name cuts it off. The functions share no state and need no order of
 * calls.
 */
#include "zip_text.h"

#include "cli.h"

#include <cstdio>

namespace quarn::cli {

std::string DisplayName(KivStringViewT<wchar_t> name) {
  std::string out;
  out.reserve(name.size());
  size_t plain = 0;  // name[plain, i) is still to be converted as it stands
  auto flushPlain = [&](size_t end) {
    if (end > plain) out += Narrow(std::wstring(name.data() + plain, end - plain));
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const uint32_t u = static_cast<uint32_t>(name[i]);
    char esc[12] = {};
    if (u < 0x20) {
      // Adding 0x40 gives the caret letter: escape, 0x1B, becomes 0x5B and shows as ^[.
      std::snprintf(esc, sizeof esc, "^%c", static_cast<char>(u + 0x40));
    } else if (u == 0x7F) {
      std::snprintf(esc, sizeof esc, "^?");
    } else if ((u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029) {
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      // A byte kept as it was in the archive.
      std::snprintf(esc, sizeof esc, "\\x%02x", u - 0xDC00);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
    } else {
      continue;
    }
    flushPlain(i);
    out += esc;
    plain = i + 1;
  }
  flushPlain(name.size());
  return out;
}

std::string UnreadableReason(uint16_t method, uint16_t flags) {
  // Flags come before the method, since an encrypted entry may well use method 8, which would
  // otherwise count as readable.
  if (flags & ((1u << 0) | (1u << 6))) return "encrypted";
  if (flags & (1u << 13)) return "encrypted central directory";
  if (flags & (1u << 5)) return "patched data not supported";
  if (method == 0 || method == 8) return "";
  const char* name = nullptr;
  switch (method) {
    case 1: name = "shrink"; break;
    case 2: case 3: case 4: case 5: name = "reduce"; break;
    case 6: name = "implode"; break;
    case 9: name = "deflate64"; break;
    case 12: name = "bzip2"; break;
    case 14: name = "LZMA"; break;
    case 19: name = "LZ77"; break;
    case 93: name = "Zstandard"; break;
    case 95: name = "xz"; break;
    case 96: name = "JPEG variant"; break;
    case 97: name = "WavPack"; break;
    case 98: name = "PPMd"; break;
    case 99: name = "AES"; break;
    default: break;
  }
  std::string out = "method " + std::to_string(method);
  if (name) out += std::string(" (") + name + ")";
  return out + " not supported";
}

bool NameMatches(KivStringViewT<wchar_t> name, KivStringViewT<wchar_t> pattern) {
  if (!pattern.empty() && pattern.back() == L'/') {
    if (pattern.size() > name.size()) return false;
    // Cut to the pattern's length, docs/a.txt equals docs/. The entry docs, without a slash, is
    // shorter and has already failed.
    name = name.substr(0, pattern.size());
  }
  return KivStringT<wchar_t>::CompareViews(name, pattern, KivPlatform::IgnoreCase) == 0;
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace quarn::cli
