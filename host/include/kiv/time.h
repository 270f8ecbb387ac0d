// Time values of the host: a point in time with conversions to FILETIME
// (100-nanosecond ticks since 1601-01-01 UTC) and to MS-DOS local date and time.
//
// Local time follows the C library's time zone (TZ); on Windows the system's
// time zone, with the daylight saving rules of each year. DOS times have a
// resolution of two seconds; converting to them rounds down. Dates before
// 1980-01-01 become 1980-01-01 00:00:00, dates after 2107-12-31 23:59:58
// become that last DOS time.
#pragma once

#include <kiv/export.h>

#include <cstdint>

namespace KivUtils {

// The frame of a FILETIME value: 0 UTC (as NTFS and ZIP store them), 1 local.
enum TimeZone : int { Utc = 0, Local = 1 };

class KIV_API Time {
 public:
  Time() = default;  // 1601-01-01 00:00:00 UTC

  static Time Now() noexcept;
  static Time FromFileTime(uint64_t fileTime, TimeZone zone = Utc) noexcept;
  static Time FromLocalDosDate(uint16_t dosDate, uint16_t dosTime) noexcept;
  static Time FromUnixTime(int64_t seconds, uint32_t nanoseconds = 0) noexcept;

  uint64_t ToFileTime(TimeZone zone = Utc) const noexcept;
  void ToLocalDosDate(uint16_t& dosDate, uint16_t& dosTime) const noexcept;
  // Seconds and nanoseconds since 1970-01-01 UTC (negative before).
  void ToUnixTime(int64_t& seconds, uint32_t& nanoseconds) const noexcept;

  friend bool operator==(const Time& a, const Time& b) noexcept { return a.ticks_ == b.ticks_; }

 private:
  explicit Time(uint64_t ticks) : ticks_(ticks) {}
  uint64_t ticks_ = 0;  // FILETIME, UTC
};

}  // namespace KivUtils
