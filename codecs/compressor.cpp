/*
 * Turns bytes written by a caller into stored or deflated output on a stream, counting the bytes
 * on both sides. A run is Begin, then writes and flushes, then End; begun guards that order, and
 * after End the same object can begin again. The deflate side gathers zlib's output in one buffer,
 * passes it on when it is full, flushed or finished, and keeps it for a later call if the stream
 * refuses it. Failures, exceptions from the stream included, come back as false.
 */
#include "codecs/compressor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace Quarn {
namespace {

// zlib counts in 32 bits; larger inputs are handed over in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;

}  // namespace

Compressor::~Compressor() = default;

// Gives nullptr both for a method outside the switch and when construction throws.
std::unique_ptr<Compressor> Compressor::Create(Compression method) {
  try {
    switch (method) {
      case None:
        return std::make_unique<CompressorNone>();
      case Deflate:
        return std::make_unique<CompressorDeflate>();
    }
  } catch (...) {
  }
  return nullptr;
}

// ---- CompressorBase ----

void CompressorBase::Start(KivUtils::Stream&& s) noexcept {
  stream = std::move(s);
  written = 0;
  consumed = 0;
  begun = true;
}

bool CompressorBase::Begin(KivUtils::Stream s, KivUtils::Any) {
  if (begun) return false;
  Start(std::move(s));
  return true;
}

bool CompressorBase::Flush() { return true; }

bool CompressorBase::End() {
  if (!begun) return false;
  stream.Release();
  begun = false;
  return true;
}

// Counts survive End, since only Start clears them. While deflating, written leaves out bytes
// still waiting in the buffer.
bool CompressorBase::GetStatistics(uint64_t& w, uint64_t& c) {
  w = written;
  c = consumed;
  return true;
}

// ---- CompressorNone ----

bool CompressorNone::Write(const void* data, size_t count) {
  if (!begun) return false;
  try {
    if (!stream.Write(data, count)) return false;
  } catch (...) {
    return false;
  }
  written += count;
  consumed += count;
  return true;
}

// ---- CompressorDeflate ----

CompressorDeflate::CompressorDeflate() noexcept { std::memset(&zs, 0, sizeof zs); }

// End has already freed the zlib state and cleared begun, so only an unfinished run is freed here,
// and its remaining output is lost.
CompressorDeflate::~CompressorDeflate() {
  if (begun) deflateEnd(&zs);
}

bool CompressorDeflate::Begin(KivUtils::Stream s, KivUtils::Any params) {
  if (begun) return false;
  DeflateParams p;
  if (const DeflateParams* given = params.Get<DeflateParams>()) p = *given;
  // -INT_MIN does not exist; no window size is that large anyway.
  if (p.raw && p.windowBits == INT_MIN) {
    stream.Release();
    return false;
  }
  try {
    outBuffer.resize(kBufferSize);
  } catch (...) {
    stream.Release();
    return false;
  }
  std::memset(&zs, 0, sizeof zs);
  // Negative window bits ask zlib for raw deflate without header or trailer: 15 becomes -15.
  if (deflateInit2_(&zs, p.level, Z_DEFLATED, p.raw ? -p.windowBits : p.windowBits, p.memLevel,
                    Z_DEFAULT_STRATEGY, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
    // Idle, with no stream attached and the counts of the last run kept.
    stream.Release();
    return false;
  }
  zs.next_out = outBuffer.data();
  zs.avail_out = static_cast<uInt>(kBufferSize);
  pending = 0;
  inputLeft = 0;
  Start(std::move(s));
  return true;
}

// On failure pending and next_out stay as they were, so a later call offers the same bytes again.
bool CompressorDeflate::WritePending() {
  if (pending && !stream.Write(outBuffer.data(), static_cast<size_t>(pending))) return false;
  written += pending;
  pending = 0;
  zs.next_out = outBuffer.data();
  zs.avail_out = static_cast<uInt>(kBufferSize);
  return true;
}

void CompressorDeflate::DropInput() noexcept {
  // Process counts the whole input up front; this takes back what zlib has not read. If 3 GiB
  // fails with 200 bytes of the first piece unread, 2 GiB + 200 is subtracted. It must precede the
  // zeroing below.
  consumed -= zs.avail_in + inputLeft;
  zs.next_in = nullptr;
  zs.avail_in = 0;
  inputLeft = 0;
}

bool CompressorDeflate::Process(const void* data, size_t count, int flush) {
  if (!begun) return false;
  if (!data && count) return false;
  try {
    // A buffer that a failed write left full goes out first: without room
    // zlib can do nothing, and the caller's input would be refused.
    if (zs.avail_out == 0 && !WritePending()) return false;

    consumed += count;
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.avail_in = 0;
    inputLeft = count;
    for (;;) {
      if (zs.avail_in == 0 && inputLeft) {
        const size_t piece = std::min(inputLeft, kMaxPiece);
        zs.avail_in = static_cast<uInt>(piece);
        inputLeft -= piece;
      }
      const uInt room = zs.avail_out;
      const int rc = deflate(&zs, flush);
      // With room 500 and 120 left afterwards, 380 bytes are added.
      pending += room - zs.avail_out;
      if (rc != Z_OK) {
        DropInput();
        return false;
      }
      const bool full = zs.avail_out == 0;
      if (full || flush != Z_NO_FLUSH) {
        if (!WritePending()) {
          DropInput();
          return false;
        }
        // A full buffer may mean zlib holds more output, so it is called again even with all input
        // read.
        if (full) continue;
      }
      if (zs.avail_in == 0 && inputLeft == 0) break;
    }
    zs.next_in = nullptr;
    return true;
  } catch (...) {
    DropInput();
    return false;
  }
}

bool CompressorDeflate::Write(const void* data, size_t count) { return Process(data, count, Z_NO_FLUSH); }

bool CompressorDeflate::Flush() { return Process(nullptr, 0, Z_FULL_FLUSH); }

bool CompressorDeflate::End() {
  if (!begun) return false;
  bool ok = true;
  try {
    int rc = Z_OK;
    do {
      if (zs.avail_out == 0 && !WritePending()) {
        ok = false;
        break;
      }
      const uInt room = zs.avail_out;
      rc = deflate(&zs, Z_FINISH);
      pending += room - zs.avail_out;
    } while (rc == Z_OK);
    ok = ok && rc == Z_STREAM_END && WritePending();
  } catch (...) {
    ok = false;
  }
  deflateEnd(&zs);
  begun = false;
  // The stream stays shared until the compressor is destroyed or begun again.
  return ok;
}

}  // namespace Quarn
