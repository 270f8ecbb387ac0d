// The parts of the file-system layer that are the same on every system,
// written over the calls of fs_at_posix.cpp or fs_at_windows.cpp.
#include "zip/fs_at.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace zipfs {

namespace {
uint64_t ProcessId() noexcept {
#if defined(_WIN32)
  return ::GetCurrentProcessId();
#else
  return static_cast<uint64_t>(::getpid());
#endif
}
}  // namespace

Handle CreateSiblingAt(Handle parent, std::string& name, unsigned mode) noexcept {
  static std::atomic<uint64_t> counter{0};
  const uint64_t seed =
      ProcessId() << 32 ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const uint64_t n = seed + counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, ".quarn-%016llx.tmp", static_cast<unsigned long long>(n));
      name = buffer;
      const Handle h = CreateFileAt(parent, name, mode);
      if (Valid(h) || errno != EEXIST) return h;
    }
  } catch (...) {
    errno = ENOMEM;
  }
  return kNone;
}

}  // namespace zipfs
