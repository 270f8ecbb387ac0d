// Small helpers shared by the Windows side of the host layer.
#pragma once

#include <kiv/com.h>
#include <kiv/string.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace KivUtils::detail {

inline bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path as the system makes it absolute (GetFullPathNameW: against the
// current folder and drive, "." and ".." taken by name); empty on failure.
KivStringT<wchar_t> FullPath(const wchar_t* path);

// The COM result for a Windows error code of a failed call.
inline HRESULT ResultOfError(DWORD err, HRESULT fallback) {
  switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return STG_E_MEDIUMFULL;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return STG_E_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return STG_E_INSUFFICIENTMEMORY;
    default:
      return fallback;
  }
}

}  // namespace KivUtils::detail
