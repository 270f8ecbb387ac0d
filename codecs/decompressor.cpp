#include "codecs/decompressor.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace Quarn {
namespace {

// zlib counts in 32 bits; larger reads are handed its output room in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;
constexpr uint64_t kNoLimit = ~uint64_t{0};

}  // namespace

Decompressor::~Decompressor() = default;

std::unique_ptr<Decompressor> Decompressor::Create(Compression method) {
  try {
    switch (method) {
      case None:
        return std::make_unique<DecompressorNone>();
      case Deflate:
        return std::make_unique<DecompressorDeflate>();
    }
  } catch (...) {
  }
  return nullptr;
}

// ---- DecompressorBase ----

bool DecompressorBase::Begin(KivUtils::Stream s, KivUtils::Any params) {
  return Begin(std::move(s), kNoLimit, kNoLimit, std::move(params));
}

bool DecompressorBase::Begin(KivUtils::Stream s, uint64_t compressedSize, uint64_t uncompressedSize,
                             KivUtils::Any) {
  if (begun) return false;
  stream = std::move(s);
  totalRead = 0;
  compressedLeft = compressedSize;
  uncompressedLeft = uncompressedSize;
  begun = true;
  return true;
}

bool DecompressorBase::End() {
  if (!begun) return false;
  stream.Release();
  begun = false;
  return true;
}

uint64_t DecompressorBase::GetTotalRead() { return totalRead; }

bool DecompressorBase::SkipByReading(uint64_t count) {
  uint8_t scratch[1024];
  while (count) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch));
    size_t got = 0;
    if (!Read(scratch, want, got) || got < want) return false;
    count -= got;
  }
  return true;
}

// ---- DecompressorNone ----

bool DecompressorNone::Begin(KivUtils::Stream s, uint64_t compressedSize, uint64_t uncompressedSize,
                             KivUtils::Any) {
  return DecompressorBase::Begin(std::move(s), compressedSize, uncompressedSize, KivUtils::Any());
}

bool DecompressorNone::Read(void* buffer, size_t wanted, size_t& delivered) {
  if (!begun) return false;
  const size_t room = static_cast<size_t>(std::min<uint64_t>(wanted, uncompressedLeft));
  size_t got = 0;
  bool ok;
  try {
    ok = stream.Read(buffer, room, got);
  } catch (...) {
    ok = false;
    got = 0;
  }
  // What did arrive before a failure is in the buffer and counted.
  delivered = got;
  uncompressedLeft -= got;
  compressedLeft -= std::min<uint64_t>(compressedLeft, got);
  totalRead += got;
  return ok;
}

bool DecompressorNone::Skip(uint64_t count) { return SkipByReading(count); }

// ---- DecompressorDeflate ----

DecompressorDeflate::DecompressorDeflate() noexcept { std::memset(&zs, 0, sizeof zs); }

DecompressorDeflate::~DecompressorDeflate() {
  if (ready) inflateEnd(&zs);
}

bool DecompressorDeflate::Begin(KivUtils::Stream s, uint64_t compressedSize, uint64_t uncompressedSize,
                                KivUtils::Any params) {
  if (begun) return false;
  DeflateParams p;
  if (const DeflateParams* given = params.Get<DeflateParams>()) p = *given;
  DecompressorBase::Begin(std::move(s), compressedSize, uncompressedSize, KivUtils::Any());
  inPos = 0;
  inFill = 0;
  finished = false;
  corrupt = false;
  // From here on a failure leaves the decompressor begun but not ready:
  // every Read fails, and End brings it back to idle.
  try {
    inBuffer.resize(kBufferSize);
  } catch (...) {
    return false;
  }
  if (p.raw && p.windowBits == INT_MIN) return false;  // no negation exists
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2_(&zs, p.raw ? -p.windowBits : p.windowBits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) !=
      Z_OK)
    return false;
  ready = true;
  return true;
}

bool DecompressorDeflate::Read(void* buffer, size_t wanted, size_t& delivered) {
  if (!begun) return false;
  delivered = 0;
  if (!ready) return false;
  const size_t room = static_cast<size_t>(std::min<uint64_t>(wanted, uncompressedLeft));
  if (room == 0) return true;
  if (corrupt || !buffer) return false;
  if (finished) return true;
  auto* out = static_cast<Bytef*>(buffer);
  try {
    for (;;) {
      if (inPos == inFill && compressedLeft) {
        inPos = 0;
        inFill = 0;
        size_t got = 0;
        const bool ok =
            stream.Read(inBuffer.data(), static_cast<size_t>(std::min<uint64_t>(kBufferSize, compressedLeft)), got);
        // Bytes that arrived before a failed read are taken from the stream:
        // keep them, so that a later Read goes on from the right place.
        compressedLeft -= got;
        inFill = got;
        if (!ok) return false;
      }
      const uInt inAvail = static_cast<uInt>(inFill - inPos);
      const uInt outAvail = static_cast<uInt>(std::min(room - delivered, kMaxPiece));
      zs.next_in = inBuffer.data() + inPos;
      zs.avail_in = inAvail;
      zs.next_out = out + delivered;
      zs.avail_out = outAvail;
      const int rc = inflate(&zs, Z_SYNC_FLUSH);
      zs.next_in = nullptr;
      zs.next_out = nullptr;
      const uInt took = inAvail - zs.avail_in;
      const uInt made = outAvail - zs.avail_out;
      if (rc < 0 && rc != Z_BUF_ERROR) {
        // Corrupt data (or zlib out of memory): nothing of this call counts,
        // and the run stays failed.
        corrupt = true;
        return false;
      }
      inPos += took;
      delivered += made;
      totalRead += made;
      uncompressedLeft -= made;
      if (rc == Z_STREAM_END) {
        finished = true;
        return true;
      }
      if (rc == Z_NEED_DICT) {
        // No dictionary is ever supplied, so this data cannot be read.
        corrupt = true;
        return false;
      }
      if (delivered == room) return true;
      // No progress: zlib needs input that is not there. The data ended (or
      // the compressed budget ran out) before the end of the deflate stream.
      if (took == 0 && made == 0) return false;
    }
  } catch (...) {
    zs.next_in = nullptr;
    zs.next_out = nullptr;
    return false;
  }
}

bool DecompressorDeflate::End() {
  if (!begun) return false;
  if (ready) inflateEnd(&zs);
  ready = false;
  return DecompressorBase::End();
}

bool DecompressorDeflate::Skip(uint64_t count) { return SkipByReading(count); }

}  // namespace Quarn
