// The CMP_ engine: zlib-wrapped deflate driven through the caller's callbacks.
//
// An engine is in one of three states:
//
//   idle --CMP_BeginCompress--> compressing --CMP_EndCompress--> idle
//   idle --CMP_BeginDecompress--> decompressing --CMP_EndDecompress--> idle
//
// While an operation runs, `strm` is an initialised zlib stream and `buffer`
// the 64 KiB staging area: compressed output collects there until it is full
// (compression) or compressed input is read into it (decompression). Both
// belong to the run: the begin functions make them, the end functions (or
// CMP_Destruct on a running engine) release them.
#include "deflate/callbacks.h"

#include <cstdlib>
#include <cstring>
#include <new>

using quarn::deflate::CallRead;
using quarn::deflate::CallWrite;
using quarn::deflate::kBufferSize;

struct CMP_Engine {
  z_stream strm;
  unsigned char* buffer;  // kBufferSize bytes while running, else null
  int32_t state;          // one of the State values
  void* userData;
  CMP_ReadProc readProc;
  CMP_WriteProc writeProc;
};

namespace {

enum State : int32_t { kIdle = 0, kCompressing = 1, kDecompressing = 2 };

void ResetOutput(CMP_Engine* e) {
  e->strm.next_out = e->buffer;
  e->strm.avail_out = kBufferSize;
}

// Ends a run: zlib's state and the buffer go, the engine is idle.
void Release(CMP_Engine* e) {
  if (e->state == kCompressing) deflateEnd(&e->strm);
  if (e->state == kDecompressing) inflateEnd(&e->strm);
  std::free(e->buffer);
  e->buffer = nullptr;
  e->state = kIdle;
}

// zlib must not keep a pointer to the caller's data once CMP_Compress
// returns: whatever it had not taken is dropped.
uint32_t FailCompress(CMP_Engine* e) {
  e->strm.next_in = nullptr;
  e->strm.avail_in = 0;
  return 0;
}

// Hands the full staging buffer to the write callback; its answer, 0 when
// it refused (then the buffer stays full).
uint32_t WriteFullBuffer(CMP_Engine* e) {
  bool threw = false;
  const uint32_t answer = CallWrite(e->writeProc, e->userData, e->buffer, kBufferSize, threw);
  if (answer != 0) ResetOutput(e);
  return answer;
}

}  // namespace

extern "C" {

CMP_Engine* CMP_Construct(CMP_ReadProc readProc, CMP_WriteProc writeProc, void* user) noexcept {
  auto* e = new (std::nothrow) CMP_Engine;
  if (!e) return nullptr;
  std::memset(&e->strm, 0, sizeof e->strm);
  e->buffer = nullptr;
  e->state = kIdle;
  e->userData = user;
  e->readProc = readProc;
  e->writeProc = writeProc;
  return e;
}

uint32_t CMP_BeginCompress(CMP_Engine* e, int32_t level) noexcept {
  if (!e || e->state != kIdle || !e->writeProc || level < 0 || level > 9) return 0;
  std::memset(&e->strm, 0, sizeof e->strm);
  if (deflateInit_(&e->strm, level, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return 0;
  e->buffer = static_cast<unsigned char*>(std::malloc(kBufferSize));
  if (!e->buffer) {
    deflateEnd(&e->strm);
    return 0;
  }
  ResetOutput(e);
  e->state = kCompressing;
  return 1;
}

uint32_t CMP_Compress(CMP_Engine* e, const void* data, uint32_t size) noexcept {
  if (!e || e->state != kCompressing) return 0;
  e->strm.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  e->strm.avail_in = size;
  if (deflate(&e->strm, Z_NO_FLUSH) < 0) return FailCompress(e);
  uint32_t result = 1;
  while (e->strm.avail_out == 0) {
    result = WriteFullBuffer(e);
    if (result == 0) return FailCompress(e);
    if (deflate(&e->strm, Z_NO_FLUSH) < 0) return FailCompress(e);
  }
  return result;
}

uint32_t CMP_EndCompress(CMP_Engine* e) noexcept {
  if (!e || e->state != kCompressing) return 0;
  uint32_t result = 1;
  // A block that the write callback refused during CMP_Compress is still in
  // the buffer, leaving zlib no room to finish into: offer it once more.
  if (e->strm.avail_out == 0 && WriteFullBuffer(e) == 0) {
    Release(e);
    return 0;
  }
  bool writeFailed = false;
  for (;;) {
    const int rc = deflate(&e->strm, Z_FINISH);
    if (rc < 0) return 0;  // still compressing, resources kept
    if (e->strm.avail_out == 0) {
      result = WriteFullBuffer(e);
      if (result == 0) {
        writeFailed = true;
        break;
      }
    }
    if (rc == Z_STREAM_END) break;
  }
  if (!writeFailed) {
    bool threw = false;
    result = CallWrite(e->writeProc, e->userData, e->buffer, kBufferSize - e->strm.avail_out, threw);
  }
  Release(e);
  return writeFailed ? 0 : result;
}

uint32_t CMP_BeginDecompress(CMP_Engine* e) noexcept {
  if (!e || e->state != kIdle || !e->readProc) return 0;
  std::memset(&e->strm, 0, sizeof e->strm);
  if (inflateInit_(&e->strm, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return 0;
  e->buffer = static_cast<unsigned char*>(std::malloc(kBufferSize));
  if (!e->buffer) {
    inflateEnd(&e->strm);
    return 0;
  }
  bool threw = false;
  e->strm.next_in = e->buffer;
  e->strm.avail_in = CallRead(e->readProc, e->userData, e->buffer, kBufferSize, threw);
  e->state = kDecompressing;
  return 1;
}

uint32_t CMP_Decompress(CMP_Engine* e, void* destination, uint32_t size) noexcept {
  if (!e || e->state != kDecompressing) return 0;
  e->strm.next_out = static_cast<Bytef*>(destination);
  e->strm.avail_out = size;
  int rc = Z_OK;
  for (;;) {
    if (e->strm.avail_in > 0) {
      rc = inflate(&e->strm, Z_SYNC_FLUSH);
      // Data that need a preset dictionary cannot be read: none is ever given.
      if (rc < 0 || rc == Z_NEED_DICT) return 0;
      if (e->strm.avail_out == 0) return size;
    }
    bool threw = false;
    const uint32_t got = CallRead(e->readProc, e->userData, e->buffer, kBufferSize, threw);
    e->strm.next_in = e->buffer;
    e->strm.avail_in = got;
    if (got == 0) return 0;
    if (rc == Z_STREAM_END) return size - e->strm.avail_out;
  }
}

uint32_t CMP_EndDecompress(CMP_Engine* e) noexcept {
  if (!e || e->state != kDecompressing) return 0;
  bool threw = false;
  while (CallRead(e->readProc, e->userData, e->buffer, kBufferSize, threw) != 0) {
  }
  Release(e);
  return 1;
}

void CMP_Destruct(CMP_Engine* e) noexcept {
  if (!e) return;
  Release(e);
  delete e;
}

void CMP_GetCompStats(CMP_Engine* e, CMP_CompStats* stats) noexcept {
  if (!e || !stats) return;
  stats->totalIn = static_cast<uint32_t>(e->strm.total_in);
  stats->totalOut = static_cast<uint32_t>(e->strm.total_out);
}

}  // extern "C"
