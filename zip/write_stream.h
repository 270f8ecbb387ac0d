// ZipWriteStream: the host stream through which one new entry is written.
//
// Two ways of writing:
//  - deflating (method 8, not raw): the caller's bytes are compressed into a
//    64 KiB output buffer that goes to the archive whenever it fills; the
//    data is always appended, whatever the logical position says;
//  - direct (stored entries, and raw mode for any method): the bytes go
//    straight to the archive at the logical position. Raw mode takes them as
//    the entry's finished stored data (copying entries without recompressing);
//    the record it was made from says what they are.
//
// The CRC-32 of deflated and stored entries is kept as the data goes by, in
// the order the bytes arrive. A stored entry written with randomAccess may be
// overwritten and written with gaps: it keeps a CRC-32 for every 4 KiB page
// that was written from its start in order (and a copy of the first ten
// pages), and settles the entry's CRC-32 from those, reading back only pages
// beyond the tenth that were written out of order.
//
// The entry is finished when the stream is released (or when Finish is
// called first): the deflater is flushed, sizes and CRC-32 are settled, a
// data descriptor follows the data when a size reaches 4 GiB, and the local
// header is rewritten in place with the final values. An entry that cannot be
// finished soundly (its data or its header could not be written completely)
// is dropped from the archive again, and the entries it replaced come back.
#pragma once

#include "zip/model.h"

#include <kiv/stream.h>

#include <memory>
#include <vector>

class ZipWriteStream final : public KivUtils::StreamBase {
 public:
  // Writes the local header of a copy of record at the segment's dataEnd and
  // returns the stream that takes the entry's data; the copy joins the
  // segment's entries at once, marked beingWritten. Empty when the segment
  // is read-only, the header cannot be written, or the deflater cannot be set
  // up; nothing is added then.
  // joinHeader (raw, not randomAccess): the header waits for the first data
  // and goes out with it in one write, and is not written again when the
  // final values leave it as it was.
  static KivUtils::Stream CreateEntryStream(FileSegment& segment, FileInfo record,
                                            ZipFileRef archive, bool raw, bool randomAccess,
                                            int level = -1, bool joinHeader = false);

  // The write stream behind a handle that CreateEntryStream returned.
  static ZipWriteStream* Of(const KivUtils::Stream& stream) noexcept {
    return static_cast<ZipWriteStream*>(stream.Get());
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

  // Finishes the entry now, as releasing the stream would, and says whether
  // the archive holds it soundly. The library's own adding and copying
  // operations call it, so that an entry that could not be finished is their
  // failure. Later calls give the same answer; writing afterwards fails.
  bool Finish() noexcept;

  // The entry's name.
  const KivStringT<wchar_t>& Name() const noexcept { return target_->name; }

  // Notes a record that creating this entry marked deleted (an older entry of
  // the same name): it comes back if this entry is dropped.
  void NoteReplaced(FileInfoPtr record);

  // A raw stream whose record did not know its values: the data written is
  // the entry's whole compressed data, and crc and uncompressedSize are the
  // CRC-32 and size of what it decodes to. Finishing then takes the
  // compressed size from the bytes written and adds a data descriptor past
  // 4 GiB, as for data deflated here (whose header also went out without
  // sizes, so the two give the same bytes).
  void SetRawTotals(uint32_t crc, uint64_t uncompressedSize) noexcept {
    rawTotals_ = true;
    crc_ = crc;
    rawUncompressed_ = uncompressedSize;
  }
  // The entry will not be sound: finishing drops it (and brings back what it
  // replaced), and Finish reports false.
  void Abandon() noexcept { failed_ = true; }

 private:
  struct Page {
    uint32_t crc = 0;
    uint32_t length = 0;        // bytes received in order from the page's start; kOutOfOrder after
                                // any other write into it
    std::vector<uint8_t> copy;  // pages 0..9 only: everything written into the page
  };

  ZipWriteStream(ZipFileRef archive, FileSegment* segment, KivUtils::Stream source,
                 FileInfoPtr target, bool raw, bool randomAccess);
  ~ZipWriteStream() override;

  HRESULT WriteDeflating(const uint8_t* data, ULONG cb, ULONG* pcbWritten);
  HRESULT WriteDirect(const uint8_t* data, ULONG cb, ULONG* pcbWritten);
  // The deflater's output area, after room for the header.
  uint8_t* OutputData() noexcept { return output_.get() + kDeflateHeaderRoom; }
  // Writes the first pending bytes of the output area, after the header
  // when it has not been written yet.
  bool WritePending(size_t pending);
  // Writes what the output buffer holds.
  bool FlushOutput();
  // Z_FINISH until the deflate stream has ended; the last output stays in
  // the buffer.
  bool FinishDeflating();
  void RecordPages(uint64_t start, const uint8_t* data, size_t n);
  // The stored entry's CRC-32 from the page records; false when a page must
  // be read back and cannot be.
  bool SettlePageCrc(uint32_t& crc);
  // Finishing; reported tells whether the caller hears of a failure.
  bool FinishEntry(bool reported) noexcept;
  void Drop(bool reported);
  void ReturnDeflater() noexcept;

  ZipFileRef archive_;
  FileSegment* segment_;
  KivUtils::Stream source_;  // clone of the segment's stream
  FileInfoPtr target_;       // the archive's record of this entry; takes the final values
                             // when the entry is finished
  uint32_t crc_ = 0;         // of the data written so far (in order)
  bool raw_;
  bool randomAccess_;
  bool installed_ = false;  // the entry was added to the segment
  bool finished_ = false;
  bool sound_ = false;       // the answer of finishing
  bool failed_ = false;      // data given to the stream did not reach the archive
  bool sourceKnown_ = true;  // sourceOffset_ says where the source stands
  bool rawTotals_ = false;   // SetRawTotals was called
  bool headerSent_ = false;  // a joined header went out with the first data, as sentFixed_
  uint8_t sentFixed_[30] = {};
  uint64_t rawUncompressed_ = 0;
  int level_ = 6;
  uint64_t dataOffset_ = 0;
  uint64_t sourceOffset_ = 0;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
  std::vector<Page> pages_;
  z_stream_s* deflater_ = nullptr;
  std::unique_ptr<uint8_t[]> output_;  // kDeflateHeaderRoom, then kDeflateBufferSize
  std::vector<uint8_t> header_;        // the local header, until it is written
  uint16_t headerLengths_[2] = {};     // its name and extra lengths
  std::vector<FileInfoPtr> replaced_;
};

// Makes a new entry in the archive from record: refused in a ReadOnly
// archive and while an entry of that name is being written; starts a new
// write segment when there is none, when the current one has an entry being
// written, or when it holds an entry the new one replaces. Once the entry's
// stream exists, the older entries it replaces in the source segments are
// marked deleted: those of its name, and for a name ending in '/' every
// entry below it, unless raw (a raw copy of a folder entry replaces only
// the records of its own name). A deflated entry is compressed at level
// (1..9), or at the level its flags name when level is -1.
KivUtils::Stream CreateEntryInArchive(ZipFileImpl& archive, FileInfo record, bool raw,
                                      bool randomAccess, int level = -1, bool joinHeader = false);

// The record ZipFile::CreateEntry makes for name and fields (times of 0
// filled in from the clock); false for what CreateEntry refuses: a null or
// empty name, a level outside 0..9, a mode whose file type does not fit the
// name (a name ending in '/' must be a folder, any other a regular file).
bool MakeNewEntryRecord(const wchar_t* name, const ZipNewEntry& fields, FileInfo& record);
