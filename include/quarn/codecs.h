// Stream codecs: compressors that store or deflate the bytes written to them
// into a host stream, and decompressors that read them back.
//
//   auto c = Quarn::Compressor::Create(Quarn::Deflate);
//   c->Begin(stream, Quarn::DeflateParams{});   // or KivUtils::Any() for the defaults
//   c->Write(data, size);  ...  c->End();
//
//   auto d = Quarn::Decompressor::Create(Quarn::Deflate);
//   d->Begin(stream, KivUtils::Any());
//   while (d->Read(buf, sizeof buf, got) && got) ...;
//   d->End();
//
// Every operation reports failure by its result; nothing is thrown across
// this interface. A codec is used by one thread at a time.
#pragma once

#include <quarn/export.h>

#include <kiv/any.h>
#include <kiv/stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Quarn {

// The compression method of a codec. Unscoped, so that both Quarn::Deflate
// and Quarn::Compression::Deflate name it.
enum Compression : int32_t {
  None = 0,     // store: the bytes pass through unchanged
  Deflate = 1,  // deflate through zlib
};

// Deflate parameters. They reach Begin inside a KivUtils::Any and count only
// when the Any holds exactly a DeflateParams (type identity, not
// convertibility): an empty Any, or one holding any other type, means "no
// parameters", which is the same as a default-constructed DeflateParams.
struct DeflateParams {
  int32_t level = -1;       // -1 zlib's default level, 0 (store) to 9 (smallest)
  int32_t memLevel = 8;     // zlib memory level, 1 to 9 (compression only)
  int32_t windowBits = 15;  // zlib's window exponent and wrapper: 8..15 zlib wrapper,
                            // +16 gzip wrapper; for decompression also 0 (size from
                            // the header) and +32 (zlib or gzip, detected)
  bool raw = false;         // windowBits is negated: raw deflate, no wrapper, no check value
};

// A stream compressor. Idle after Create and after End; begun after a
// successful Begin. Calls in the wrong state fail and change nothing.
class QUARN_API Compressor {
 public:
  Compressor() = default;
  Compressor(const Compressor&) = default;             // copies nothing: there is no data here
  Compressor& operator=(const Compressor&) = default;  // likewise
  virtual ~Compressor();

  // Starts compressing into stream, which the compressor shares until it is
  // ended (store), or until it is destroyed or begun again (deflate). Fails
  // when the compressor is already begun (the running compression goes on
  // untouched) or when zlib refuses the parameters (for example raw with
  // windowBits above 15); it then stays idle. Resets both statistics.
  virtual bool Begin(KivUtils::Stream stream, KivUtils::Any params) = 0;

  // Compresses count bytes. Store: writes them through, or fails with the
  // statistics unchanged. Deflate: output reaches the stream in 64 KiB blocks,
  // so the written count lags behind until a Flush or End. A failed stream
  // write keeps the unwritten output for the next write of the buffer; the
  // input that zlib had not taken by then is dropped (it is not counted as
  // consumed), so that End still produces a valid stream of what was taken.
  // A zero-byte Write that can make no progress (deflate, after earlier input
  // or a flush) returns false; the compressor stays usable.
  virtual bool Write(const void* data, size_t count) = 0;

  // Store: nothing to do, true in any state. Deflate: a full flush (byte
  // aligned, compression state reset) and all output written to the stream;
  // false when idle, when the stream write fails, or when nothing was written
  // since the last flush (no progress possible).
  virtual bool Flush() = 0;

  // Finishes the data (deflate: the final block and the wrapper's trailer)
  // and returns to idle, whatever the result.
  virtual bool End() = 0;

  // written: compressed bytes handed to the stream; consumed: uncompressed
  // bytes accepted, both since the last successful Begin. Valid in any state,
  // also after End. Always true.
  virtual bool GetStatistics(uint64_t& written, uint64_t& consumed) = 0;

  // A new idle compressor for the method, or an empty pointer for a value
  // that names no method (or when memory runs out).
  static std::unique_ptr<Compressor> Create(Compression method);
};

// A stream decompressor. Idle after Create and after End; begun after Begin.
class QUARN_API Decompressor {
 public:
  Decompressor() = default;
  Decompressor(const Decompressor&) = default;             // copies nothing
  Decompressor& operator=(const Decompressor&) = default;  // likewise
  virtual ~Decompressor();

  // Begin(stream, params) is Begin(stream, no limit, no limit, params).
  virtual bool Begin(KivUtils::Stream stream, KivUtils::Any params) = 0;

  // Starts reading from stream, taking at most compressedSize bytes from it
  // and delivering at most uncompressedSize bytes (~0 for no limit), so that
  // one member of a larger stream can be read. The deflate decompressor uses
  // windowBits and raw of the parameters (zlib wrapper without them). Fails
  // when already begun (reading goes on where it was). When zlib refuses the
  // parameters, Begin fails yet the decompressor stays begun: Read fails and
  // End returns it to idle.
  virtual bool Begin(KivUtils::Stream stream, uint64_t compressedSize, uint64_t uncompressedSize,
                     KivUtils::Any params) = 0;

  // Reads up to wanted bytes into buffer; delivered receives how many came.
  // A true result with fewer bytes than wanted means the data (or the
  // uncompressed budget) is exhausted; later calls give true with 0 bytes.
  // False for corrupt data (and for every later Read until End), for a failed
  // stream read, for data that ends before the end of the deflate stream
  // (truncated, or cut by the compressed budget) and for data that needs a
  // preset dictionary. The bytes produced before a failure are in the buffer
  // and counted in delivered. The deflate decompressor reads its input in
  // 64 KiB pieces and so may take up to 64 KiB past the end of the deflate
  // data from the stream (never more than the compressed budget allows).
  virtual bool Read(void* buffer, size_t wanted, size_t& delivered) = 0;

  // Returns to idle and lets the stream go; false when idle.
  virtual bool End() = 0;

  // Uncompressed bytes delivered since the last Begin; valid in any state.
  virtual uint64_t GetTotalRead() = 0;

  // Reads and discards count bytes; false when they are not all there (the
  // bytes before the end are consumed) or when Read fails. True at once for 0.
  virtual bool Skip(uint64_t count) = 0;

  // A new idle decompressor for the method, or an empty pointer for a value
  // that names no method (or when memory runs out).
  static std::unique_ptr<Decompressor> Create(Compression method);
};

}  // namespace Quarn
