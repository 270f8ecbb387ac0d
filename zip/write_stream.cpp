// ZipWriteStream, CreateEntryInArchive and ZipFile::CreateFileW.
#include "zip/write_stream.h"

#include "zip/format.h"
#include "zip/name_case.h"

#include <kiv/time.h>

#include <zlib.h>

#include <algorithm>
#include <new>

using namespace zipformat;

namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kCopiedPages = 10;
constexpr uint32_t kOutOfOrder = 0xFFFFFFFFu;

// The zlib level of the deflate option bits (flags bits 1 and 2).
int LevelOfFlags(uint16_t flags) {
  switch ((flags >> 1) & 3) {
    case 1:
      return 9;
    case 2:
      return 2;
    case 3:
      return 1;
    default:
      return 6;
  }
}

uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) {
  while (n > 0) {
    const uInt piece = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = static_cast<uint32_t>(crc32(crc, p, piece));
    p += piece;
    n -= piece;
  }
  return crc;
}

}  // namespace

ZipWriteStream::ZipWriteStream(ZipFileRef archive, FileSegment* segment, KivUtils::Stream source,
                               FileInfoPtr target, bool raw, bool randomAccess)
    : archive_(std::move(archive)),
      segment_(segment),
      source_(std::move(source)),
      target_(std::move(target)),
      raw_(raw),
      randomAccess_(randomAccess) {}

ZipWriteStream::~ZipWriteStream() {
  if (installed_) FinishEntry(false);
  ReturnDeflater();
  // The clone goes before the archive: releasing the archive may save it,
  // and the save must not find this stream's descriptor still open.
  source_.Release();
  archive_.Reset();
}

void ZipWriteStream::ReturnDeflater() noexcept {
  if (deflater_) {
    archive_->deflaters.Give(level_, deflater_);
    deflater_ = nullptr;
  }
  if (output_) archive_->deflaters.GiveBuffer(std::move(output_));
}

KivUtils::Stream ZipWriteStream::CreateEntryStream(FileSegment& segment, FileInfo record,
                                                   ZipFileRef archive, bool raw,
                                                   bool randomAccess, int level, bool joinHeader) {
  if (segment.readOnly || !archive) return {};
  auto entry = std::make_shared<FileInfo>(std::move(record));
  entry->localHeaderOffset = segment.dataEnd;
  entry->deleted = false;
  entry->beingWritten = true;

  if (entry->localHeaderOffset > static_cast<uint64_t>(INT64_MAX)) return {};
  if (!segment.KeepOpenedTail()) return {};
  std::vector<uint8_t> header;
  header.reserve(kLocalHeaderSize + entry->name.GetLength() + 32);
  if (!AppendLocalHeader(*entry, header, false, &archive->dosTimes)) return {};
  const auto offset = static_cast<int64_t>(entry->localHeaderOffset);
  if (segment.stream.Seek(offset, STREAM_SEEK_SET) != entry->localHeaderOffset) return {};
  // A deflated entry's header waits for its first output, so that a small
  // entry goes to the archive in one write, header and data together; a
  // write of nothing tells already whether the archive can be written.
  const bool deflating = !raw && entry->method == kMethodDeflate;
  const bool joined = raw && joinHeader && !randomAccess;
  if (deflating || joined) {
    ULONG none = 0;
    if (FAILED(segment.stream->Write(header.data(), 0, &none))) return {};
  } else if (!segment.stream.Write(header.data(), header.size())) {
    return {};
  }

  KivUtils::Stream clone = segment.stream.Clone();
  if (!clone) return {};
  auto* object = new (std::nothrow)
      ZipWriteStream(std::move(archive), &segment, std::move(clone), entry, raw, randomAccess);
  if (!object) return {};
  KivUtils::Stream result(object, false);  // releasing it destroys the object

  object->dataOffset_ = entry->localHeaderOffset + header.size();
  object->headerLengths_[0] = static_cast<uint16_t>(header[26] | header[27] << 8);
  object->headerLengths_[1] = static_cast<uint16_t>(header[28] | header[29] << 8);
  if (deflating) {
    object->level_ = level >= 1 && level <= 9 ? level : LevelOfFlags(entry->flags);
    object->deflater_ = object->archive_->deflaters.Take(object->level_);
    object->output_ = object->archive_->deflaters.TakeBuffer();
    if (!object->deflater_ || !object->output_) return {};
    object->deflater_->next_out = object->OutputData();
    object->deflater_->avail_out = static_cast<uInt>(kDeflateBufferSize);
    object->header_ = std::move(header);
  } else if (joined) {
    object->header_ = std::move(header);
  }

  segment.entries.push_back(entry);
  segment.modified = true;
  object->installed_ = true;
  return result;
}

void ZipWriteStream::NoteReplaced(FileInfoPtr record) {
  replaced_.push_back(std::move(record));
}

HRESULT ZipWriteStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  if (!pv && cb) return STG_E_INVALIDPOINTER;
  if (finished_ || !installed_) return E_FAIL;
  try {
    const auto* data = static_cast<const uint8_t*>(pv);
    return deflater_ ? WriteDeflating(data, cb, pcbWritten) : WriteDirect(data, cb, pcbWritten);
  } catch (...) {
    return E_FAIL;
  }
}

bool ZipWriteStream::WritePending(size_t pending) {
  uint8_t* data = OutputData();
  if (!header_.empty()) {
    // The entry's first bytes: the header goes with them.
    const uint64_t at = target_->localHeaderOffset;
    if (source_.Seek(static_cast<int64_t>(at), STREAM_SEEK_SET) != at) return false;
    if (header_.size() <= kDeflateHeaderRoom) {
      uint8_t* start = data - header_.size();
      std::copy(header_.begin(), header_.end(), start);
      if (!source_.Write(start, header_.size() + pending)) return false;
    } else if (!source_.Write(header_.data(), header_.size()) || !source_.Write(data, pending)) {
      return false;
    }
    header_.clear();
    return true;
  }
  return pending == 0 || source_.Write(data, pending);
}

bool ZipWriteStream::FlushOutput() {
  const size_t pending = kDeflateBufferSize - deflater_->avail_out;
  if (!WritePending(pending)) return false;
  sourceOffset_ += pending;
  deflater_->next_out = OutputData();
  deflater_->avail_out = static_cast<uInt>(kDeflateBufferSize);
  return true;
}

HRESULT ZipWriteStream::WriteDeflating(const uint8_t* data, ULONG cb, ULONG* pcbWritten) {
  size_ += cb;
  crc_ = Crc32(crc_, data, cb);
  deflater_->next_in = const_cast<Bytef*>(data);
  deflater_->avail_in = cb;
  while (deflater_->avail_in > 0) {
    if (deflater_->avail_out == 0 && !FlushOutput()) {
      failed_ = true;
      return STG_E_WRITEFAULT;
    }
    if (deflate(deflater_, Z_NO_FLUSH) != Z_OK) {
      failed_ = true;
      return E_FAIL;
    }
  }
  position_ += cb;
  if (pcbWritten) *pcbWritten = cb;
  return S_OK;
}

HRESULT ZipWriteStream::WriteDirect(const uint8_t* data, ULONG cb, ULONG* pcbWritten) {
  if (!header_.empty() && cb > 0) {
    // A joined header: the first data goes with it, in one write when small.
    const uint64_t at = target_->localHeaderOffset;
    bool ok = source_.Seek(static_cast<int64_t>(at), STREAM_SEEK_SET) == at;
    if (ok && cb <= (256u << 10)) {
      std::vector<uint8_t> both;
      both.reserve(header_.size() + cb);
      both.insert(both.end(), header_.begin(), header_.end());
      both.insert(both.end(), data, data + cb);
      ok = source_.Write(both.data(), both.size());
    } else if (ok) {
      ok = source_.Write(header_.data(), header_.size()) && source_.Write(data, cb);
    }
    if (!ok) {
      sourceKnown_ = false;
      failed_ = true;
      return STG_E_WRITEFAULT;
    }
    std::copy(header_.begin(), header_.begin() + kLocalHeaderSize, sentFixed_);
    headerSent_ = true;
    header_.clear();
    position_ = sourceOffset_ = size_ = cb;
    sourceKnown_ = true;
    if (!raw_) crc_ = Crc32(crc_, data, cb);
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  if (!sourceKnown_ || position_ != sourceOffset_) {
    uint64_t at = 0;
    if (__builtin_add_overflow(dataOffset_, position_, &at) ||
        at > static_cast<uint64_t>(INT64_MAX))
      return STG_E_WRITEFAULT;
    LARGE_INTEGER move;
    move.QuadPart = static_cast<int64_t>(at);
    const HRESULT hr = source_->Seek(move, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    sourceOffset_ = position_;
    sourceKnown_ = true;
  }
  ULONG put = 0;
  const HRESULT hr = source_->Write(data, cb, &put);
  if (FAILED(hr)) {
    // Nothing is counted. The entry lacks data it was given: it cannot be
    // kept.
    sourceKnown_ = false;
    failed_ = true;
    return hr;
  }
  put = std::min(put, cb);
  if (pcbWritten) *pcbWritten = put;
  const uint64_t start = position_;
  position_ += put;
  size_ = std::max(size_, position_);
  sourceOffset_ = position_;
  if (raw_ || put == 0) return hr;
  if (randomAccess_)
    RecordPages(start, data, put);
  else
    crc_ = Crc32(crc_, data, put);
  return hr;
}

void ZipWriteStream::RecordPages(uint64_t start, const uint8_t* data, size_t n) {
  const uint64_t end = start + n;
  const size_t first = static_cast<size_t>(start / kPageSize);
  const size_t last = static_cast<size_t>((end - 1) / kPageSize);
  if (pages_.size() < last + 1) pages_.resize(last + 1);
  for (size_t page = first; page <= last; ++page) {
    const uint64_t pageStart = uint64_t{page} * kPageSize;
    const size_t from = page == first ? static_cast<size_t>(start - pageStart) : 0;
    const size_t to = page == last ? static_cast<size_t>(end - pageStart) : kPageSize;
    const uint8_t* share = data + (pageStart + from - start);
    const size_t length = to - from;
    Page& p = pages_[page];
    if (p.length != kOutOfOrder && from == p.length) {
      p.crc = Crc32(p.length == 0 ? 0 : p.crc, share, length);
      p.length += static_cast<uint32_t>(length);
    } else {
      p.length = kOutOfOrder;
    }
    if (page < kCopiedPages) {
      if (p.copy.empty()) p.copy.assign(kPageSize, 0);
      std::copy(share, share + length, p.copy.begin() + static_cast<std::ptrdiff_t>(from));
    }
  }
}

bool ZipWriteStream::SettlePageCrc(uint32_t& crc) {
  crc = 0;
  const uint64_t count = (size_ - 1) / kPageSize + 1;
  std::vector<uint8_t> scratch;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t length =
        i + 1 == count ? static_cast<size_t>((size_ - 1) % kPageSize) + 1 : kPageSize;
    const Page* p = i < pages_.size() ? &pages_[static_cast<size_t>(i)] : nullptr;
    if (p && p->length == length) {
      crc = static_cast<uint32_t>(crc32_combine(crc, p->crc, static_cast<z_off_t>(length)));
    } else if (p && !p->copy.empty()) {
      crc = Crc32(crc, p->copy.data(), length);
    } else {
      scratch.resize(kPageSize);
      const uint64_t at = dataOffset_ + i * kPageSize;
      if (at > static_cast<uint64_t>(INT64_MAX) ||
          source_.Seek(static_cast<int64_t>(at), STREAM_SEEK_SET) != at ||
          !source_.Read(scratch.data(), length)) {
        crc = 0;
        return false;
      }
      crc = Crc32(crc, scratch.data(), length);
    }
  }
  return true;
}

bool ZipWriteStream::FinishDeflating() {
  deflater_->next_in = nullptr;
  deflater_->avail_in = 0;
  for (;;) {
    if (deflater_->avail_out == 0 && !FlushOutput()) return false;
    const int rc = deflate(deflater_, Z_FINISH);
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK) return false;
  }
}

HRESULT ZipWriteStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                             ULARGE_INTEGER* plibNewPosition) {
  uint64_t target = 0;
  const int64_t move = dlibMove.QuadPart;
  switch (dwOrigin) {
    case STREAM_SEEK_SET:
      target = static_cast<uint64_t>(move);
      break;
    case STREAM_SEEK_CUR:
    case STREAM_SEEK_END: {
      const uint64_t base = dwOrigin == STREAM_SEEK_CUR ? position_ : size_;
      if (move >= 0) {
        if (__builtin_add_overflow(base, static_cast<uint64_t>(move), &target))
          target = ~uint64_t{0};
      } else {
        const uint64_t back = static_cast<uint64_t>(-(move + 1)) + 1;
        target = back > base ? 0 : base - back;
      }
      break;
    }
    default:
      return STG_E_INVALIDFUNCTION;
  }
  position_ = target;
  if (plibNewPosition) plibNewPosition->QuadPart = target;
  return S_OK;
}

HRESULT ZipWriteStream::SetSize(ULARGE_INTEGER) {
  return S_OK;
}

HRESULT ZipWriteStream::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  const HRESULT hr = StreamBase::Stat(pstatstg, grfStatFlag);
  if (FAILED(hr)) return hr;
  pstatstg->grfMode = STGM_SIMPLE | STGM_WRITE;
  return S_OK;
}

bool ZipWriteStream::Finish() noexcept {
  return installed_ ? FinishEntry(true) : false;
}

bool ZipWriteStream::FinishEntry(bool reported) noexcept {
  if (finished_) return sound_;
  finished_ = true;
  bool ok = !failed_;
  try {
    // The deflater's last output stays in the buffer until the final values
    // are known, so that a header still waiting can carry them. The
    // archive's record takes them now: until the entry is found sound it is
    // still being written, and if it is not, it is dropped.
    FileInfo& r = *target_;
    size_t pending = 0;
    if (!raw_) {
      if (deflater_) {
        ok = FinishDeflating() && ok;
        pending = kDeflateBufferSize - deflater_->avail_out;
      } else if (randomAccess_ && size_ > 0) {
        ok = SettlePageCrc(crc_) && ok;
      }
      r.crc = crc_;
      r.uncompressedSize = size_;
      r.compressedSize = deflater_ ? sourceOffset_ + pending : size_;
    } else if (rawTotals_) {
      r.crc = crc_;
      r.uncompressedSize = rawUncompressed_;
      r.compressedSize = size_;
    } else if (size_ != r.compressedSize) {
      // Raw data is the entry's stored bytes exactly: anything else is an
      // entry whose record describes bytes that are not there.
      ok = false;
    }
    if (r.versionNeeded < kVersionZip64) {
      const bool large = dataOffset_ + r.compressedSize > kMax32 || r.compressedSize >= kMax32 ||
                         r.uncompressedSize >= kMax32;
      r.versionNeeded = large ? kVersionZip64 : 20;
    }
    if ((!raw_ || rawTotals_) && (r.compressedSize >= kMax32 || r.uncompressedSize >= kMax32))
      r.flags |= kFlagDataDescriptor;

    if (ok) {
      // A header that never went out goes now with the final values, and
      // needs no second write.
      const bool headerWaiting = !header_.empty();
      uint8_t fixed[kLocalHeaderSize];
      FillLocalHeaderFixed(r, headerLengths_[0], headerLengths_[1], fixed, &archive_->dosTimes);
      if (headerWaiting) std::copy(std::begin(fixed), std::end(fixed), header_.begin());
      ok = ok && (!deflater_ || WritePending(pending));
      // A joined header that no data took goes now, whole.
      ok = ok && (!headerWaiting || deflater_ ||
                  (source_.Seek(static_cast<int64_t>(r.localHeaderOffset), STREAM_SEEK_SET) ==
                       r.localHeaderOffset &&
                   source_.Write(header_.data(), header_.size())));
      const bool unchanged =
          headerSent_ && std::equal(std::begin(fixed), std::end(fixed), std::begin(sentFixed_));
      const uint64_t dataEnd = dataOffset_ + r.compressedSize;
      uint8_t descriptor[kDataDescriptorSize];
      size_t descriptorSize = 0;
      if (r.flags & kFlagDataDescriptor) {
        std::vector<uint8_t> d;
        AppendDataDescriptor(r, d);
        std::copy(d.begin(), d.end(), descriptor);
        descriptorSize = d.size();
      }
      ok = ok && source_.Seek(static_cast<int64_t>(dataEnd), STREAM_SEEK_SET) == dataEnd &&
           (descriptorSize == 0 || source_.Write(descriptor, descriptorSize));
      ok = ok && (headerWaiting || unchanged || (source_.Seek(static_cast<int64_t>(r.localHeaderOffset),
                                                 STREAM_SEEK_SET) == r.localHeaderOffset &&
                                    source_.Write(fixed, sizeof fixed)));
      if (ok) {
        // The entry is sound: the segment's end moves past it.
        r.beingWritten = false;
        segment_->dataEnd = dataEnd + descriptorSize;
        auto& lost = archive_->lostEntries;
        if (!lost.empty())
          lost.erase(std::remove_if(lost.begin(), lost.end(),
                                    [&](const KivStringT<wchar_t>& n) {
                                      return zipname::EqualIgnoringCase(n.view(), r.name.view());
                                    }),
                     lost.end());
      }
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) Drop(reported);
  sound_ = ok;
  ReturnDeflater();
  return ok;
}

void ZipWriteStream::Drop(bool reported) {
  // The entry never became sound: it leaves the archive, and its space is
  // taken by the next entry. It is the last record of its segment, since no
  // other entry starts in a segment while one is being written there.
  target_->beingWritten = false;
  target_->deleted = true;
  std::vector<FileInfoPtr>& entries = segment_->entries;
  if (!entries.empty() && entries.back() == target_) {
    segment_->TruncateEntries(entries.size() - 1);
    segment_->dataEnd = target_->localHeaderOffset;
  }
  for (const FileInfoPtr& r : replaced_) r->deleted = false;
  replaced_.clear();
  if (!reported) {
    try {
      archive_->lostEntries.push_back(target_->name);
    } catch (...) {
    }
  }
}

KivUtils::Stream CreateEntryInArchive(ZipFileImpl& archive, FileInfo record, bool raw,
                                      bool randomAccess, int level, bool joinHeader) {
  if (archive.mode == ZipFile::ReadOnly) return {};
  // The segments that hold a live entry of this name: one lookup each.
  std::vector<const FileSegment*> holding;
  for (const FileSegment* s : archive.segments) {
    const FileInfoPtr e = s->FindEntry(record.name);
    if (!e) continue;
    if (e->beingWritten) return {};  // an entry has one writer at a time
    holding.push_back(s);
  }
  auto holds = [&](const FileSegment* s) {
    return std::find(holding.begin(), holding.end(), s) != holding.end();
  };
  FileSegment* w = archive.writeSegment;
  // A new folder entry replaces everything below it. A raw copy (CopyFiles)
  // replaces only the records of its own name: an archive whose folder
  // entries come after what lies in them is copied whole.
  const bool folder =
      !raw && !record.name.IsEmpty() && record.name[record.name.GetLength() - 1] == L'/';
  auto replaces = [folder](const KivStringT<wchar_t>& old, KivStringViewT<wchar_t> name) {
    return folder ? EntryNameMatches(old, name) : zipname::EqualIgnoringCase(old.view(), name);
  };
  bool fresh = !w || w->LastEntryBeingWritten() || holds(w);
  if (w && !fresh) {
    // An entry that opening left aside under this name must be replaced
    // too, which the segment it lives in cannot do in place.
    for (const LeftOutEntry& e : w->leftOut)
      if (!e.record->deleted && replaces(e.record->name, record.name)) fresh = true;
    // So must the entries below a folder, which the lookups above do not
    // find.
    if (folder && !fresh && w->MayHoldBelow(record.name)) {
      for (size_t i = 0; !fresh && i < w->entries.size(); ++i) {
        const FileInfo& e = *w->entries[i];
        fresh = !e.deleted && EntryNameMatches(e.name, record.name);
      }
    }
  }
  if (fresh && !archive.StartNewSegment()) return {};
  w = archive.writeSegment;

  KivUtils::Stream stream = ZipWriteStream::CreateEntryStream(
      *w, std::move(record), ZipFileRef(&archive, true), raw, randomAccess, level, joinHeader);
  if (!stream) return {};
  ZipWriteStream* writer = ZipWriteStream::Of(stream);
  const KivStringT<wchar_t>& name = writer->Name();
  for (FileSegment* s : archive.sourceSegments) {
    bool lost = false;
    // A file name matches only records of that name, which the lookups
    // above found and the index gives; a folder name must look at every
    // record, where any may lie below it.
    auto replace = [&](const FileInfoPtr& e) {
      if (e->deleted || e->beingWritten || !replaces(e->name, name)) return;
      writer->NoteReplaced(e);
      e->deleted = true;
      lost = true;
    };
    if (folder && s->MayHoldBelow(name)) {
      for (const FileInfoPtr& e : s->entries) replace(e);
    } else if (!folder && holds(s)) {
      for (const FileInfoPtr& e : s->LiveEntriesNamed(name)) replace(e);
    }
    for (const LeftOutEntry& e : s->leftOut) {
      if (e.record->deleted || !replaces(e.record->name, name)) continue;
      writer->NoteReplaced(e.record);
      e.record->deleted = true;
      lost = true;
    }
    if (lost) s->modified = true;
  }
  return stream;
}

namespace {

// The record of a new entry made here, on Unix, stamped with modifiedTime
// (and the others) and deflated at level, or stored at level 0. The external
// attributes carry mode (file type and permissions), with the MS-DOS folder
// and read-only bits to match. (With no mode, readers on Unix extract files
// that nobody may read; under a made-by host of MS-DOS they read a UTF-8
// local name in the DOS code page.)
FileInfo NewRecord(const wchar_t* name, uint64_t modifiedTime, uint64_t accessedTime,
                   uint64_t createdTime, uint32_t mode, int level) {
  FileInfo record;
  record.name = name;
  record.name.Replace(L'\\', L'/');
  record.modifiedTime = modifiedTime;
  record.accessedTime = accessedTime;
  record.createdTime = createdTime;
  record.versionNeeded = 20;
  record.madeByHost = kHostUnix;
  record.externalAttributes = mode << 16;
  if ((mode & 0170000) == 0040000) record.externalAttributes |= 0x10;
  if ((mode & 0200) == 0) record.externalAttributes |= 0x01;
  // UTF-8 names, unless the name keeps bytes that were not UTF-8 where it
  // came from (a file name on disk, say; U+DC80..U+DCFF stand for them),
  // which are written back as those bytes: a reader then takes the name in
  // the DOS code page rather than failing on invalid UTF-8.
  record.flags = zipname::KeepsRawBytes(record.name.view()) ? 0 : kFlagUtf8;
  record.method = level == 0 ? kMethodStored : kMethodDeflate;
  if (level == 1) record.flags |= 3 << 1;
  if (level == 2) record.flags |= 2 << 1;
  if (level >= 8) record.flags |= 1 << 1;
  return record;
}

bool IsFolderName(const wchar_t* name) {
  const KivStringViewT<wchar_t> n(name);
  return !n.empty() && (n.back() == L'/' || n.back() == L'\\');
}

}  // namespace

KivUtils::Stream ZipFile::CreateFileW(const wchar_t* name, Compression compression,
                                      bool randomAccess) {
  try {
    if (!impl_ || !name || !*name) return {};
    if (randomAccess && compression != None) return {};
    int level = 6;
    switch (compression) {
      case None:
        level = 0;
        break;
      case SuperFast:
        level = 1;
        break;
      case Fast:
        level = 2;
        break;
      case Maximum:
        level = 9;
        break;
      default:
        break;
    }
    const uint64_t now = KivUtils::Time::Now().ToFileTime(KivUtils::Utc);
    const uint32_t mode = IsFolderName(name) ? kUnixFolderMode : kUnixFileMode;
    return CreateEntryInArchive(*impl_, NewRecord(name, now, now, now, mode, level), false,
                                randomAccess, level);
  } catch (...) {
    return {};
  }
}

bool MakeNewEntryRecord(const wchar_t* name, const ZipNewEntry& fields, FileInfo& record) {
  if (!name || !*name) return false;
  if (fields.level < 0 || fields.level > 9) return false;
  const bool folder = IsFolderName(name);
  uint32_t mode = fields.unixMode;
  if (mode == 0) mode = folder ? kUnixFolderMode : kUnixFileMode;
  const uint32_t type = mode & 0170000;
  if (type != (folder ? 0040000u : 0100000u) || mode > 0177777) return false;
  const uint64_t modified =
      fields.modifiedTime ? fields.modifiedTime : KivUtils::Time::Now().ToFileTime(KivUtils::Utc);
  const uint64_t accessed = fields.accessedTime ? fields.accessedTime : modified;
  const uint64_t created = fields.createdTime ? fields.createdTime : modified;
  record = NewRecord(name, modified, accessed, created, mode, fields.level);
  return true;
}

KivUtils::Stream ZipFile::CreateEntry(const wchar_t* name, const ZipNewEntry& fields,
                                      bool randomAccess) {
  try {
    if (!impl_ || !name || !*name) return {};
    if (randomAccess && fields.level != 0) return {};
    FileInfo record;
    if (!MakeNewEntryRecord(name, fields, record)) return {};
    return CreateEntryInArchive(*impl_, std::move(record), false, randomAccess, fields.level);
  } catch (...) {
    return {};
  }
}
