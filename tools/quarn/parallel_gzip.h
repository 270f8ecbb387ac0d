// Deflate on several threads for quarn gzip -p: the input is cut into
// blocks of kParallelBlock bytes, each block is raw-deflated by zlib on its
// own (primed with the 32 KiB of input before it, so that matches reach back
// across the cut) and ended with a sync flush, the last one with the final
// block; the pieces, written in order, make one raw deflate stream. The
// block boundaries depend on the input alone, so the stream is the same
// bytes whatever the number of threads (one included); it is not the stream
// a single deflate of the whole input makes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quarn::cli {

// Reads up to count bytes from fd, fewer only at the end of the data
// (interrupted reads are resumed); -1 on error, errno set.
int64_t ReadFull(int fd, uint8_t* p, size_t count);

// The size of the blocks the input is cut into.
constexpr size_t kParallelBlock = 128 * 1024;

// The number of cores this process may run on (its affinity mask), at
// least 1: the default thread count of the tool's thread options. On
// Windows the processors of the process's affinity mask, or of all
// processor groups when there are several.
unsigned UsableCores();

struct ParallelDeflateResult {
  uint32_t crc = 0;       // CRC-32 of the input (as a gzip trailer holds it)
  uint64_t consumed = 0;  // bytes read
  uint64_t written = 0;   // deflate bytes handed to write
  std::string error;      // after a failure: why ("read error: ...", "write error: ...", "interrupted")
};

// Deflates everything fd delivers, at level (1..9), on threads compressing
// threads (at least 1; the calling thread reads and writes), and hands the
// stream to write in order. write runs on the calling thread and returns
// false on failure, leaving errno set when the system gave a reason.
// progress (may be empty) is called on the calling thread with the bytes
// read so far. A read or write failure, a failure on a thread, or
// interrupt (may be null) turning true stops every thread before the call
// returns false with r.error set; at most a few blocks per thread are in
// memory at a time. No exception leaves the call or a thread.
bool ParallelDeflate(int fd, int level, unsigned threads, const std::function<bool(const uint8_t*, size_t)>& write,
                     const std::function<void(uint64_t)>& progress, const std::atomic<bool>* interrupt,
                     ParallelDeflateResult& r);

}  // namespace quarn::cli
