// Time conversions: FILETIME ticks, Unix time and local MS-DOS date and time.
#include <kiv/time.h>

#include <ctime>

namespace KivUtils {
namespace {

constexpr uint64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 11'644'473'600;

// UTC offset of the local time at a Unix time, in seconds.
long LocalOffset(time_t t) {
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace

Time Time::Now() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnixTime(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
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
  const long offset = LocalOffset(static_cast<time_t>(localSeconds - LocalOffset(static_cast<time_t>(localSeconds))));
  const int64_t ticks = static_cast<int64_t>(fileTime) - static_cast<int64_t>(offset) * static_cast<int64_t>(kTicksPerSecond);
  return Time(ticks < 0 ? 0 : static_cast<uint64_t>(ticks));
}

uint64_t Time::ToFileTime(TimeZone zone) const noexcept {
  if (zone != Local) return ticks_;
  int64_t s;
  uint32_t ns;
  ToUnixTime(s, ns);
  const int64_t ticks = static_cast<int64_t>(ticks_) + static_cast<int64_t>(LocalOffset(static_cast<time_t>(s))) *
                                                           static_cast<int64_t>(kTicksPerSecond);
  return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

Time Time::FromLocalDosDate(uint16_t dosDate, uint16_t dosTime) noexcept {
  struct tm t {};
  t.tm_year = 80 + (dosDate >> 9);
  t.tm_mon = ((dosDate >> 5) & 0x0F) - 1;
  t.tm_mday = dosDate & 0x1F;
  t.tm_hour = dosTime >> 11;
  t.tm_min = (dosTime >> 5) & 0x3F;
  t.tm_sec = (dosTime & 0x1F) * 2;
  t.tm_isdst = -1;  // let the time zone rules decide
  // Fields out of their range (month 13, day 0, hour 31) are carried over by
  // mktime into the next larger unit; an all-zero date is the DOS epoch.
  if (dosDate == 0) {
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
  }
  const time_t u = mktime(&t);
  if (u == static_cast<time_t>(-1)) return Time(0);
  return FromUnixTime(u);
}

void Time::ToLocalDosDate(uint16_t& dosDate, uint16_t& dosTime) const noexcept {
  int64_t s;
  uint32_t ns;
  ToUnixTime(s, ns);
  const time_t u = static_cast<time_t>(s);
  struct tm t {};
  if (!localtime_r(&u, &t) || t.tm_year < 80) {
    dosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    dosTime = 0;
    return;
  }
  if (t.tm_year > 80 + 127) {
    dosDate = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    dosTime = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  dosDate = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  dosTime = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

}  // namespace KivUtils
