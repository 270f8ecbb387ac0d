// How many threads a count of 0 asks for, for the work spread over threads.
#pragma once

#include <sched.h>

#include <thread>

namespace zipthreads {

// The cores this process may run on (its affinity mask), else the cores the
// system has; at least 1.
inline unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace zipthreads
