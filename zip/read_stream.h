// ZipReadStream: the host stream over one entry's contents.
//
// Three ways of reading:
//  - direct: a stored entry, straight from the archive into the caller's
//    buffer, bounded by the uncompressed size and never read past its
//    stored (compressed-size) bytes;
//  - raw: any entry's stored bytes unchanged, bounded by the compressed size
//    (used to copy entries between archives without recompressing);
//  - inflating: a deflated entry, through a 64 KiB input buffer, bounded by
//    both sizes: no more than the compressed size is read from the archive
//    and no more than the uncompressed size is delivered.
//
// Seek only moves the logical position; the next Read settles it. Moving
// forward in an inflating stream decodes and drops the bytes in between,
// moving backward decodes again from the entry's start.
//
// A read that cannot deliver what the record promises fails with
// STG_E_READFAULT: damaged deflate data, compressed data that runs out, a
// deflate stream that ends before the uncompressed size, stored data that
// the archive does not hold in full or that is shorter than the
// uncompressed size says. The CRC-32 is not checked.
//
// The stream reads through its own clone of the segment's stream and holds a
// reference to the archive, which therefore stays alive (and unsaved) while
// the stream exists.
#pragma once

#include "zip/model.h"

#include <kiv/stream.h>

#include <zlib.h>

#include <vector>

class ZipReadStream final : public KivUtils::StreamBase {
 public:
  // Opens the entry that record describes in segment: reads its local header
  // and sets up inflating. randomAccess wraps a deflated entry (not in raw
  // mode) in the host's random-access stream. Empty when the record is
  // deleted or being written, the local header is unreadable or wrong, or
  // inflating cannot start. dataOffset (if given) receives where the
  // entry's data begins in the segment's file, after its local header.
  // source (if given) is a clone of the segment's stream that the entry
  // reads through a clone of, in place of the segment's own: a thread that
  // owns it opens entries without touching what other threads share.
  static KivUtils::Stream OpenEntryStream(FileSegment& segment, const FileInfoPtr& record, ZipFileRef archive,
                                          bool raw, bool randomAccess, uint64_t* dataOffset = nullptr,
                                          KivUtils::Stream* source = nullptr);

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

 private:
  ZipReadStream(ZipFileRef archive, FileSegment* segment, KivUtils::Stream source, const FileInfo& record,
                bool raw);
  ~ZipReadStream() override;

  uint64_t EntrySize() const noexcept { return raw_ ? record_.compressedSize : record_.uncompressedSize; }
  HRESULT ReadDirect(uint8_t* out, ULONG cb, ULONG& delivered);
  HRESULT ReadInflating(uint8_t* out, ULONG cb, ULONG& delivered);
  // Decodes up to count bytes into target (fewer only at the entry's end).
  HRESULT DecodeStep(uint8_t* target, size_t count, size_t& delivered);
  // Moves the source to byte `offset` of the entry's data.
  HRESULT PlaceSource(uint64_t offset);

  ZipFileRef archive_;
  [[maybe_unused]] FileSegment* segment_;  // the segment the entry lives in
  KivUtils::Stream source_;
  FileInfo record_;
  bool raw_;
  bool inflaterReady_ = false;
  uint64_t dataOffset_ = 0;  // in the source: the first byte of the entry's data
  uint64_t consumed_ = 0;    // stored bytes taken from the source
  uint64_t position_ = 0;    // logical position (decoded bytes, or stored bytes in raw mode)
  uint64_t decoded_ = 0;     // bytes inflated since the last (re)start
  uint64_t sourceAt_ = 0;    // where the source stands (relative to dataOffset_)
  bool sourceKnown_ = false;
  bool streamEnded_ = false;  // the deflate stream's end was seen
  z_stream inflater_{};
  std::vector<uint8_t> input_;
  size_t bufferIndex_ = 0;
  size_t bufferFill_ = 0;
};
