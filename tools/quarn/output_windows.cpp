// Output files written beside their place and renamed into it (Windows).
#include "output.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <random>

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

int TakeSlot(const std::wstring& path) {
  if (path.size() >= kSlotLength) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i].load()) continue;
    std::wmemcpy(slotPath[i], path.c_str(), path.size() + 1);
    slotUsed[i].store(true);
    platform::SetInterruptCleanup(RemoveTemporaries);
    return i;
  }
  return -1;  // more temporary files than slots: those go only the usual way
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

std::string FolderPart(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut != std::string::npos) return path.substr(0, cut + 1);
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return std::string();
}

}  // namespace

Output::~Output() {
  if (file_ && !toStdout_) std::fclose(file_);
  if (!temporary_.empty()) DeleteFileW(WideOf(temporary_).c_str());
  if (slot_ >= 0) slotUsed[slot_].store(false);
}

bool Output::Open(const std::string& path, bool overwrite, std::string& error) {
  path_ = path;
  if (path == "-") {
    file_ = stdout;
    toStdout_ = true;
    return true;
  }
  platform::FileInfo info;
  int code = 0;
  if (!platform::Inspect(path, false, info, code)) {
    error = path + ": " + platform::ErrorText(code);
    return false;
  }
  const bool exists = info.kind != platform::Kind::Missing;
  if (info.kind == platform::Kind::Folder) {
    error = path + ": is a folder";
    return false;
  }
  // Only what would be replaced needs overwrite: a device or a pipe is
  // written to, not replaced.
  const bool replaceable = info.kind == platform::Kind::File || info.kind == platform::Kind::Link;
  if (exists && !overwrite && replaceable) {
    error = path + ": already exists (-f overwrites it)";
    return false;
  }
  const std::wstring wide = WideOf(path);
  if (exists && !replaceable) {
    // A device (NUL, a console) or a pipe: written as it is, never replaced.
    file_ = _wfopen(wide.c_str(), L"wb");
    if (!file_) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A name too long for its folder is refused now rather than when the
  // finished file is renamed to it.
  if (LastNameLength(wide) > 255) {
    error = path + ": " + std::strerror(ENAMETOOLONG);
    return false;
  }
  replacing_ = info.kind == platform::Kind::File;
  if (!modeGiven_) mode_ = info.mode;
  const std::string folder = FolderPart(path);
  static std::mt19937 pick(std::random_device{}());
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string name;
  DWORD why = 0;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    name = folder + ".quarn-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
    // Shared for deletion, so that the interrupt handler can take it away
    // while it is open.
    h = CreateFileW(WideOf(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      why = GetLastError();
      if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    error = path + ": cannot write beside it: " + platform::ErrorText(static_cast<int>(why));
    return false;
  }
  temporary_ = name;
  slot_ = TakeSlot(WideOf(name));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    error = path + ": " + std::strerror(EMFILE);
    return false;
  }
  file_ = _fdopen(fd, "wb");
  if (!file_) {
    error = path + ": " + std::strerror(errno);
    _close(fd);
    return false;
  }
  return true;
}

bool Output::Commit(std::string& error) {
  if (!file_) return false;
  // A reason left by the writes themselves is kept; otherwise only what
  // follows may give one.
  if (!std::ferror(file_)) errno = 0;
  auto why = [] { return errno ? std::string(": ") + std::strerror(errno) : std::string(); };
  if (toStdout_) {
    const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok) error = "standard output: write error" + why();
    return ok;
  }
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  if (ok && !temporary_.empty() && timesGiven_) {
    // As gzip: the data matter more than the times.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
    const FILETIME access = FileTimeOf(times_[0]), modification = FileTimeOf(times_[1]);
    (void)SetFileTime(h, nullptr, &access, &modification);
  }
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    error = path_ + ": write error" + why();
    return false;
  }
  if (temporary_.empty()) return true;
  // The permission bits asked for, those of the file it replaces, or those
  // of a new file; the owner stays the user's.
  const unsigned mode = modeGiven_ || replacing_ ? mode_ : platform::NewFileMode();
  int code = 0;
  if (!platform::ReplaceWith(temporary_, path_, mode, false, code)) {
    error = path_ + ": " + platform::ErrorText(code);
    return false;
  }
  temporary_.clear();
  if (slot_ >= 0) slotUsed[slot_].store(false);
  slot_ = -1;
  return true;
}

}  // namespace quarn::cli
