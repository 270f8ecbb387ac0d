// What follows the system's locale on POSIX: the local time zone (the C
// library's, TZ), case mapping (the C.UTF-8 locale's tables, taken once; no
// global locale is touched) and the "ANSI" code page, which is UTF-8 here.
#include <kiv/encoding.h>
#include <kiv/string.h>

#include "platform.h"

#include <locale.h>
#include <wctype.h>

#include <ctime>

namespace {

locale_t CaseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

}  // namespace

namespace KivUtils::detail {

long LocalOffset(int64_t unixSeconds) noexcept {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

bool ToLocalFields(int64_t unixSeconds, LocalFields& out) noexcept {
  const time_t u = static_cast<time_t>(unixSeconds);
  struct tm t {};
  if (!localtime_r(&u, &t)) return false;
  out.year = t.tm_year + 1900;
  out.month = t.tm_mon + 1;
  out.day = t.tm_mday;
  out.hour = t.tm_hour;
  out.minute = t.tm_min;
  out.second = t.tm_sec;
  return true;
}

bool FromLocalFields(const LocalFields& in, int64_t& unixSeconds) noexcept {
  struct tm t {};
  t.tm_year = in.year - 1900;
  t.tm_mon = in.month - 1;
  t.tm_mday = in.day;
  t.tm_hour = in.hour;
  t.tm_min = in.minute;
  t.tm_sec = in.second;
  t.tm_isdst = -1;  // let the time zone rules decide
  const time_t u = mktime(&t);
  if (u == static_cast<time_t>(-1)) return false;
  unixSeconds = u;
  return true;
}

void NowUnix(int64_t& seconds, uint32_t& nanoseconds) noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  seconds = ts.tv_sec;
  nanoseconds = static_cast<uint32_t>(ts.tv_nsec);
}

}  // namespace KivUtils::detail

namespace KivPlatform {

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

char32_t ToLowerCodePoint(char32_t c) noexcept {
  return c > 0x10FFFF ? c : static_cast<char32_t>(ToLower(static_cast<wchar_t>(c)));
}

char32_t ToUpperCodePoint(char32_t c) noexcept {
  return c > 0x10FFFF ? c : static_cast<char32_t>(ToUpper(static_cast<wchar_t>(c)));
}

}  // namespace KivPlatform

namespace KivUtils::DataEncoding {

KivStringT<char> AnsiEncode(KivStringViewT<wchar_t> text, uint32_t) { return KivPlatform::ToNarrow(text); }
KivStringT<wchar_t> AnsiDecode(KivStringViewT<char> bytes, uint32_t) { return KivPlatform::ToWide(bytes); }
uint32_t SystemCodePage() noexcept { return CodePageUtf8; }

}  // namespace KivUtils::DataEncoding
