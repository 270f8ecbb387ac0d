// Small helpers shared by the POSIX side of the host layer.
#pragma once

#include <kiv/com.h>
#include <kiv/string.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace KivUtils::detail {

// The file system's form of a wide path; false for a null path.
inline bool NativePath(const wchar_t* path, std::string& out) {
  if (!path) return false;
  out = KivPlatform::ToNarrow(path);
  return !out.empty();
}

// A native path made absolute against the current folder (no other change).
std::string AbsoluteNative(const std::string& native);

inline KivStringT<wchar_t> WidePath(const std::string& native) { return KivPlatform::ToWide(native); }

// The COM result for an errno value of a failed read or write.
inline HRESULT ResultOfErrno(int err, HRESULT fallback) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return STG_E_MEDIUMFULL;
    case EBADF:
    case EACCES:
    case EPERM:
    case EROFS:
      return STG_E_ACCESSDENIED;
    case ENOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    default:
      return fallback;
  }
}

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

inline FILETIME ToFileTimeStruct(int64_t seconds, long nanoseconds) {
  uint64_t t = 0;
  const int64_t ticks = seconds * 10000000 + nanoseconds / 100;
  if (ticks > -static_cast<int64_t>(kFileTimeUnixEpoch)) t = kFileTimeUnixEpoch + ticks;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

}  // namespace KivUtils::detail
