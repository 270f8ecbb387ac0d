// How many threads a count of 0 asks for, for the work spread over threads.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

#include <thread>

namespace zipthreads {

// The cores this process may run on (its affinity mask), else the cores the
// system has; at least 1. On Windows the affinity mask covers the process's
// processor group; a process whose mask spans every processor of its group
// (the usual case) may run on every active processor of the system, which
// GetActiveProcessorCount counts over all groups.
inline unsigned UsableCores() {
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (DWORD_PTR m = process; m; m &= m - 1) ++n;
    if (process == system) {
      const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
      if (all > n) n = static_cast<unsigned>(all);
    }
    if (n > 0) return n;
  }
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace zipthreads
