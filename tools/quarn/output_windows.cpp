// Output files on Windows: the calls output.cpp needs (see output_system.h),
// and the times and read-only attribute of the file made.
#include "output.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <random>

#include "output_system.h"

namespace quarn::cli {
namespace {

std::wstring WideOf(const std::string& utf8) { return KivPlatform::ToWide(utf8); }

// The temporary files alive now, for an interrupt that ends the process
// before their Output can take them away. A slot is filled before it is
// marked used and marked free before it is reused, so the handler (on a
// thread of its own) sees whole names only.
constexpr int kSlots = 8;
constexpr size_t kSlotLength = 4096;
wchar_t slotPath[kSlots][kSlotLength];
std::atomic<bool> slotUsed[kSlots];

void RemoveTemporaries() {
  for (int i = 0; i < kSlots; ++i)
    if (slotUsed[i].load()) DeleteFileW(slotPath[i]);
}

FILETIME FileTimeOf(const platform::Time& t) {
  constexpr int64_t kUnixEpochAsFileTime = 116444736000000000ll;
  const int64_t ticks = t.seconds < -kUnixEpochAsFileTime / 10000000
                            ? 0
                            : kUnixEpochAsFileTime + t.seconds * 10000000 + t.nanoseconds / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

// The last name of a path in UTF-16 units, as the file system counts them.
size_t LastNameLength(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"/\\:");
  return cut == std::wstring::npos ? path.size() : path.size() - cut - 1;
}

}  // namespace

namespace output_system {

int TakeSlot(const std::string& path) {
  const std::wstring wide = WideOf(path);
  if (wide.size() >= kSlotLength) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i].load()) continue;
    std::wmemcpy(slotPath[i], wide.c_str(), wide.size() + 1);
    slotUsed[i].store(true);
    platform::SetInterruptCleanup(RemoveTemporaries);
    return i;
  }
  return -1;  // more temporary files than slots: those go only the usual way
}

void FreeSlot(int slot) { slotUsed[slot].store(false); }

bool Look(const std::string& path, platform::FileInfo& info, std::string& error) {
  int code = 0;
  if (platform::Inspect(path, false, info, code)) return true;
  error = path + ": " + platform::ErrorText(code);
  return false;
}

FILE* OpenDirectly(const std::string& path) { return _wfopen(WideOf(path).c_str(), L"wb"); }

bool NameTooLong(const std::string& path) { return LastNameLength(WideOf(path)) > 255; }

intptr_t CreateTemporaryIn(const std::string& folder, unsigned, std::string& name, int& error) {
  static std::mt19937 pick(std::random_device{}());
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + ".quarn-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
    // Shared for deletion, so that the interrupt handler can take it away
    // while it is open.
    const HANDLE h = CreateFileW(WideOf(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<intptr_t>(h);
    const DWORD why = GetLastError();
    error = static_cast<int>(why);
    if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) break;
  }
  return -1;
}

FILE* FileOver(intptr_t temporary) {
  const int fd = _open_osfhandle(temporary, _O_BINARY);
  if (fd < 0) {
    CloseHandle(reinterpret_cast<HANDLE>(temporary));
    errno = EMFILE;
    return nullptr;
  }
  FILE* f = _fdopen(fd, "wb");
  if (!f) {
    const int why = errno;
    _close(fd);
    errno = why;
  }
  return f;
}

}  // namespace output_system

bool Output::GiveDetails() {
  if (timesGiven_) {
    // As gzip: the data matter more than the times.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
    const FILETIME access = FileTimeOf(times_[0]), modification = FileTimeOf(times_[1]);
    (void)SetFileTime(h, nullptr, &access, &modification);
  }
  return true;
}

bool Output::PutInPlace(int& error) {
  // The owner stays the user's.
  return platform::ReplaceWith(temporary_, path_, FinalMode(), false, error);
}

}  // namespace quarn::cli
