// Opening and creating archives, and reading the central directory.
//
// The reader trusts nothing it reads: every record goes through ByteReader,
// and a count or size is checked against the bytes the stream really has
// before anything is reserved or read for it. So a corrupt or hostile archive
// costs at most what its own size backs.
#include "zip/format.h"
#include "zip/model.h"
#include "zip/name_case.h"

#include <kiv/encoding.h>
#include <kiv/systemio.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace zipformat;

namespace {

// Tail chunks of the end record search: an archive without a comment costs
// one read of 42 bytes; the six chunks cover a 65,535-byte comment.
constexpr size_t kSearchChunks[] = {42, 4096, 4096, 8192, 16384, 32768};
constexpr size_t kSearchWindow = 42 + 65536;

bool ReadAt(KivUtils::Stream& stream, uint64_t offset, void* buffer, size_t count) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  if (stream.Seek(static_cast<int64_t>(offset), STREAM_SEEK_SET) != offset) return false;
  return stream.Read(buffer, count);
}

// Bytes to wide text: UTF-8 when the entry says so, else the narrow code page.
KivStringT<wchar_t> DecodeText(const uint8_t* p, size_t n, bool utf8) {
  const KivStringViewT<char> bytes(reinterpret_cast<const char*>(p), n);
  if (utf8) return KivUtils::DataEncoding::Utf8Decode(bytes);
  return KivStringT<wchar_t>(KivPlatform::ToWide(bytes));
}

struct EndRecordFound {
  uint64_t position = 0;  // of the end record in the stream
  EndRecord record;
  KivStringT<wchar_t> comment;
  bool haveLocator = false;
  uint8_t locator[kZip64LocatorSize] = {};
};

// Searches the tail of the stream backwards for the end record nearest to
// its end that has room for its 22 bytes.
bool FindEndRecord(KivUtils::Stream& stream, uint64_t size, EndRecordFound& found) {
  const size_t window = size < kSearchWindow ? static_cast<size_t>(size) : kSearchWindow;
  std::vector<uint8_t> tail(window);  // tail[i] is stream byte size - window + i
  const uint64_t base = size - window;
  size_t have = 0;  // bytes at the end of tail that were read
  for (size_t chunk : kSearchChunks) {
    if (have == window) break;
    const size_t n = chunk < window - have ? chunk : window - have;
    const size_t start = window - have - n;
    if (!ReadAt(stream, base + start, tail.data() + start, n)) return false;
    // Positions that became available: those of the new chunk. A signature
    // that starts there may run into the bytes read before.
    const size_t previous = window - have;
    have += n;
    for (size_t i = previous; i-- > start;) {
      if (window - i < kEndRecordSize) continue;
      ByteReader r(tail.data() + i, window - i);
      if (r.U32() != kEndSignature) continue;
      found.position = base + i;
      ReadEndRecord(ByteReader(tail.data() + i, kEndRecordSize), found.record);
      const size_t after = window - i - kEndRecordSize;
      const size_t commentLength = found.record.commentLength < after ? found.record.commentLength : after;
      if (commentLength)
        found.comment = KivStringT<wchar_t>(
            KivPlatform::ToWide(KivStringViewT<char>(reinterpret_cast<const char*>(tail.data() + i + kEndRecordSize),
                                                     commentLength)));
      // The locator's 20 bytes come from the buffer only when all of them
      // were read; in front of tail[start] nothing was, so they are read from
      // the stream (where the end record is far enough into it).
      if (i - start >= kZip64LocatorSize) {
        std::copy(tail.data() + i - kZip64LocatorSize, tail.data() + i, found.locator);
        found.haveLocator = true;
      } else if (found.position >= kZip64LocatorSize) {
        found.haveLocator =
            ReadAt(stream, found.position - kZip64LocatorSize, found.locator, kZip64LocatorSize);
      }
      return true;
    }
  }
  return false;
}

enum class Zip64Result { None, Found, Refused };

// Reads the Zip64 end record the locator points at. A locator on another
// disk refuses the archive; a record that cannot be read, does not carry the
// signature or is too short for the fields its version has counts as no
// Zip64 record. A version-2 record that declares a compressed or encrypted
// directory refuses the archive.
Zip64Result ReadZip64(KivUtils::Stream& stream, uint64_t size, const Zip64Locator& locator, Zip64EndRecord& out) {
  if (locator.disk != 0) return Zip64Result::Refused;
  const uint64_t at = locator.endOffset;
  if (at > size || size - at < 12) return Zip64Result::None;
  uint8_t head[12];
  if (!ReadAt(stream, at, head, sizeof head)) return Zip64Result::None;
  ByteReader h(head, sizeof head);
  if (h.U32() != kZip64EndSignature) return Zip64Result::None;
  const uint64_t rest = h.U64();
  if (rest > size - at - 12) return Zip64Result::None;  // more than the stream holds
  // Only the fields up to the version-2 encryption id are examined.
  const size_t wanted = static_cast<size_t>(rest < kZip64EndV2Examined - 12 ? rest : kZip64EndV2Examined - 12);
  uint8_t record[kZip64EndV2Examined];
  std::copy(head, head + sizeof head, record);
  if (wanted && !stream.Read(record + sizeof head, wanted)) return Zip64Result::None;
  if (!ReadZip64EndRecord(ByteReader(record, sizeof head + wanted), out)) return Zip64Result::None;
  if ((out.versionNeeded & 0xFF) >= 62 && (out.directoryMethod != 0 || out.encryptionId != 0))
    return Zip64Result::Refused;
  return Zip64Result::Found;
}

}  // namespace

namespace {

// The directory is read in pieces of this size at most: a header with its
// name, extra field and comment takes at most 46 + 3 * 65,535 bytes, so a
// piece always holds at least one whole header.
constexpr size_t kDirectoryPiece = size_t{1} << 20;
constexpr size_t kLongestHeader = kCentralHeaderSize + 3 * size_t{kMax16};
static_assert(kDirectoryPiece >= kLongestHeader, "a piece must hold any header");

// Reads a directory of size bytes at offset through one buffer, refilled as
// its headers are taken: the buffer is never larger than a piece, than the
// directory, or than what the headers still expected could take.
class DirectoryReader {
 public:
  DirectoryReader(KivUtils::Stream& stream, uint64_t offset, uint64_t size) noexcept
      : stream_(stream), next_(offset), left_(size) {}

  // Makes the next n bytes of the directory available at Data(); false when
  // it holds fewer or they cannot be read. expected bounds the buffer: the
  // number of headers still to come, this one included.
  bool Ensure(size_t n, uint64_t expected) {
    if (end_ - begin_ >= n) return true;
    if (n - (end_ - begin_) > left_) return false;
    if (buffer_.empty()) {
      uint64_t room = left_ < kDirectoryPiece ? left_ : kDirectoryPiece;
      if (expected <= room / kLongestHeader) room = expected * kLongestHeader;
      buffer_.resize(static_cast<size_t>(room));
    }
    if (begin_ > 0) {
      std::copy(buffer_.data() + begin_, buffer_.data() + end_, buffer_.data());
      end_ -= begin_;
      begin_ = 0;
    }
    const size_t free = buffer_.size() - end_;
    const size_t count = static_cast<size_t>(left_ < free ? left_ : free);
    if (end_ + count < n) return false;
    if (!ReadAt(stream_, next_, buffer_.data() + end_, count)) return false;
    next_ += count;
    left_ -= count;
    end_ += count;
    return true;
  }
  const uint8_t* Data() const noexcept { return buffer_.data() + begin_; }
  void Consume(size_t n) noexcept { begin_ += n; }

 private:
  KivUtils::Stream& stream_;
  uint64_t next_;  // the stream offset of the bytes after the buffer's
  uint64_t left_;  // directory bytes not read yet
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;  // the bytes read and not consumed
};

// The records of an opened directory are made in blocks of this many (or
// fewer, the last one): one allocation and one set of counts for all of
// them, each record's FileInfoPtr sharing the block's; their small kept
// extra fields take memory of the block's arena.
constexpr size_t kRecordBlock = 256;
// What an entry costs is mostly its record: keep it from growing unnoticed
// (the size the zip README gives, on 64-bit Linux).
static_assert(sizeof(FileInfo) <= 120, "a record of an opened directory takes 120 bytes");

class RecordBlocks {
 public:
  explicit RecordBlocks(uint64_t total) noexcept : left_(total) {}
  FileInfoPtr Next() {
    if (used_ == size_) {
      size_ = static_cast<size_t>(left_ < kRecordBlock ? left_ : kRecordBlock);
      if (size_ == 0) size_ = 1;
      block_ = std::make_shared<Block>(size_);
      left_ -= left_ < size_ ? left_ : size_;
      used_ = 0;
    }
    return FileInfoPtr(block_, &block_->records[used_++]);
  }
  // The arena of the block of the last record Next gave, expecting the
  // records left in the block to take room too.
  PackedArena* Arena() noexcept {
    if (!block_) return nullptr;
    block_->arena.Expect(size_ - used_ + 1);
    return &block_->arena;
  }

 private:
  struct Block {
    explicit Block(size_t n) : records(new FileInfo[n]) {}
    PackedArena arena;  // goes after the records that borrow from it
    std::unique_ptr<FileInfo[]> records;
  };
  uint64_t left_;
  std::shared_ptr<Block> block_;
  size_t size_ = 0, used_ = 0;
};

}  // namespace

bool WalkCentralDirectory(KivUtils::Stream& stream, bool lowerCaseNames, bool inBlocks,
                          const std::function<bool(const CentralDirectoryPlace&)>& begin,
                          const std::function<bool(CentralRecord&)>& visit) {
  const uint64_t size = stream.Seek(0, STREAM_SEEK_END);
  if (size == KivUtils::Stream::npos || size < 4) return false;

  EndRecordFound end;
  if (!FindEndRecord(stream, size, end)) return false;

  Zip64EndRecord z64;
  bool haveZip64 = false;
  Zip64Locator locator;
  if (end.haveLocator && ReadZip64Locator(ByteReader(end.locator, kZip64LocatorSize), locator)) {
    const Zip64Result r = ReadZip64(stream, size, locator, z64);
    if (r == Zip64Result::Refused) return false;
    haveZip64 = r == Zip64Result::Found;
  }

  const EndRecord& e = end.record;
  const uint64_t onDisk = (e.entriesOnDisk == kMax16 && haveZip64) ? z64.entriesOnDisk : e.entriesOnDisk;
  const uint64_t total = (e.totalEntries == kMax16 && haveZip64) ? z64.totalEntries : e.totalEntries;
  if (e.disk != 0 || e.directoryDisk != 0 || onDisk != total) return false;
  const uint64_t dirSize = (e.directorySize == kMax32 && haveZip64) ? z64.directorySize : e.directorySize;
  const uint64_t dirOffset = (e.directoryOffset == kMax32 && haveZip64) ? z64.directoryOffset : e.directoryOffset;

  // What the stream cannot hold is refused before anything is reserved: the
  // directory must lie inside the stream, and each header takes 46 bytes at
  // least.
  if (dirOffset > size || dirSize > size - dirOffset) return false;
  if (total > dirSize / kCentralHeaderSize) return false;

  CentralDirectoryPlace place;
  place.offset = dirOffset;
  place.size = dirSize;
  place.entries = total;
  place.comment = std::move(end.comment);
  if (!begin(place)) return false;
  if (total == 0) return true;

  // Only as much of the directory is read as the declared headers take, a
  // piece at a time.
  DirectoryReader dir(stream, dirOffset, dirSize);
  RecordBlocks records(inBlocks ? total : 0);

  // DOS date and time of the previous conversion; headers in a row often
  // share them.
  uint16_t lastDate = 0, lastTime = 0;
  uint64_t lastFileTime = 0;

  for (uint64_t counted = 0; counted < total; ++counted) {
    if (!dir.Ensure(kCentralHeaderSize, total - counted)) return false;
    CentralHeader h;
    {
      ByteReader fixed(dir.Data(), kCentralHeaderSize);
      if (!ReadCentralHeader(fixed, h)) return false;
    }
    const size_t headerLength =
        kCentralHeaderSize + size_t{h.nameLength} + size_t{h.extraLength} + size_t{h.commentLength};
    if (!dir.Ensure(headerLength, total - counted)) return false;
    const uint8_t* header = dir.Data();
    const uint8_t* rawName = header + kCentralHeaderSize;
    const ByteReader extra(rawName + h.nameLength, h.extraLength);
    const uint8_t* rawComment = rawName + h.nameLength + h.extraLength;

    FileInfoPtr record = inBlocks ? records.Next() : std::make_shared<FileInfo>();
    record->versionNeeded = h.versionNeeded;
    record->madeByHost = static_cast<uint8_t>(h.versionMadeBy >> 8);
    record->flags = static_cast<uint16_t>(h.flags & ~kFlagDataDescriptor);
    record->method = h.method;
    record->crc = h.crc;
    record->compressedSize = h.compressedSize;
    record->uncompressedSize = h.uncompressedSize;
    record->internalAttributes = h.internalAttributes;
    record->externalAttributes = h.externalAttributes;
    record->localHeaderOffset = h.localHeaderOffset;

    const bool utf8 = (h.flags & kFlagUtf8) != 0;
    record->name = DecodeText(rawName, h.nameLength, utf8);
    if (h.commentLength) record->comment = DecodeText(rawComment, h.commentLength, utf8);
    if (lowerCaseNames) zipname::MakeLower(record->name);

    if (h.dosDate != lastDate || h.dosTime != lastTime) {
      lastDate = h.dosDate;
      lastTime = h.dosTime;
      lastFileTime = FileTimeFromDos(h.dosDate, h.dosTime);
    }
    record->modifiedTime = record->accessedTime = record->createdTime = lastFileTime;
    record->timesFromDos = true;  // until an NTFS field says otherwise

    ApplyCentralExtra(h, extra, rawName, rawComment, *record, inBlocks ? records.Arena() : nullptr);

    CentralRecord item{std::move(record), header, headerLength,
                       (h.flags & kFlagsLeftOut) == 0 &&
                           (h.method == kMethodStored || h.method == kMethodDeflate)};
    if (!visit(item)) return false;
    dir.Consume(headerLength);
  }
  return true;
}

bool ParseCentralDirectory(FileSegment& segment, bool lowerCaseNames) {
  FileSegment::OpenedTail& tail = segment.openedTail;
  auto begin = [&segment](const CentralDirectoryPlace& place) {
    segment.comment = place.comment;
    segment.dataEnd = place.offset;
    segment.entries.reserve(static_cast<size_t>(place.entries));
    return true;
  };
  auto visit = [&segment, &tail](CentralRecord& item) {
    if (!item.readable) {
      // Not readable here, but kept, so that rebuilding the archive need not
      // lose it.
      LeftOutEntry left;
      left.record = std::move(item.record);
      left.centralHeader.assign(item.header, item.header + item.headerLength);
      left.before = segment.entries.size();
      segment.leftOut.push_back(std::move(left));
      return true;
    }
    if (tail.keepDirectory) {
      // The headers of the accepted entries, one after the other.
      tail.headers.emplace_back(tail.directory.size(), item.headerLength);
      tail.directory.insert(tail.directory.end(), item.header, item.header + item.headerLength);
    }
    segment.entries.push_back(std::move(item.record));
    return true;
  };
  if (!WalkCentralDirectory(segment.stream, lowerCaseNames, true, begin, visit)) return false;
  if (tail.keepDirectory &&
      tail.directory.capacity() - tail.directory.size() > tail.directory.size() / 8)
    tail.directory.shrink_to_fit();
  return true;
}

// ---------------------------------------------------------------------------
// Factories

ZipFile ZipFile::Open(KivUtils::Stream stream, OpenMode mode, bool lowerCaseNames) {
  try {
    if (!stream) return {};
    ZipFileRef archive(new ZipFileImpl, false);
    auto segment = std::make_unique<FileSegment>(stream, mode == ReadOnly);
    // Saved in place, the archive keeps its entries' local headers: their
    // directory headers are kept as read too, so that the two still agree
    // (names lower-cased on opening are this archive's view, not the
    // file's).
    segment->openedTail.keepDirectory = mode == Append;
    if (!ParseCentralDirectory(*segment, lowerCaseNames)) return {};  // archive goes with nothing to save
    archive->segments.reserve(1);
    archive->sourceSegments.reserve(1);
    archive->mode = mode;
    archive->segments.push_back(segment.get());
    FileSegment* s = segment.release();
    if (mode == Append) {
      // New entries will be written over the central directory: note what
      // puts it back should the save fail.
      FileSegment::OpenedTail& tail = s->openedTail;
      tail.armed = true;
      tail.offset = s->dataEnd;
      tail.size = s->stream.Seek(0, STREAM_SEEK_END);
      tail.entries = s->entries.size();
      tail.leftOut = s->leftOut.size();
      tail.comment = s->comment;
      tail.armed = tail.size != KivUtils::Stream::npos && tail.size >= tail.offset;
      archive->writeSegment = s;
    } else {
      archive->sourceSegments.push_back(s);
    }
    return ZipFileImpl::MakeHandle(std::move(archive));
  } catch (...) {
    return {};
  }
}

ZipFile ZipFile::Open(const wchar_t* path, OpenMode mode, bool lowerCaseNames) {
  try {
    if (!path) return {};
    KivUtils::Stream stream =
        mode == ReadOnly ? KivUtils::FileStream::OpenForRead(path) : KivUtils::FileStream::OpenForReadWrite(path, 3);
    if (stream) return Open(std::move(stream), mode, lowerCaseNames);
    if (mode != ReadOnly && !KivUtils::SystemIO::File::Exists(path)) return Create(path);
    return {};
  } catch (...) {
    return {};
  }
}

ZipFile ZipFile::Create(KivUtils::Stream stream) {
  try {
    if (!stream) return {};
    ZipFileRef archive(new ZipFileImpl, false);
    auto segment = std::make_unique<FileSegment>(stream, false);
    archive->segments.reserve(1);
    archive->mode = Append;
    archive->created = true;
    archive->segments.push_back(segment.get());
    archive->writeSegment = segment.release();
    return ZipFileImpl::MakeHandle(std::move(archive));
  } catch (...) {
    return {};
  }
}

ZipFile ZipFile::Create(const wchar_t* path) {
  try {
    if (!path) return {};
    KivUtils::Stream stream = KivUtils::FileStream::Create(path);
    if (!stream) return {};
    ZipFile result = Create(stream);
    if (!result) {
      stream.Release();
      KivUtils::SystemIO::File::Delete(path);
    }
    return result;
  } catch (...) {
    return {};
  }
}
