// Time conversions: FILETIME ticks, Unix time and local MS-DOS date and time.
// The local time zone is the platform's (detail::ToLocalFields and
// FromLocalFields in host/posix/ or host/windows/).
#include <kiv/time.h>

#include "platform.h"

namespace KivUtils {
namespace {

constexpr uint64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 11'644'473'600;

}  // namespace

Time Time::Now() noexcept {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  detail::NowUnix(seconds, nanoseconds);
  return FromUnixTime(seconds, nanoseconds);
}

Time Time::FromUnixTime(int64_t seconds, uint32_t nanoseconds) noexcept {
  const int64_t s = seconds + kUnixEpochSeconds;
  if (s < 0) return Time(0);
  return Time(static_cast<uint64_t>(s) * kTicksPerSecond + nanoseconds / 100);
}

void Time::ToUnixTime(int64_t& seconds, uint32_t& nanoseconds) const noexcept {
  seconds = static_cast<int64_t>(ticks_ / kTicksPerSecond) - kUnixEpochSeconds;
  nanoseconds = static_cast<uint32_t>(ticks_ % kTicksPerSecond) * 100;
}

Time Time::FromFileTime(uint64_t fileTime, TimeZone zone) noexcept {
  if (zone != Local) return Time(fileTime);
  // A local FILETIME: subtract the offset that applies at that moment.
  const int64_t localSeconds = static_cast<int64_t>(fileTime / kTicksPerSecond) - kUnixEpochSeconds;
  const long offset = detail::LocalOffset(localSeconds - detail::LocalOffset(localSeconds));
  const int64_t ticks = static_cast<int64_t>(fileTime) - static_cast<int64_t>(offset) * static_cast<int64_t>(kTicksPerSecond);
  return Time(ticks < 0 ? 0 : static_cast<uint64_t>(ticks));
}

uint64_t Time::ToFileTime(TimeZone zone) const noexcept {
  if (zone != Local) return ticks_;
  int64_t s;
  uint32_t ns;
  ToUnixTime(s, ns);
  const int64_t ticks =
      static_cast<int64_t>(ticks_) + static_cast<int64_t>(detail::LocalOffset(s)) * static_cast<int64_t>(kTicksPerSecond);
  return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

Time Time::FromLocalDosDate(uint16_t dosDate, uint16_t dosTime) noexcept {
  detail::LocalFields t;
  // Fields out of their range (month 13, day 0, hour 31) are carried over
  // into the next larger unit; an all-zero date is the DOS epoch.
  if (dosDate != 0) {
    t.year = 1980 + (dosDate >> 9);
    t.month = (dosDate >> 5) & 0x0F;
    t.day = dosDate & 0x1F;
  }
  t.hour = dosTime >> 11;
  t.minute = (dosTime >> 5) & 0x3F;
  t.second = (dosTime & 0x1F) * 2;
  int64_t u = 0;
  if (!detail::FromLocalFields(t, u)) return Time(0);
  return FromUnixTime(u);
}

void Time::ToLocalDosDate(uint16_t& dosDate, uint16_t& dosTime) const noexcept {
  int64_t s;
  uint32_t ns;
  ToUnixTime(s, ns);
  detail::LocalFields t;
  if (!detail::ToLocalFields(s, t) || t.year < 1980) {
    dosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    dosTime = 0;
    return;
  }
  if (t.year > 1980 + 127) {
    dosDate = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    dosTime = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  dosDate = static_cast<uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  dosTime = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
}

}  // namespace KivUtils
