// The decompressor family behind Quarn::Decompressor: the common state, the
// store decompressor and the deflate decompressor.
#pragma once

#include <quarn/codecs.h>

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace Quarn {

// State shared by both decompressors: the stream, the budgets and the count
// of bytes delivered.
class DecompressorBase : public Decompressor {
 public:
  bool Begin(KivUtils::Stream stream, KivUtils::Any params) override;
  bool Begin(KivUtils::Stream stream, uint64_t compressedSize, uint64_t uncompressedSize,
             KivUtils::Any params) override;
  bool End() override;
  uint64_t GetTotalRead() override;

 protected:
  // Skip through Read, in 1 KiB pieces.
  bool SkipByReading(uint64_t count);

  KivUtils::Stream stream;        // shares the caller's stream
  uint64_t totalRead = 0;         // uncompressed bytes delivered since Begin
  uint64_t compressedLeft = 0;    // bytes that may still be taken from the stream
  uint64_t uncompressedLeft = 0;  // bytes that may still be delivered
  bool begun = false;
};

// Store: the stream's bytes are delivered unchanged, up to the uncompressed
// budget.
class DecompressorNone final : public DecompressorBase {
 public:
  using DecompressorBase::Begin;
  bool Begin(KivUtils::Stream stream, uint64_t compressedSize, uint64_t uncompressedSize,
             KivUtils::Any params) override;
  bool Read(void* buffer, size_t wanted, size_t& delivered) override;
  bool Skip(uint64_t count) override;
};

// Inflate through zlib. The stream is read in 64 KiB pieces into inBuffer
// (never more than compressedLeft allows); zlib writes straight into the
// caller's buffer.
class DecompressorDeflate final : public DecompressorBase {
 public:
  static constexpr size_t kBufferSize = 65536;

  DecompressorDeflate() noexcept;
  ~DecompressorDeflate() override;
  DecompressorDeflate(const DecompressorDeflate&) = delete;
  DecompressorDeflate& operator=(const DecompressorDeflate&) = delete;

  using DecompressorBase::Begin;
  bool Begin(KivUtils::Stream stream, uint64_t compressedSize, uint64_t uncompressedSize,
             KivUtils::Any params) override;
  bool Read(void* buffer, size_t wanted, size_t& delivered) override;
  bool End() override;
  bool Skip(uint64_t count) override;

 private:
  z_stream zs;
  std::vector<uint8_t> inBuffer;
  uint64_t inPos = 0;   // next byte of inBuffer zlib has not consumed
  uint64_t inFill = 0;  // valid bytes in inBuffer
  bool ready = false;     // inflateInit2_ succeeded in this run
  bool finished = false;  // the end of the deflate data was met
  bool corrupt = false;   // zlib found the data corrupt; every Read fails until End
};

}  // namespace Quarn
