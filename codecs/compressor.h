// The compressor family behind Quarn::Compressor: the common state, the store
// compressor and the deflate compressor.
#pragma once

#include <quarn/codecs.h>

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace Quarn {

// State shared by both compressors. Begin takes the stream and resets the
// counts; End lets the stream go; Flush has nothing to do.
class CompressorBase : public Compressor {
 public:
  bool Begin(KivUtils::Stream stream, KivUtils::Any params) override;
  bool Flush() override;
  bool End() override;
  bool GetStatistics(uint64_t& written, uint64_t& consumed) override;

 protected:
  // Attaches the stream, zeroes the counts and marks the compressor begun.
  void Start(KivUtils::Stream&& s) noexcept;

  KivUtils::Stream stream;  // shares the caller's stream
  uint64_t written = 0;     // compressed bytes handed to the stream since Begin
  uint64_t consumed = 0;    // uncompressed bytes accepted since Begin
  bool begun = false;
};

// Store: every byte written goes to the stream unchanged.
class CompressorNone final : public CompressorBase {
 public:
  bool Write(const void* data, size_t count) override;
};

// Deflate through zlib, with the zlib wrapper, the gzip wrapper or none.
//
// zlib writes into outBuffer; the buffer goes to the stream when it is full,
// at a flush and at the end, so without a flush the stream receives whole
// 64 KiB blocks. `pending` counts the bytes at the front of outBuffer that are
// not in the stream yet: after a failed stream write they stay there and the
// next write of the buffer offers them again.
//
// zlib never keeps a pointer into the caller's data between calls: input it
// has not taken when a call ends early is dropped, and taken back out of
// `consumed`.
class CompressorDeflate final : public CompressorBase {
 public:
  static constexpr size_t kBufferSize = 65536;

  CompressorDeflate() noexcept;
  ~CompressorDeflate() override;
  CompressorDeflate(const CompressorDeflate&) = delete;
  CompressorDeflate& operator=(const CompressorDeflate&) = delete;

  bool Begin(KivUtils::Stream stream, KivUtils::Any params) override;
  bool Write(const void* data, size_t count) override;
  bool Flush() override;
  bool End() override;

  // Runs zlib over the input with the flush mode (Z_NO_FLUSH for Write,
  // Z_FULL_FLUSH for Flush) and writes the output that is due.
  virtual bool Process(const void* data, size_t count, int flush);

 private:
  // Writes the pending bytes; on success they count as written and zlib gets
  // the whole buffer again.
  bool WritePending();
  // Drops the input zlib has not taken (and its share of `consumed`).
  void DropInput() noexcept;

  z_stream zs;
  std::vector<uint8_t> outBuffer;
  uint64_t pending = 0;
  uint64_t inputLeft = 0;  // caller's bytes beyond those handed to zlib so far
};

}  // namespace Quarn
