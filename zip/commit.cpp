// Saving an archive: the live entries of every source segment are copied raw
// into the write segment, the central directory and end records follow them,
// and a temporary write segment then takes the opened file's place.
//
// A save that fails leaves things so that it can be tried again:
//  - until the new directory is complete, the write segment is cut back to
//    what it held before the save (copies made so far are dropped), the
//    source segments are untouched, and an opened file that new entries have
//    written over (mode Append) gets its old directory back;
//  - once the new directory is complete, the write segment holds the whole
//    archive and the source segments are emptied into it ("adopted"); if
//    putting it in place fails, the next save only writes the directory and
//    tries that again.
// Temporary files that are never put in place go when the archive does.
#include "zip/format.h"
#include "zip/model.h"

#include <kiv/string.h>
#include <kiv/systemio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace zipformat;

namespace {

namespace SystemIO = KivUtils::SystemIO;

constexpr size_t kChunk = 1 << 20;  // reads and writes of a rebuild

constexpr uint64_t kWriteBehind = 8u << 20;  // how far writeback may trail a rebuild

// Sequential output into a segment's stream, gathered into 1 MiB writes.
class SegmentWriter {
 public:
  explicit SegmentWriter(KivUtils::Stream& stream) : stream_(stream) {
    buffer_.reserve(kChunk + 64 * 1024);
  }
  ~SegmentWriter() {
    if (pushFd_ >= 0) ::close(pushFd_);
  }

  // For a file that will be flushed to disk once it is written (a rebuild's
  // temporary file): its writeback is started every few MiB as the data
  // goes out, so that the flush at the end finds little left to wait for.
  // Best effort: nothing changes when the file cannot be opened here.
  void WriteBehind(const KivStringT<wchar_t>& path) {
#ifdef __linux__
    if (path.IsEmpty() || pushFd_ >= 0) return;
    pushFd_ = ::open(KivPlatform::ToNarrow(path.str()).c_str(), O_RDONLY | O_CLOEXEC);
    pushedTo_ = at_;
#else
    (void)path;
#endif
  }

  bool Start(uint64_t at) {
    if (at > static_cast<uint64_t>(INT64_MAX)) return false;
    at_ = at;
    buffer_.clear();
    return stream_.Seek(static_cast<int64_t>(at), STREAM_SEEK_SET) == at;
  }
  // Where the next byte goes.
  uint64_t Position() const { return at_ + buffer_.size(); }
  std::vector<uint8_t>& Buffer() { return buffer_; }
  // Writes the buffer once it holds a chunk.
  bool Drain() { return buffer_.size() < kChunk || Flush(); }
  bool Flush() {
    if (buffer_.empty()) return true;
    if (!stream_.Write(buffer_.data(), buffer_.size())) return false;
    Advance(buffer_.size());
    buffer_.clear();
    return true;
  }
  bool Put(const uint8_t* p, size_t n) {
    if (buffer_.size() + n <= kChunk) {
      buffer_.insert(buffer_.end(), p, p + n);
      return Drain();
    }
    if (!Flush() || !stream_.Write(p, n)) return false;
    Advance(n);
    return true;
  }

 private:
  void Advance(size_t n) {
    at_ += n;
#ifdef __linux__
    if (pushFd_ >= 0 && at_ - pushedTo_ >= kWriteBehind) {
      ::sync_file_range(pushFd_, static_cast<off64_t>(pushedTo_), static_cast<off64_t>(at_ - pushedTo_),
                        SYNC_FILE_RANGE_WRITE);
      pushedTo_ = at_;
    }
#endif
  }

  KivUtils::Stream& stream_;
  uint64_t at_ = 0;
  std::vector<uint8_t> buffer_;
  int pushFd_ = -1;
  uint64_t pushedTo_ = 0;
};

// Reads of a segment through a 1 MiB window, so that entries that lie one
// after the other cost one read per chunk, not several per entry.
class SegmentReader {
 public:
  explicit SegmentReader(KivUtils::Stream& stream) : stream_(stream) {}

  // Bytes [offset, offset + n) of the stream (n at most a chunk); null when
  // they cannot be read. available (if given) receives how many bytes from
  // offset the window holds, which may be fewer than n at the stream's end
  // when shortOk is set.
  const uint8_t* Peek(uint64_t offset, size_t n, bool shortOk = false,
                      size_t* available = nullptr) {
    if (offset < start_ || offset + n > start_ + length_ || offset >= start_ + length_) {
      if (!Fill(offset)) return nullptr;
    }
    const size_t have = static_cast<size_t>(start_ + length_ - offset);
    if (available) *available = have;
    if (have < n && !shortOk) return nullptr;
    return window_.data() + (offset - start_);
  }

  // Copies count bytes from offset to the writer.
  bool CopyTo(uint64_t offset, uint64_t count, SegmentWriter& out) {
    while (count > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count, kChunk));
      const uint8_t* p = Peek(offset, n);
      if (!p || !out.Put(p, n)) return false;
      offset += n;
      count -= n;
    }
    return true;
  }

 private:
  bool Fill(uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    window_.resize(kChunk);
    length_ = 0;
    start_ = offset;
    if (stream_.Seek(static_cast<int64_t>(offset), STREAM_SEEK_SET) != offset) return false;
    size_t got = 0;
    if (!stream_.Read(window_.data(), window_.size(), got)) return false;
    length_ = got;
    return true;
  }

  KivUtils::Stream& stream_;
  std::vector<uint8_t> window_;
  uint64_t start_ = 0;
  size_t length_ = 0;
};

// The version an entry needs once its data lies at dataOffset.
void SettleVersion(FileInfo& r, uint64_t dataOffset) {
  if (r.versionNeeded >= kVersionZip64) return;
  const bool large = dataOffset + r.compressedSize > kMax32 || r.compressedSize >= kMax32 ||
                     r.uncompressedSize >= kMax32;
  r.versionNeeded = large ? kVersionZip64 : 20;
}

// Where an entry's data starts, from its local header; 0 when the header is
// not there.
uint64_t DataStart(SegmentReader& in, uint64_t headerOffset) {
  const uint8_t* h = in.Peek(headerOffset, kLocalHeaderSize);
  if (!h) return 0;
  ByteReader r(h, kLocalHeaderSize);
  if (r.U32() != kLocalHeaderSignature) return 0;
  r.Skip(22);
  const uint16_t nameLength = r.U16();
  const uint16_t extraLength = r.U16();
  return headerOffset + kLocalHeaderSize + nameLength + extraLength;
}

// Copies one accepted entry raw: a local header made from its record, its
// stored bytes, and a data descriptor when the record has flag bit 3.
bool CopyEntry(SegmentReader& in, const FileInfo& source, SegmentWriter& out, DosTimeCache& times,
               FileSegment& target) {
  const uint64_t data = DataStart(in, source.localHeaderOffset);
  if (data == 0) return false;
  auto copy = std::make_shared<FileInfo>(source);
  copy->deleted = false;
  copy->beingWritten = false;
  copy->localHeaderOffset = out.Position();
  std::vector<uint8_t>& buffer = out.Buffer();
  const size_t headerStart = buffer.size();
  if (!AppendLocalHeader(*copy, buffer, false, &times)) return false;
  SettleVersion(*copy, copy->localHeaderOffset + (buffer.size() - headerStart));
  // The version is known only now that the header's length is: set it in
  // the header just made.
  buffer[headerStart + 4] = static_cast<uint8_t>(copy->versionNeeded);
  buffer[headerStart + 5] = static_cast<uint8_t>(copy->versionNeeded >> 8);
  if (!out.Drain() || !in.CopyTo(data, copy->compressedSize, out)) return false;
  if (copy->flags & kFlagDataDescriptor) {
    AppendDataDescriptor(*copy, out.Buffer());
    if (!out.Drain()) return false;
  }
  target.entries.push_back(std::move(copy));
  return true;
}

// Copies an entry that opening left aside exactly as it lies: local header,
// data and data descriptor. Its directory header is kept and gets the new
// offset when the directory is written.
bool CopyLeftOut(SegmentReader& in, const LeftOutEntry& source, SegmentWriter& out,
                 FileSegment& target) {
  const FileInfo& r = *source.record;
  const uint64_t data = DataStart(in, r.localHeaderOffset);
  if (data == 0) return false;
  uint64_t end = data + r.compressedSize;
  // The directory header's flags (the record has bit 3 cleared).
  const bool descriptor =
      source.centralHeader.size() > 9 && (source.centralHeader[8] & kFlagDataDescriptor) != 0;
  if (descriptor) {
    size_t available = 0;
    const uint8_t* p = in.Peek(end, kDataDescriptorSize, true, &available);
    if (p) end += DataDescriptorLength(p, available, r);
  }
  LeftOutEntry copy;
  copy.record = std::make_shared<FileInfo>(r);
  copy.record->localHeaderOffset = out.Position();
  copy.centralHeader = source.centralHeader;
  copy.before = target.entries.size();
  if (!in.CopyTo(r.localHeaderOffset, end - r.localHeaderOffset, out)) return false;
  target.leftOut.push_back(std::move(copy));
  return true;
}

// Copies the live entries of a source segment, left-out ones among them in
// their directory order, to the writer.
bool CopySegment(FileSegment& source, FileSegment& target, SegmentWriter& out,
                 DosTimeCache& times) {
  SegmentReader in(source.stream);
  size_t nextLeftOut = 0;
  auto leftOutsBefore = [&](size_t index) {
    for (; nextLeftOut < source.leftOut.size() && source.leftOut[nextLeftOut].before <= index;
         ++nextLeftOut) {
      const LeftOutEntry& e = source.leftOut[nextLeftOut];
      if (!e.record->deleted && !CopyLeftOut(in, e, out, target)) return false;
    }
    return true;
  };
  for (size_t i = 0; i < source.entries.size(); ++i) {
    if (!leftOutsBefore(i)) return false;
    const FileInfo& e = *source.entries[i];
    if (!e.deleted && !CopyEntry(in, e, out, times, target)) return false;
  }
  return leftOutsBefore(~size_t{0});
}

// Writes the central directory of entries[0, entryCount) and of
// leftOut[0, leftOutCount) (deleted ones too, unless skipDeleted) at the
// writer's position, then the end records, and cuts the stream after them
// unless it ends there anyway (atEnd). The first entries whose headers kept
// holds as read (an archive saved in place) get those headers unchanged.
bool WriteDirectory(KivUtils::Stream& stream, SegmentWriter& out,
                    const std::vector<FileInfoPtr>& entries, size_t entryCount,
                    const std::vector<LeftOutEntry>& leftOut, size_t leftOutCount, bool skipDeleted,
                    const KivStringT<wchar_t>& comment, const FileSegment::OpenedTail* kept,
                    bool atEnd = false) {
  const size_t keptCount = kept ? std::min(kept->headers.size(), entryCount) : 0;
  const uint64_t offset = out.Position();
  DosTimeCache times;
  uint64_t count = 0;
  bool large = false;
  auto note = [&](const FileInfo& r) {
    large = large || r.compressedSize >= kMax32 || r.uncompressedSize >= kMax32 ||
            r.localHeaderOffset >= kMax32;
    ++count;
  };
  size_t nextLeftOut = 0;
  auto leftOutsBefore = [&](size_t index) {
    for (; nextLeftOut < leftOutCount && leftOut[nextLeftOut].before <= index; ++nextLeftOut) {
      const LeftOutEntry& e = leftOut[nextLeftOut];
      if (skipDeleted && e.record->deleted) continue;
      if (!AppendKeptCentralHeader(e.centralHeader, *e.record, e.record->localHeaderOffset,
                                   out.Buffer()))
        return false;
      note(*e.record);
      if (!out.Drain()) return false;
    }
    return true;
  };
  for (size_t i = 0; i < entryCount; ++i) {
    if (!leftOutsBefore(i)) return false;
    const FileInfo& r = *entries[i];
    if (skipDeleted && r.deleted) continue;
    if (i < keptCount) {
      const auto [start, length] = kept->headers[i];
      const uint8_t* header = kept->directory.data() + start;
      out.Buffer().insert(out.Buffer().end(), header, header + length);
    } else if (!AppendCentralHeader(r, out.Buffer(), &times)) {
      return false;
    }
    note(r);
    if (!out.Drain()) return false;
  }
  if (!leftOutsBefore(~size_t{0})) return false;
  const uint64_t size = out.Position() - offset;
  if (large || count >= kMax16 || size >= kMax32 || offset >= kMax32) {
    const uint64_t zip64End = out.Position();
    AppendZip64EndRecord(out.Buffer(), count, size, offset);
    AppendZip64Locator(out.Buffer(), zip64End);
  }
  if (!AppendEndRecord(out.Buffer(), count, size, offset, comment)) return false;
  const uint64_t end = out.Position();
  if (!out.Flush()) return false;
  return atEnd ||
         (stream.Seek(static_cast<int64_t>(end), STREAM_SEEK_SET) == end && stream.Truncate());
}

// Copies the whole of one stream over another, which ends where the copy ends.
bool CopyBack(KivUtils::Stream& from, KivUtils::Stream& to) {
  const uint64_t size = from.Seek(0, STREAM_SEEK_END);
  if (size == KivUtils::Stream::npos) return false;
  SegmentReader in(from);
  SegmentWriter out(to);
  return out.Start(0) && in.CopyTo(0, size, out) && out.Flush() &&
         to.Seek(static_cast<int64_t>(size), STREAM_SEEK_SET) == size && to.Truncate();
}

// Waits while another handle has the file open: 100 ms, 200 ms, ... 1 s,
// 5.5 s in all, no longer than it stays open.
void WaitUntilClosedElsewhere(const KivStringT<wchar_t>& path) {
  for (int i = 1; i <= 10 && SystemIO::File::IsOpenElsewhere(path.c_str()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
}

void ReleaseStreams(ZipFileImpl& archive) {
  for (FileSegment* s : archive.segments) {
    s->stream.Release();
    s->modified = false;
  }
}

// Puts the write segment, which holds the whole new archive, in the place of
// the opened file: renamed over it, or copied into it when either has no
// path (a memory stream). On failure everything stays as it is, streams
// open, for another try.
bool PlaceWriteSegment(ZipFileImpl& archive) {
  FileSegment& written = *archive.writeSegment;
  FileSegment& opened = *archive.sourceSegments.front();
  const KivStringT<wchar_t> writtenPath = written.GetSegmentPath();
  const KivStringT<wchar_t> openedPath = opened.GetSegmentPath();
  if (writtenPath.IsEmpty() || openedPath.IsEmpty()) {
    if (!CopyBack(written.stream, opened.stream)) return false;
    ReleaseStreams(archive);
    if (!written.temporaryPath.IsEmpty()) SystemIO::File::Delete(written.temporaryPath.c_str());
    written.temporaryPath.Empty();
    return true;
  }
  // Nothing of this archive may hold the files open while they are
  // replaced, or the wait below would wait for itself.
  opened.stream.Release();
  written.stream.Release();
  WaitUntilClosedElsewhere(openedPath);
  const SystemIO::File::BackupName noBackup = [](int) { return KivStringT<wchar_t>(); };
  if (SystemIO::File::Replace(writtenPath.c_str(), openedPath.c_str(), 0, noBackup, true)) {
    written.temporaryPath.Empty();  // it is the archive now
    ReleaseStreams(archive);
    return true;
  }
  opened.stream = KivUtils::FileStream::OpenForReadWrite(openedPath.c_str(), 3);
  written.stream = KivUtils::FileStream::OpenForReadWrite(writtenPath.c_str(), 3);
  archive.RestoreOpenedFile();
  return false;
}

}  // namespace

void ZipFileImpl::RestoreOpenedFile(bool exactly) noexcept {
  try {
    FileSegment* opened = OpenedSegment();
    if (!opened || !opened->stream) return;
    FileSegment::OpenedTail& tail = opened->openedTail;
    if (!tail.armed || !tail.overwritten) return;
    KivUtils::Stream& stream = opened->stream;
    // While the file still holds every entry it was written with, a
    // directory of its original entries after them makes it open as before
    // and keeps the new entries for another try: right after the data, the
    // file cut there; or, if it cannot be cut, at its very end.
    if (!exactly && !tail.adopted && tail.entries <= opened->entries.size() &&
        tail.leftOut <= opened->leftOut.size()) {
      auto writeAt = [&](uint64_t at, bool atEnd) {
        SegmentWriter out(stream);
        return out.Start(at) &&
               WriteDirectory(stream, out, opened->entries, tail.entries, opened->leftOut,
                              tail.leftOut, false, tail.comment, &tail, atEnd);
      };
      if (writeAt(opened->dataEnd, false)) return;
      const uint64_t end = stream.Seek(0, STREAM_SEEK_END);
      if (end != KivUtils::Stream::npos && end >= opened->dataEnd && writeAt(end, true)) return;
    }
    // Otherwise the file gets its old bytes back exactly, over whatever was
    // written into it since, which is lost from here on.
    if (!tail.captured) return;
    if (!tail.adopted) {
      for (size_t i = tail.entries; i < opened->entries.size(); ++i)
        if (!opened->entries[i]->deleted) lostEntries.push_back(opened->entries[i]->name);
      opened->TruncateEntries(tail.entries);
      opened->leftOut.resize(std::min(opened->leftOut.size(), tail.leftOut));
      opened->dataEnd = tail.offset;
    }
    SegmentWriter out(stream);
    const uint64_t end = tail.offset + tail.bytes.size();
    if (out.Start(tail.offset) && out.Put(tail.bytes.data(), tail.bytes.size()) && out.Flush() &&
        stream.Seek(static_cast<int64_t>(end), STREAM_SEEK_SET) == end && stream.Truncate())
      tail.overwritten = false;
  } catch (...) {
  }
}

bool ZipFileImpl::Commit() noexcept {
  if (GetRefCount() >= 2) return false;  // another handle or an entry stream is alive
  for (const FileSegment* s : segments)
    if (s->HasEntryBeingWritten()) return false;
  if (segments.empty()) return true;
  if (!IsModified()) {
    ReleaseStreams(*this);
    return true;
  }
  // An entry that a caller wrote could not be finished: a save now would not
  // hold everything that was promised.
  if (!lostEntries.empty()) {
    RestoreOpenedFile();
    return false;
  }

  if ((!writeSegment || writeSegment->HasDeletedEntry()) && !StartNewSegment()) return false;
  FileSegment& target = *writeSegment;
  // Saved in place, the opened file's directory is written over even when
  // nothing was added (a new comment): what it held is kept first.
  if (!target.KeepOpenedTail()) return false;
  const size_t entriesBefore = target.entries.size();
  const size_t leftOutBefore = target.leftOut.size();
  const uint64_t dataEndBefore = target.dataEnd;
  auto rollBack = [&] {
    target.TruncateEntries(entriesBefore);
    target.leftOut.resize(std::min(target.leftOut.size(), leftOutBefore));
    target.dataEnd = dataEndBefore;
    RestoreOpenedFile();
  };

  try {
    {
      SegmentWriter out(target.stream);
      DosTimeCache times;
      bool ok = out.Start(target.dataEnd);
      if (!sourceSegments.empty()) out.WriteBehind(target.temporaryPath);
      for (FileSegment* source : sourceSegments) {
        if (!ok) break;
        ok = CopySegment(*source, target, out, times);
      }
      ok = ok && out.Flush();
      if (ok) target.dataEnd = out.Position();
      // Saved in place, the opened file's own entries keep their headers.
      const FileSegment::OpenedTail* kept =
          sourceSegments.empty() && &target == OpenedSegment() ? &target.openedTail : nullptr;
      ok = ok && WriteDirectory(target.stream, out, target.entries, target.entries.size(),
                                target.leftOut, target.leftOut.size(), true, target.comment, kept);
      if (!ok) {
        rollBack();
        return false;
      }
    }
    if (sourceSegments.empty()) {
      // Written in place (Append, or a created archive).
      ReleaseStreams(*this);
      target.openedTail.overwritten = false;
      return true;
    }

    // The write segment is the whole archive now: the source segments are
    // emptied into it, and earlier temporary segments are done with.
    for (FileSegment* source : sourceSegments) {
      source->TruncateEntries(0);
      source->leftOut.clear();
      source->openedTail.adopted = true;
      if (source == sourceSegments.front()) continue;
      source->stream.Release();
      source->modified = false;
      if (!source->temporaryPath.IsEmpty()) SystemIO::File::Delete(source->temporaryPath.c_str());
      source->temporaryPath.Empty();
    }
  } catch (...) {
    rollBack();
    return false;
  }
  try {
    return PlaceWriteSegment(*this);
  } catch (...) {
    return false;
  }
}
