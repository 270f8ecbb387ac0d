// What follows the system's settings on Windows: the local time zone (the
// system's, with the daylight saving rules of each year), case mapping (the
// invariant locale's, independent of the user's) and the ANSI code pages
// (GetACP's, or the one asked for).
#include <kiv/encoding.h>
#include <kiv/string.h>

#include "platform.h"
#include "win32.h"

#include <string>

namespace KivUtils::detail {
namespace {

constexpr int64_t kUnixEpochSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01
constexpr int64_t kTicksPerSecond = 10'000'000;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (any
// month and day: they are carried over).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Month carried into the year first.
  y += (m - 1) >= 0 ? (m - 1) / 12 : -((12 - m) / 12);
  m = ((m - 1) % 12 + 12) % 12 + 1;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool SystemTimeOf(int64_t unixSeconds, SYSTEMTIME& st) {
  const int64_t s = unixSeconds + kUnixEpochSeconds;
  if (s < 0 || s > INT64_MAX / kTicksPerSecond) return false;
  const uint64_t ticks = static_cast<uint64_t>(s) * kTicksPerSecond;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return FileTimeToSystemTime(&ft, &st) != 0;
}

bool UnixOf(const SYSTEMTIME& st, int64_t& unixSeconds) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  unixSeconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kUnixEpochSeconds;
  return true;
}

}  // namespace

bool ToLocalFields(int64_t unixSeconds, LocalFields& out) noexcept {
  SYSTEMTIME utc, local;
  if (!SystemTimeOf(unixSeconds, utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  return true;
}

bool FromLocalFields(const LocalFields& in, int64_t& unixSeconds) noexcept {
  // The fields carried over into a real local time first, as mktime does.
  const int64_t local = DaysFromCivil(in.year, in.month, in.day) * 86400 + int64_t{in.hour} * 3600 +
                        int64_t{in.minute} * 60 + in.second;
  SYSTEMTIME wall, utc;
  if (!SystemTimeOf(local, wall) || !TzSpecificLocalTimeToSystemTime(nullptr, &wall, &utc)) return false;
  return UnixOf(utc, unixSeconds);
}

long LocalOffset(int64_t unixSeconds) noexcept {
  SYSTEMTIME utc, local;
  int64_t localSeconds = 0;
  if (!SystemTimeOf(unixSeconds, utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !UnixOf(local, localSeconds))
    return 0;
  return static_cast<long>(localSeconds - unixSeconds);
}

void NowUnix(int64_t& seconds, uint32_t& nanoseconds) noexcept {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kUnixEpochSeconds;
  nanoseconds = static_cast<uint32_t>(ticks % kTicksPerSecond) * 100;
}

}  // namespace KivUtils::detail

namespace KivPlatform {
namespace {
wchar_t MapCase(wchar_t c, DWORD how) noexcept {
  wchar_t out = c;
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, how, &c, 1, &out, 1, nullptr, nullptr, 0) != 1) return c;
  return out;
}

// A character beyond U+FFFF, mapped as its surrogate pair.
char32_t MapCasePair(char32_t c, DWORD how) noexcept {
  const wchar_t in[2] = {static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)),
                         static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
  wchar_t out[2] = {in[0], in[1]};
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, 2, out, 2, nullptr, nullptr, 0) != 2) return c;
  const char32_t lead = static_cast<char16_t>(out[0]), trail = static_cast<char16_t>(out[1]);
  if (lead < 0xD800 || lead > 0xDBFF || trail < 0xDC00 || trail > 0xDFFF) return c;
  return 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00);
}
}  // namespace

// One UTF-16 code unit each: surrogates (the halves of a pair, and the lone
// ones that stand for bytes that are not UTF-8) keep their identity, so
// mapping unit by unit never breaks a pair; pairs are mapped whole by
// ToLowerCodePoint and ToUpperCodePoint.
wchar_t ToLower(wchar_t c) noexcept {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  return MapCase(c, LCMAP_LOWERCASE);
}

wchar_t ToUpper(wchar_t c) noexcept {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  return MapCase(c, LCMAP_UPPERCASE);
}

char32_t ToLowerCodePoint(char32_t c) noexcept {
  if (c < 0x10000) return static_cast<char32_t>(static_cast<char16_t>(ToLower(static_cast<wchar_t>(c))));
  return c > 0x10FFFF ? c : MapCasePair(c, LCMAP_LOWERCASE);
}

char32_t ToUpperCodePoint(char32_t c) noexcept {
  if (c < 0x10000) return static_cast<char32_t>(static_cast<char16_t>(ToUpper(static_cast<wchar_t>(c))));
  return c > 0x10FFFF ? c : MapCasePair(c, LCMAP_UPPERCASE);
}

}  // namespace KivPlatform

namespace KivUtils::DataEncoding {

// UTF-8 keeps the byte-preserving escape; other code pages go through the
// system, with its default character for what they cannot hold.
KivStringT<char> AnsiEncode(KivStringViewT<wchar_t> text, uint32_t codePage) {
  try {
    if (codePage == 0) codePage = GetACP();
    if (codePage == CodePageUtf8) return Utf8Encode(text);
    if (text.empty()) return {};
    if (text.size() > INT_MAX / 4) return {};
    const int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> AnsiDecode(KivStringViewT<char> bytes, uint32_t codePage) {
  try {
    if (codePage == 0) codePage = GetACP();
    if (codePage == CodePageUtf8) return Utf8Decode(bytes);
    if (bytes.empty()) return {};
    if (bytes.size() > INT_MAX / 2) return {};
    const int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
    return out;
  } catch (...) {
    return {};
  }
}

uint32_t SystemCodePage() noexcept { return GetACP(); }

}  // namespace KivUtils::DataEncoding
