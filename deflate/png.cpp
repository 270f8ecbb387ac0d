// One-shot callback zlib streams (named for PNG image data, whose pixels form
// one zlib stream): a whole compression or decompression per call, the
// uncompressed side moving in chunks through the caller's callbacks.
//
// Compressed output always leaves through one 64 KiB buffer: whenever a
// deflate call fills it, all 65536 bytes go to the write callback and the
// buffer is reused; at the end the rest (possibly 0 bytes) goes once more.
// The write callbacks' answers are ignored; a callback that throws fails the
// call.
#include "deflate/callbacks.h"

#include <cstdlib>
#include <cstring>

using quarn::deflate::CallRead;
using quarn::deflate::CallReadSignal;
using quarn::deflate::CallWrite;
using quarn::deflate::kBufferSize;

namespace {

// A deflate run feeding a write callback through the 64 KiB output buffer.
class Deflater {
 public:
  Deflater(CMP_WriteProc writeProc, void* user) : writeProc_(writeProc), user_(user) {
    std::memset(&strm_, 0, sizeof strm_);
  }
  ~Deflater() {
    if (initialised_) deflateEnd(&strm_);
    std::free(out_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Init(int level) {
    if (deflateInit_(&strm_, level, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
    initialised_ = true;
    out_ = static_cast<unsigned char*>(std::malloc(kBufferSize));
    if (!out_) return false;
    ResetOutput();
    return true;
  }

  // Compresses size bytes, emptying the buffer whenever it fills.
  bool Feed(const void* data, uint32_t size) {
    strm_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    strm_.avail_in = size;
    for (;;) {
      if (deflate(&strm_, Z_NO_FLUSH) < 0) return false;
      if (strm_.avail_out != 0) return true;
      if (!Write(kBufferSize)) return false;
    }
  }

  // Ends the stream and hands out the last, possibly empty, block.
  bool Finish() {
    for (;;) {
      const int rc = deflate(&strm_, Z_FINISH);
      if (rc < 0) return false;
      if (strm_.avail_out == 0 && !Write(kBufferSize)) return false;
      if (rc == Z_STREAM_END) break;
    }
    return Write(kBufferSize - strm_.avail_out);
  }

 private:
  void ResetOutput() {
    strm_.next_out = out_;
    strm_.avail_out = kBufferSize;
  }
  // The callback's answer does not matter; only an exception stops the run.
  bool Write(uint32_t count) {
    bool threw = false;
    CallWrite(writeProc_, user_, out_, count, threw);
    ResetOutput();
    return !threw;
  }

  z_stream strm_;
  bool initialised_ = false;
  unsigned char* out_ = nullptr;
  CMP_WriteProc writeProc_;
  void* user_;
};

bool ValidCompressArgs(CMP_WriteProc writeProc, int32_t level, int32_t size) {
  return writeProc && level >= 0 && level <= 9 && size > 0;
}

struct Buffer {
  explicit Buffer(size_t size) : data(static_cast<unsigned char*>(std::malloc(size))) {}
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* data;
};

}  // namespace

extern "C" {

int32_t HBZCompressBlockPNG(CMP_WriteProc writeProc, int32_t level, const void* data, int32_t size,
                            void* user) noexcept {
  if (!ValidCompressArgs(writeProc, level, size)) return 0;
  Deflater d(writeProc, user);
  if (!d.Init(level)) return 0;
  if (!d.Feed(data, static_cast<uint32_t>(size))) return 0;
  return d.Finish() ? 1 : 0;
}

int32_t HBZCompressPNG(CMP_ReadProc readProc, CMP_WriteProc writeProc, int32_t level, int32_t chunkSize,
                       void* user) noexcept {
  if (!readProc || !ValidCompressArgs(writeProc, level, chunkSize)) return 0;
  Deflater d(writeProc, user);
  if (!d.Init(level)) return 0;
  Buffer chunk(static_cast<size_t>(chunkSize));
  if (!chunk.data) return 0;
  const auto size = static_cast<uint32_t>(chunkSize);
  bool threw = false;
  for (int32_t signal = CallReadSignal(readProc, user, chunk.data, size, threw); signal != 0;
       signal = CallReadSignal(readProc, user, chunk.data, size, threw)) {
    if (!d.Feed(chunk.data, size)) return 0;
    if (signal < 0) break;
  }
  if (threw) return 0;
  return d.Finish() ? 1 : 0;
}

int32_t HBZDecompressPNG(CMP_ReadProc readProc, CMP_WriteProc writeProc, int32_t chunkSize, void* user) noexcept {
  if (!readProc || !writeProc || chunkSize <= 0) return 0;
  z_stream strm;
  std::memset(&strm, 0, sizeof strm);
  if (inflateInit_(&strm, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return 0;
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&strm};

  Buffer in(kBufferSize);
  if (!in.data) return 0;
  bool threw = false;
  strm.next_in = in.data;
  strm.avail_in = CallRead(readProc, user, in.data, kBufferSize, threw);
  Buffer out(static_cast<size_t>(chunkSize));
  if (!out.data || threw) return 0;

  const auto room = static_cast<uint32_t>(chunkSize);
  for (;;) {
    strm.next_out = out.data;
    strm.avail_out = room;
    int rc = Z_OK;
    if (strm.avail_in > 0) rc = inflate(&strm, Z_PARTIAL_FLUSH);
    // A stream that needs a preset dictionary cannot be read: none is given.
    if (rc < 0 || rc == Z_NEED_DICT) return 0;
    while (strm.avail_out != 0 && rc != Z_STREAM_END) {
      const uint32_t got = CallRead(readProc, user, in.data, kBufferSize, threw);
      if (got == 0) return 0;  // input ended inside the stream (or the source threw)
      strm.next_in = in.data;
      strm.avail_in = got;
      rc = inflate(&strm, Z_PARTIAL_FLUSH);
      if (rc < 0 || rc == Z_NEED_DICT) return 0;
    }
    CallWrite(writeProc, user, out.data, room - strm.avail_out, threw);
    if (threw) return 0;
    if (rc == Z_STREAM_END) return 1;
  }
}

}  // extern "C"
