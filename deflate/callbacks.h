// Calls into the caller's callbacks, shared by the engine and the callback
// streams. No exception may leave the library, so one thrown by a callback is
// caught here and reported through `threw`; the caller of the helper turns it
// into a failure of the operation.
#pragma once

#include <quarn/deflate.h>

#include <cstdint>

namespace quarn::deflate {

// Staging, input and output buffers of the engine and the callback streams.
constexpr uint32_t kBufferSize = 65536;

// The write callback's answer; 0 (a refusal) when it threw.
inline uint32_t CallWrite(CMP_WriteProc proc, void* user, const void* data, uint32_t size, bool& threw) noexcept {
  try {
    return proc(user, data, size);
  } catch (...) {
    threw = true;
    return 0;
  }
}

// The read callback's count, limited to the room it was given: zlib must never
// be pointed past the end of the buffer, whatever the callback claims. 0 (no
// input) when it threw.
inline uint32_t CallRead(CMP_ReadProc proc, void* user, void* buffer, uint32_t size, bool& threw) noexcept {
  try {
    const uint32_t n = proc(user, buffer, size);
    return n < size ? n : size;
  } catch (...) {
    threw = true;
    return 0;
  }
}

// The raw answer of a read callback that signals rather than counts.
inline int32_t CallReadSignal(CMP_ReadProc proc, void* user, void* buffer, uint32_t size, bool& threw) noexcept {
  try {
    return static_cast<int32_t>(proc(user, buffer, size));
  } catch (...) {
    threw = true;
    return 0;
  }
}

}  // namespace quarn::deflate
