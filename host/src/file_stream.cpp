// What the file streams of every platform (posix/file_stream.cpp,
// windows/file_stream.cpp) share: their location and the arithmetic of a
// position the stream keeps itself.
#include <kiv/systemio.h>

#include "shared.h"

#include <cstdlib>
#include <cwchar>

namespace KivUtils::detail {
namespace {

// Copies a string into a malloc'ed wide C string; null on failure.
wchar_t* MallocCopy(const KivStringT<wchar_t>& s) {
  auto* p = static_cast<wchar_t*>(std::malloc((s.GetLength() + 1) * sizeof(wchar_t)));
  if (p) std::wmemcpy(p, s.c_str(), s.GetLength() + 1);
  return p;
}

}  // namespace

HRESULT FileLocation(const KivStringT<wchar_t>& path, wchar_t** url) noexcept {
  if (!url) return E_POINTER;
  *url = nullptr;
  try {
    *url = MallocCopy(SystemIO::URL::FromFilePath(path.c_str()));
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return *url ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

HRESULT SeekFrom(int64_t base, int64_t move, uint64_t& pos, ULARGE_INTEGER* newPos) noexcept {
  int64_t target;
  if (__builtin_add_overflow(base, move, &target) || target < 0) return STG_E_INVALIDFUNCTION;
  pos = static_cast<uint64_t>(target);
  if (newPos) newPos->QuadPart = pos;
  return S_OK;
}

}  // namespace KivUtils::detail
