// What the shared sources of the host layer (host/src/) ask of the platform
// folder built beside them (host/posix/ or host/windows/).
#pragma once

#include <kiv/com.h>

#include <cstddef>
#include <cstdint>

namespace KivUtils::detail {

// The spill area of random-access streams: a temporary file that nobody else
// can name and that is gone when closed (or when the process ends).
class SpillFile {
 public:
  SpillFile() = default;
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  bool IsOpen() const noexcept { return handle_ != kClosed; }
  // False when no such file can be made.
  bool Open() noexcept;
  // All n bytes at offset, or a failure result.
  HRESULT WriteAt(uint64_t offset, const uint8_t* p, size_t n) noexcept;
  HRESULT ReadAt(uint64_t offset, uint8_t* p, size_t n) noexcept;

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a descriptor, or a HANDLE
};

// A local date and time: year in full, month 1-12, day 1-31 (when read back;
// FromLocalFields also takes fields out of their range and carries them over
// into the next larger unit, as mktime does).
struct LocalFields {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// The local time at a Unix time, by the system's time zone rules; false when
// there is none to be had.
bool ToLocalFields(int64_t unixSeconds, LocalFields& out) noexcept;
// The Unix time of a local time; false when it cannot be had.
bool FromLocalFields(const LocalFields& in, int64_t& unixSeconds) noexcept;
// The UTC offset of the local time at a Unix time, in seconds.
long LocalOffset(int64_t unixSeconds) noexcept;
// The current time.
void NowUnix(int64_t& seconds, uint32_t& nanoseconds) noexcept;

}  // namespace KivUtils::detail
