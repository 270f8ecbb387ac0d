// Listing and extracting entries, and the entry-name rule.
#include "zip/cores.h"
#include "zip/format.h"
#include "zip/fs_at.h"
#include "zip/model.h"
#include "zip/name_case.h"
#include "zip/read_stream.h"
#include "zip/target_folder.h"
#include "zip/whole_entry.h"

#include <kiv/regex.h>
#include <kiv/systemio.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace {

namespace SystemIO = KivUtils::SystemIO;

bool IsFolderName(const KivStringT<wchar_t>& name) { return !name.IsEmpty() && name[name.GetLength() - 1] == L'/'; }

#if defined(_WIN32)
// Whether a segment of an entry name (between '/') is one Windows can hold
// as a name of its own and not a device: none of \ : * ? " < > | or a
// control character, not ending in a dot or a space ("." and ".." are
// handled by the callers), and not a reserved device name (CON, PRN, AUX,
// NUL, COM0-9, LPT0-9, with superscript digits too, CONIN$, CONOUT$), alone
// or before an extension ("nul.txt") or a stream.
bool WindowsCanName(KivStringViewT<wchar_t> segment) {
  if (segment.empty() || segment == L"." || segment == L"..") return true;
  for (const wchar_t c : segment)
    if (c < 0x20 || c == 0x7F || c == L'\\' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
        c == L'>' || c == L'|')
      return false;
  if (segment.back() == L'.' || segment.back() == L' ') return false;
  // The device name is what comes before the first dot, spaces at its end
  // left out ("CON .txt" is the console too).
  KivStringViewT<wchar_t> base = segment.substr(0, segment.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  auto is = [&](const wchar_t* device) {
    return KivStringT<wchar_t>::CompareViews(base, device, KivPlatform::IgnoreCase) == 0;
  };
  if (is(L"CON") || is(L"PRN") || is(L"AUX") || is(L"NUL") || is(L"CONIN$") || is(L"CONOUT$")) return false;
  if (base.size() == 4) {
    const wchar_t digit = base[3];
    base.remove_suffix(1);
    if ((is(L"COM") || is(L"LPT")) &&
        ((digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3))
      return false;
  }
  return true;
}
#endif

// Whether a name, joined to a target folder, stays inside it: not absolute,
// no drive, no ".." segment between separators of either kind, and no NUL
// (which would cut the path short where the file system sees it). On
// Windows, besides, no segment Windows would read as something else
// (WindowsCanName): a backslash, a drive or stream colon, wildcards, a
// device.
bool StaysInside(KivStringViewT<wchar_t> name) {
  if (name.empty()) return true;
  if (name[0] == L'/' || name[0] == L'\\') return false;
  if (name.size() >= 2 && name[1] == L':' &&
      ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z')))
    return false;
  if (name.find(L'\0') != KivStringViewT<wchar_t>::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(L"/\\", start);
    if (end == KivStringViewT<wchar_t>::npos) end = name.size();
    if (name.substr(start, end - start) == L"..") return false;
    start = end + 1;
  }
#if defined(_WIN32)
  for (size_t at = 0; at <= name.size();) {
    size_t end = name.find(L'/', at);
    if (end == KivStringViewT<wchar_t>::npos) end = name.size();
    if (!WindowsCanName(name.substr(at, end - at))) return false;
    at = end + 1;
  }
#endif
  return true;
}

// Calls visit(segment, record, readable) for every record that is not deleted and
// whose name matches pattern (all of them for a null or empty one) when the
// walk starts, readable ones when readable is set and left-out ones when
// unreadable is, in archive order (left-out ones where the directory had
// them), without a list of them: a bit
// per record notes whether it is to be visited, and each record is held
// only during its own visit. The walk holds a reference to the archive, so
// no save can move the records away under it (a save asked for by visit is
// refused); records made during the walk are not visited, and those deleted
// during it still are, as if they had been taken first. visit returns false
// to end the walk, which then returns false.
template <class Visit>
bool VisitTakenRecords(ZipFileImpl* archive, const wchar_t* pattern, bool readable, bool unreadable, Visit visit) {
  if (!archive) return true;
  const ZipFileRef hold(archive, true);
  struct Taken {
    FileSegment* segment;
    size_t entries, leftOut;
  };
  std::vector<Taken> segments;
  segments.reserve(archive->segments.size());
  size_t records = 0;
  for (FileSegment* s : archive->segments) {
    segments.push_back({s, s->entries.size(), s->leftOut.size()});
    records += s->entries.size() + s->leftOut.size();
  }
  std::vector<bool> wanted;
  wanted.reserve(records);
  const bool all = !pattern || !*pattern;
  KivUtils::String::RegEx expression;
  if (!all) expression = KivUtils::String::CreateRegEx(pattern, KivUtils::String::ECMAScript);
  auto wants = [&](const FileInfo& r) {
    return !r.deleted && (all || KivUtils::String::MatchRegEx(r.name, expression, false));
  };
  // The bits in visiting order: each segment's left-out records before the
  // entry their position names, the rest after its last entry.
  auto order = [&](auto step) {
    for (const Taken& t : segments) {
      size_t next = 0;
      for (size_t i = 0; i <= t.entries; ++i) {
        for (; next < t.leftOut && (i == t.entries || t.segment->leftOut[next].before <= i); ++next)
          if (!step(t.segment, false, next)) return;
        if (i < t.entries && !step(t.segment, true, i)) return;
      }
    }
  };
  order([&](FileSegment* s, bool isEntry, size_t i) {
    const FileInfo& r = isEntry ? *s->entries[i] : *s->leftOut[i].record;
    wanted.push_back((isEntry ? readable : unreadable) && wants(r));
    return true;
  });
  size_t bit = 0;
  bool whole = true;
  order([&](FileSegment* s, bool isEntry, size_t i) {
    if (!wanted[bit++]) return true;
    // Only a record still being written can have gone since (its stream
    // failed): it is not visited.
    if (isEntry ? i >= s->entries.size() : i >= s->leftOut.size()) return true;
    const FileInfoPtr record = isEntry ? s->entries[i] : s->leftOut[i].record;
    return whole = visit(s, record, isEntry);
  });
  return whole;
}


ZipFileInfo InfoOf(const FileInfo& r) {
  return ZipFileInfo{r.name,           r.comment,          r.modifiedTime,
                     r.accessedTime,   r.createdTime,      r.compressedSize,
                     r.uncompressedSize, r.externalAttributes & 0xFFu};
}

using Observer = KivUtils::basic_safe_function<void(const ZipExtractEvent&)>;

ZipExtractEvent EventFor(ZipExtractEvent::Kind kind, const FileInfo& record, KivStringViewT<wchar_t> path) {
  ZipExtractEvent ev{};
  ev.kind = kind;
  ev.name = record.name.view();
  ev.path = path;
  ev.crc = record.crc;
  ev.modifiedTime = record.modifiedTime;
  ev.uncompressedSize = record.uncompressedSize;
  ev.failure = ZipExtractFailure::None;
  ev.madeByHost = record.madeByHost;
  ev.extendedModifiedTime = record.extendedModifiedTime;
  ev.exactTimes = !record.timesFromDos;
  ev.method = record.method;
  ev.flags = record.flags;
  ev.externalAttributes = record.externalAttributes;
  return ev;
}

void Report(const Observer& observer, const FileInfo& record, KivStringViewT<wchar_t> path,
            ZipExtractFailure failure) {
  ZipExtractEvent ev = EventFor(ZipExtractEvent::Failed, record, path);
  ev.failure = failure;
  observer(ev);
}

// Where an entry's data lies in its segment's stream, for the whole-buffer
// inflate (no segment: not to be tried).
struct RawData {
  FileSegment* segment = nullptr;
  uint64_t offset = 0;
  KivUtils::Stream* source = nullptr;  // the clone of the stream to read through (OpenForExtraction)
};

// Pieces written at a time when nothing is told of them.
constexpr size_t kWholePiece = size_t{1} << 20;

// Copies the entry into the file: with an observer (or a stop flag) through
// the caller's buffer, so that it sees every piece and learns which side
// failed; without one through the host's CopyTo. A deflated entry that
// inflates whole (whole_entry.h) is written from that buffer instead, in
// pieces of the same size with the same events and stop checks (of 1 MiB
// when nothing is told). writtenCrc receives the CRC-32 of what was written
// when there is an observer.
ZipExtractFailure CopyEntry(KivUtils::Stream& entry, KivUtils::Stream& file, const FileInfo& record,
                            KivStringViewT<wchar_t> path, const Observer& observer, std::vector<uint8_t>* buffer,
                            const std::atomic<bool>* stop, const RawData& raw, uint32_t& writtenCrc) {
  writtenCrc = 0;
  const bool told = (observer || stop) && buffer && !buffer->empty();
  wholeentry::WholeData whole;
  const bool isWhole =
      raw.segment && wholeentry::InflateWhole(*raw.segment, raw.offset, record, whole, raw.source);
  if (!told && !isWhole)
    return entry.CopyTo(file, nullptr) ? ZipExtractFailure::None : ZipExtractFailure::ReadFault;
  const size_t piece = told ? buffer->size() : kWholePiece;
  size_t at = 0;
  uint32_t crc = 0;
  for (;;) {
    // Asked between pieces: a stop is seen within one piece of data.
    if (stop && stop->load(std::memory_order_relaxed)) return ZipExtractFailure::Stopped;
    const uint8_t* data = nullptr;
    size_t got = 0;
    if (isWhole) {
      got = std::min(piece, whole.size() - at);
      data = whole.data() + at;
      at += got;
    } else {
      if (!entry.Read(buffer->data(), buffer->size(), got)) return ZipExtractFailure::ReadFault;
      data = buffer->data();
    }
    if (got == 0) break;
    if (!file.Write(data, got)) return ZipExtractFailure::WriteFault;
    if (!observer) continue;
    if (!isWhole) crc = static_cast<uint32_t>(libdeflate_crc32(crc, data, got));
    ZipExtractEvent ev = EventFor(ZipExtractEvent::Data, record, path);
    ev.data = data;
    ev.size = got;
    observer(ev);
  }
  writtenCrc = isWhole ? whole.crc() : crc;
  return ZipExtractFailure::None;
}

// Opens the entry's data for extraction. ReadFault when it cannot be read;
// Overlapping when its local header and data run into another record's or
// into what follows the entries: entries that share their data would let a
// small archive expand without bound.
// source (if given): the clone of the segment's stream to read through (see
// OpenEntryStream).
ZipExtractFailure OpenForExtraction(ZipFileImpl* archive, FileSegment& segment, const FileInfoPtr& record,
                                    KivUtils::Stream& entry, RawData* raw = nullptr,
                                    KivUtils::Stream* source = nullptr) {
  uint64_t dataOffset = 0;
  entry = ZipReadStream::OpenEntryStream(segment, record, ZipFileRef(archive, true), false, false, &dataOffset,
                                         source);
  if (!entry) return ZipExtractFailure::ReadFault;
  const uint64_t limit = segment.RegionEnd(record->localHeaderOffset);
  uint64_t end = 0;
  const bool wraps = __builtin_add_overflow(dataOffset, record->compressedSize, &end);
  if (limit != 0 && !wraps && end <= limit) {
    if (raw) *raw = RawData{&segment, dataOffset, source};
    return ZipExtractFailure::None;
  }
  entry = KivUtils::Stream();
  // Data said to run past the end of the file is damage (a cut archive, a
  // wrong size), not data shared with another entry.
  if (limit != 0) {
    KivUtils::Stream probe = source ? source->Clone() : segment.stream.Clone();
    const uint64_t size = probe ? probe.Seek(0, STREAM_SEEK_END) : KivUtils::Stream::npos;
    if (wraps || (size != KivUtils::Stream::npos && end > size)) return ZipExtractFailure::ReadFault;
  }
  return ZipExtractFailure::Overlapping;
}

// A file being made for an entry: written (open as fd) in folder, and
// renamed over the entry's own name once complete when it replaces
// something there.
struct NewFile {
  zipfs::Handle folder = zipfs::kNone;
  zipfs::Handle fd = zipfs::kNone;
  std::string written;
  bool replace = false;
};

// A new file leaf in folder where nothing is, a link included (none is
// followed): kNone with errno EEXIST when something is there.
zipfs::Handle CreateNewAt(zipfs::Handle folder, const std::string& leaf, NewFile& file) {
  file.folder = folder;
  file.written = leaf;
  file.replace = false;
  if (leaf.empty()) {
    errno = EISDIR;
    return file.fd = zipfs::kNone;
  }
  return file.fd = zipfs::CreateFileAt(folder, leaf);
}

// Where something is at leaf: a new file beside it, to be renamed over it
// (a link there is then replaced, never written through, and a failed write
// leaves the old file). A folder is not replaced. False when the file cannot
// be made.
bool CreateReplacementAt(zipfs::Handle folder, const std::string& leaf, NewFile& file) {
  const zipfs::Kind kind = zipfs::KindAt(folder, leaf);
  if (kind == zipfs::Kind::None || kind == zipfs::Kind::Folder) return false;
  file.fd = zipfs::CreateSiblingAt(folder, file.written);
  file.replace = zipfs::Valid(file.fd);
  return file.replace;
}

// Removes a file made for an entry that failed before it was written.
void Abandon(NewFile& file) {
  if (!zipfs::Valid(file.fd)) return;
  zipfs::Close(file.fd);
  file.fd = zipfs::kNone;
  zipfs::RemoveAt(file.folder, file.written);
}

// Copies entry (its raw data at raw) into the new file, gives it mode
// (unless -1) and times (unless null), closes it and puts it in place. On
// failure nothing partial is left, and a file it was to replace stays as it
// was. writtenCrc: as CopyEntry.
ZipExtractFailure FinishFile(NewFile& file, const std::string& leaf, KivUtils::Stream& entry, const RawData& raw,
                             const FileInfo& record, KivStringViewT<wchar_t> path, const Observer& observer,
                             std::vector<uint8_t>* buffer, const std::atomic<bool>* stop, int mode,
                             const zipfs::Times* times, uint32_t& writtenCrc) {
  ZipExtractFailure failure = ZipExtractFailure::None;
  {
    KivUtils::Stream out = KivUtils::FileStream::CreateEx(zipfs::HostHandle(file.fd), false, nullptr);
    failure = out ? CopyEntry(entry, out, record, path, observer, buffer, stop, raw, writtenCrc)
                  : ZipExtractFailure::WriteFault;
  }
  if (failure == ZipExtractFailure::None) {
    if (times) zipfs::SetTimes(file.fd, *times);
    // Last: on Windows the mode is the read-only attribute.
    if (mode >= 0) zipfs::SetMode(file.fd, static_cast<unsigned>(mode));
  }
  if (!zipfs::Close(file.fd) && failure == ZipExtractFailure::None) failure = ZipExtractFailure::WriteFault;
  file.fd = zipfs::kNone;
  if (failure == ZipExtractFailure::None && file.replace && !zipfs::RenameAt(file.folder, file.written, leaf))
    failure = ZipExtractFailure::CannotCreate;
  if (failure != ZipExtractFailure::None) zipfs::RemoveAt(file.folder, file.written);
  return failure;
}

// Makes the folder leaf in folder, or takes the folder there (on POSIX a
// link to one is followed: nothing is written into it here; on Windows a
// reparse point is not taken).
bool MakeFolderAt(zipfs::Handle folder, const std::string& leaf) {
  if (leaf.empty()) return true;
  if (zipfs::MakeFolderAt(folder, leaf)) return true;
  return errno == EEXIST && zipfs::KindAt(folder, leaf, true) == zipfs::Kind::Folder;
}

// Extracts one entry from its own record into leaf of folder (path is what
// the observer is told), telling observer (which may be empty) how it goes.
// A file there is replaced through a rename.
bool ExtractRecordAt(ZipFileImpl* archive, FileSegment& segment, const FileInfoPtr& record, zipfs::Handle folder,
                     const std::string& leaf, KivStringViewT<wchar_t> path, const Observer& observer,
                     std::vector<uint8_t>* buffer) {
  if (record->deleted || record->beingWritten) {
    Report(observer, *record, path, ZipExtractFailure::ReadFault);
    return false;
  }
  observer(EventFor(ZipExtractEvent::Begin, *record, path));
  if (IsFolderName(record->name)) {
    if (!MakeFolderAt(folder, leaf)) {
      Report(observer, *record, path, ZipExtractFailure::CannotCreate);
      return false;
    }
    observer(EventFor(ZipExtractEvent::End, *record, path));
    return true;
  }
  KivUtils::Stream entry;
  RawData raw;
  const ZipExtractFailure opened = OpenForExtraction(archive, segment, record, entry, &raw);
  if (opened != ZipExtractFailure::None) {
    Report(observer, *record, path, opened);
    return false;
  }
  NewFile file;
  if (!zipfs::Valid(CreateNewAt(folder, leaf, file)) &&
      (errno != EEXIST || !CreateReplacementAt(folder, leaf, file))) {
    Report(observer, *record, path, ZipExtractFailure::CannotCreate);
    return false;
  }
  uint32_t writtenCrc = 0;
  const ZipExtractFailure failure =
      FinishFile(file, leaf, entry, raw, *record, path, observer, buffer, nullptr, -1, nullptr, writtenCrc);
  if (failure != ZipExtractFailure::None) {
    Report(observer, *record, path, failure);
    return false;
  }
  ZipExtractEvent end = EventFor(ZipExtractEvent::End, *record, path);
  end.writtenCrc = writtenCrc;
  observer(end);
  return true;
}

ZipEntryDetails DetailsOf(const FileInfo& r) {
  return ZipEntryDetails{InfoOf(r),    r.method,     r.flags, r.crc, r.externalAttributes,
                         r.madeByHost, r.extendedModifiedTime, !r.timesFromDos};
}

// The same fields without copies, valid while the record lives.
ZipEntryView ViewOf(const FileInfo& r) {
  return ZipEntryView{r.name.view(),       r.comment.view(),  r.modifiedTime,   r.accessedTime,
                      r.createdTime,       r.compressedSize,  r.uncompressedSize, r.externalAttributes & 0xFFu,
                      r.method,            r.flags,           r.crc,            r.externalAttributes,
                      r.madeByHost,        r.extendedModifiedTime, !r.timesFromDos};
}

// The live records whose names match pattern (all of them for a null or
// empty one), in archive order, each turned into a T by make.
template <class T, class Make>
std::vector<T> Collect(const ZipFileImpl* archive, const wchar_t* pattern, Make make) {
  std::vector<T> out;
  if (!archive) return out;
  size_t n = 0;
  for (const FileSegment* s : archive->segments) n += s->entries.size();
  const bool all = !pattern || !*pattern;
  if (all) out.reserve(n);
  KivUtils::String::RegEx expression;
  if (!all) expression = KivUtils::String::CreateRegEx(pattern, KivUtils::String::ECMAScript);
  for (const FileSegment* s : archive->segments)
    for (const FileInfoPtr& e : s->entries)
      if (!e->deleted && (all || KivUtils::String::MatchRegEx(e->name, expression, false))) out.push_back(make(*e));
  return out;
}

// An entry name as the narrow form the file-system calls take (fs_at.h).
std::string Narrow(KivStringViewT<wchar_t> wide) { return zipfs::NarrowName(wide); }

// The failure for a folder on an entry's way that could not be resolved.
ZipExtractFailure FolderFailure(TargetFolder::Result result) {
  return result == TargetFolder::Result::Escapes ? ZipExtractFailure::LeavesFolder : ZipExtractFailure::CannotCreate;
}

// The walk of ExtractToDirectory; observer may be empty.
bool ExtractAll(ZipFileImpl* archive, const wchar_t* folder, const ZipFile::NameList& leaveOut,
                ZipFile::NameList* extracted, const Observer& observer) {
  if (!archive || !folder) return false;
  if (extracted) extracted->clear();
  std::vector<uint8_t> buffer;
  if (observer) buffer.resize(64 * 1024);
  TargetFolder target(folder, true);
  std::vector<std::string_view> segments;
  std::string_view leaf;
  return VisitTakenRecords(archive, nullptr, true, false, [&](FileSegment* segment, const FileInfoPtr& record, bool) {
    const KivStringT<wchar_t>& name = record->name;
    bool skip = false;
    for (const KivStringT<wchar_t>& pattern : leaveOut)
      if (EntryNameMatches(name, pattern)) {
        skip = true;
        break;
      }
    if (skip) return true;
    if (!StaysInside(name)) {
      Report(observer, *record, {}, ZipExtractFailure::UnsafeName);
      return false;
    }
    const KivStringT<wchar_t> path = SystemIO::Path::Combine(folder, name.c_str());
    const std::string narrow = Narrow(name.view());
    SplitEntryPath(narrow, segments, leaf);
    // A file needs a name of its own ("a/." has none): nothing is made for it.
    const bool nameless = leaf.empty() && !IsFolderName(name);
    TargetFolder::Result result = TargetFolder::Result::Failed;
    const zipfs::Handle parent = nameless ? zipfs::kNone : target.Resolve(segments, true, result);
    if (!zipfs::Valid(parent)) {
      observer(EventFor(ZipExtractEvent::Begin, *record, path.view()));
      Report(observer, *record, path.view(), FolderFailure(result));
      return false;
    }
    if (!ExtractRecordAt(archive, *segment, record, parent, std::string(leaf), path.view(), observer, &buffer))
      return false;
    if (extracted) extracted->push_back(name);
    return true;
  });
}

// --- Extraction with options ----------------------------------------------

// One record of the walk: a live entry, or one that opening left out
// (encrypted, another method), which takes part only to be reported.
struct WalkItem {
  FileSegment* segment;
  FileInfoPtr record;
  bool readable;
};

// The access and modification times to give the file of record: exact from
// the NTFS field (or a record made here), else the extended timestamp's
// modification time, else the DOS time; the access time only when exact.
zipfs::Times TimesOf(const FileInfo& record) {
  zipfs::Times times;
  if (!record.timesFromDos) {
    times.hasAccessed = record.accessedTime != 0;
    times.accessed = record.accessedTime;
    times.modified = record.modifiedTime;
  } else {
    times.modified = record.extendedModifiedTime ? record.extendedModifiedTime : record.modifiedTime;
  }
  return times;
}

// The permission bits to give a file or folder made from record, or -1:
// rwx for user, group and other of a Unix mode (set-user-ID, set-group-ID and
// sticky dropped).
int ModeOf(const FileInfo& record) {
  if (record.madeByHost != zipformat::kHostUnix) return -1;
  const uint32_t mode = record.externalAttributes >> 16;
  if (mode == 0) return -1;
  return static_cast<int>(mode & 0777);
}

bool IsLinkRecord(const FileInfo& record) {
  return record.madeByHost == zipformat::kHostUnix &&
         ((record.externalAttributes >> 16) & zipformat::kUnixTypeMask) == zipformat::kUnixSymlink;
}

// Whether a link's target, read relative to a folder depth levels below the
// target folder, stays inside it: relative, some ".." segments first (no
// more than depth), then a path without "..", and no NUL.
bool LinkTargetStaysInside(const std::string& target, size_t depth) {
  if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) return false;
  size_t up = 0;
  bool descending = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string segment = target.substr(start, end - start);
    if (segment == "..") {
      if (descending) return false;
      ++up;
    } else if (!segment.empty() && segment != ".") {
      descending = true;
    }
    start = end + 1;
  }
  return up <= depth;
}

// The identity of an open folder as the start of the keys of what is made
// in it ("dev:ino/"); empty when it cannot be had.
std::string FolderId(zipfs::Handle fd) { return zipfs::FolderId(fd); }

// The hash of the keys of the entries in flight (a type of this file's own,
// so that the tables' code stays inside the library).
struct KeyHash {
  size_t operator()(const std::string& key) const noexcept { return std::hash<std::string>()(key); }
};

// A folder resolved for entries written on worker threads: its descriptor
// (its own, or the target folder's, which outlives the workers) and its
// identity.
struct SharedFolder {
  zipfs::Handle fd = zipfs::kNone;
  bool owned = false;
  std::string id;
  SharedFolder(zipfs::Handle f, bool o) : fd(f), owned(o), id(FolderId(f)) {}
  ~SharedFolder() {
    if (owned && zipfs::Valid(fd)) zipfs::Close(fd);
  }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
};

// The walk of ExtractToDirectory with options.
//
// With more than one thread the calling thread still walks the records in
// directory order and does everything but writing files: selection, names,
// unreadable entries, folders, the links kept for the end. Each file entry,
// its folder resolved, goes to a bounded queue that worker threads take
// from, each reading through clones of the archive's streams of its own.
// What one thread would see is kept by never having two entries in flight
// that touch one path: an entry waits while another one in flight has its
// path, lies below it, or lies on its way (by name), or is made under the
// same name in the same folder (by identity, which catches names that lead
// through a link to one place). A folder on an entry's way is made on the
// calling thread, only when nothing in flight is to be made where it goes;
// any folder not reached by a plain walk without links is resolved as one
// thread resolves it, once every entry in flight is done.
class OptionsWalk {
 public:
  OptionsWalk(ZipFileImpl* archive, const wchar_t* folder, const ZipExtractOptions& options,
              ZipFile::NameList* extracted, const Observer& observer, unsigned threads = 1)
      : archive_(archive),
        folder_(folder),
        options_(options),
        extracted_(extracted),
        threads_(std::min(threads == 0 ? zipthreads::UsableCores() : threads, 256u)),
        locked_(threads_ > 1 ? Locked(observer) : Observer()),
        observer_(threads_ > 1 ? locked_ : observer),
        target_(folder, true) {}

  ~OptionsWalk() { StopWorkers(); }

  bool Run() {
    Begin();
    const bool walked = VisitTakenRecords(archive_, nullptr, true, true, [this](FileSegment* s, const FileInfoPtr& r,
                                                                             bool readable) {
      return Step(WalkItem{s, r, readable});
    });
    if (!walked) {
      StopWorkers();
      return false;
    }
    return Finish();
  }

  void Begin() {
    if (extracted_) extracted_->clear();
    buffer_.resize(64 * 1024);
    if (threads_ > 1) StartWorkers();
  }

  // The first phase, one record at a time: false ends the walk (the call
  // then fails).
  bool Step(const WalkItem& item) {
    if (Stopped() || halt_.load()) return false;
    if (!Selected(item.record->name)) return true;
    ++seq_;
    return Entry(item) || (options_.keepGoing && !Stopped());
  }

  // The phases after every record was stepped through: links, then folders'
  // modes and times, once every file is written.
  bool Finish() {
    StopWorkers();
    if (halt_.load()) return false;
    for (const WalkItem& item : links_)
      if (Stopped() || (!Link(item) && !options_.keepGoing)) return false;
    if (Stopped()) return false;
    FinishFolders();
    return ok_.load();
  }

 private:
  struct MadeFolder {
    std::string name;  // the entry's name, narrow
    FileInfoPtr record;
    size_t depth;
  };

  // A file entry handed to the workers.
  struct Job {
    WalkItem item{};
    KivStringT<wchar_t> path;
    std::shared_ptr<SharedFolder> folder;
    std::string leaf;
    std::string key;  // the path below the target, by name
    std::string id;   // the folder's identity and the leaf
    size_t seq = 0;
  };

  // What a worker owns: its buffer and a clone of each segment's stream.
  struct Worker {
    std::vector<uint8_t> buffer;
    std::vector<std::pair<FileSegment*, KivUtils::Stream>> sources;
    std::thread thread;
    KivUtils::Stream* SourceFor(FileSegment* segment) {
      for (auto& s : sources)
        if (s.first == segment) return &s.second;
      return nullptr;
    }
  };

  // The observer of the threaded walk: one call at a time, and an exception
  // from it ends the walk (false) rather than leaving a worker.
  Observer Locked(const Observer& user) {
    if (!user) return Observer();
    return [this, &user](const ZipExtractEvent& ev) {
      std::lock_guard<std::mutex> hold(observing_);
      try {
        user(ev);
      } catch (...) {
        ok_.store(false);
        aborted_.store(true);
        halt_.store(true);
      }
    };
  }

  bool Stopped() const { return options_.stop && options_.stop->load(std::memory_order_relaxed); }

  bool Selected(const KivStringT<wchar_t>& name) const {
    for (const KivStringT<wchar_t>& pattern : options_.leaveOut)
      if (EntryNameMatches(name, pattern)) return false;
    if (options_.names.empty()) return true;
    for (const KivStringT<wchar_t>& pattern : options_.names)
      if (EntryNameMatches(name, pattern)) return true;
    return false;
  }

  // Reports a failed entry; false.
  bool Failed(const FileInfo& record, KivStringViewT<wchar_t> path, ZipExtractFailure failure) {
    Report(observer_, record, path, failure);
    ok_.store(false);
    return false;
  }

  // An entry extracted; seq is its place among the selected entries, which
  // the threaded walk puts extracted in; writtenCrc: of the file or link
  // written, 0 for a folder.
  void Done(const FileInfo& record, KivStringViewT<wchar_t> path, size_t seq, uint32_t writtenCrc = 0) {
    ZipExtractEvent end = EventFor(ZipExtractEvent::End, record, path);
    end.writtenCrc = writtenCrc;
    observer_(end);
    if (!extracted_) return;
    if (!parallel_) {
      extracted_->push_back(record.name);
      return;
    }
    std::lock_guard<std::mutex> hold(results_);
    ordered_.emplace_back(seq, record.name);
  }

  // What the existing-file policy says about leaf in folder, where something
  // is: true to replace it, false for an entry that is done with (kept, or
  // refused and reported).
  bool MayReplace(const FileInfo& record, KivStringViewT<wchar_t> path, zipfs::Handle folder,
                  const std::string& leaf) {
    switch (options_.existing) {
      case ZipExistingFile::Keep:
        observer_(EventFor(ZipExtractEvent::Skipped, record, path));
        return false;
      case ZipExistingFile::Refuse:
        Failed(record, path, ZipExtractFailure::Exists);
        return false;
      default: {
        if (zipfs::KindAt(folder, leaf) == zipfs::Kind::Folder) {
          // A folder is not replaced by a file.
          observer_(EventFor(ZipExtractEvent::Begin, record, path));
          Failed(record, path, ZipExtractFailure::CannotCreate);
          return false;
        }
        return true;
      }
    }
  }

  // The folder that holds the entry, made as needed: -1 after reporting the
  // entry as failed. A file needs a name of its own ("a/." has none): nothing
  // is made for it.
  zipfs::Handle Parent(const FileInfo& record, KivStringViewT<wchar_t> path, const std::string& narrow,
                       std::string& leaf) {
    std::string_view last;
    SplitEntryPath(narrow, segments_, last);
    leaf.assign(last.data(), last.size());
    TargetFolder::Result result = TargetFolder::Result::Failed;
    const bool nameless = leaf.empty() && !IsFolderName(record.name);
    const zipfs::Handle folder = nameless ? zipfs::kNone : target_.Resolve(segments_, true, result);
    if (!zipfs::Valid(folder)) {
      observer_(EventFor(ZipExtractEvent::Begin, record, path));
      Failed(record, path, FolderFailure(result));
    }
    return folder;
  }

  // The first phase: every selected entry but links. False when it failed.
  bool Entry(const WalkItem& item) {
    const FileInfo& record = *item.record;
    if (!StaysInside(record.name)) return Failed(record, {}, ZipExtractFailure::UnsafeName);
    const KivStringT<wchar_t> path = SystemIO::Path::Combine(folder_.c_str(), record.name.c_str());
    if (!item.readable) return Failed(record, path.view(), ZipExtractFailure::Unreadable);
    if (record.deleted || record.beingWritten) return Failed(record, path.view(), ZipExtractFailure::ReadFault);
    if (IsFolderName(record.name)) return Folder(record, item.record, path);
    // Links are made only where the system lets anyone make them (not on
    // Windows, where a link entry is written as a file holding its target).
    if (zipfs::kMakesLinks && options_.restoreLinks && IsLinkRecord(record)) {
      links_.push_back(item);
      return true;
    }
    return parallel_ ? Dispatch(item, path) : File(item, path);
  }

  bool Folder(const FileInfo& record, const FileInfoPtr& shared, const KivStringT<wchar_t>& path) {
    const std::string narrow = Narrow(record.name.view());
    std::string leaf;
    zipfs::Handle parent = zipfs::kNone;
    std::shared_ptr<SharedFolder> held;
    if (parallel_) {
      held = SharedParent(record, path.view(), narrow, leaf);
      if (!held) return false;
      if (!leaf.empty()) WaitUntil([&] { return ids_.count(held->id + zipfs::NameKey(leaf)) == 0; });
      parent = held->fd;
    } else {
      parent = Parent(record, path.view(), narrow, leaf);
      if (!zipfs::Valid(parent)) return false;
    }
    observer_(EventFor(ZipExtractEvent::Begin, record, path.view()));
    if (!MakeFolderAt(parent, leaf)) return Failed(record, path.view(), ZipExtractFailure::CannotCreate);
    if ((options_.restoreModes && ModeOf(record) >= 0) || options_.restoreFolderTimes)
      folders_.push_back({narrow, shared, segments_.size()});
    Done(record, path.view(), seq_);
    return true;
  }

  bool File(const WalkItem& item, const KivStringT<wchar_t>& path) {
    const FileInfo& record = *item.record;
    std::string leaf;
    const zipfs::Handle parent = Parent(record, path.view(), Narrow(record.name.view()), leaf);
    if (!zipfs::Valid(parent)) return false;
    return WriteFile(item, path.view(), parent, leaf, buffer_, nullptr, seq_);
  }

  // A file entry into leaf of parent, through buffer (and source, when
  // given: see OpenForExtraction). False when it failed.
  bool WriteFile(const WalkItem& item, KivStringViewT<wchar_t> path, zipfs::Handle parent, const std::string& leaf,
                 std::vector<uint8_t>& buffer, KivUtils::Stream* source, size_t seq) {
    const FileInfo& record = *item.record;
    // A new file is made only where nothing is; when something is there the
    // policy decides, and a replacement is written beside the old file and
    // renamed over it once complete.
    NewFile file;
    if (!zipfs::Valid(CreateNewAt(parent, leaf, file)) && errno == EEXIST) {
      if (!MayReplace(record, path, parent, leaf)) return options_.existing == ZipExistingFile::Keep;
      CreateReplacementAt(parent, leaf, file);
    }
    observer_(EventFor(ZipExtractEvent::Begin, record, path));
    if (!zipfs::Valid(file.fd)) return Failed(record, path, ZipExtractFailure::CannotCreate);
    KivUtils::Stream entry;
    RawData raw;
    const ZipExtractFailure opened = OpenForExtraction(archive_, *item.segment, item.record, entry, &raw, source);
    if (opened != ZipExtractFailure::None) {
      Abandon(file);
      return Failed(record, path, opened);
    }
    const zipfs::Times times = TimesOf(record);
    uint32_t writtenCrc = 0;
    const ZipExtractFailure failure =
        FinishFile(file, leaf, entry, raw, record, path, observer_, &buffer, options_.stop,
                   options_.restoreModes ? ModeOf(record) : -1, options_.restoreTimes ? &times : nullptr, writtenCrc);
    if (failure != ZipExtractFailure::None) return Failed(record, path, failure);
    Done(record, path, seq, writtenCrc);
    return true;
  }

  // --- The threaded first phase ---------------------------------------------

  void StartWorkers() {
    // The segments' lookup of where each record's region ends is built here,
    // once, so that the workers only read it.
    for (FileSegment* s : archive_->segments) s->RegionEnd(0);
    queueLimit_ = 4 * static_cast<size_t>(threads_);
    try {
      workers_.reserve(threads_);
      for (unsigned i = 0; i < threads_; ++i) {
        auto w = std::make_unique<Worker>();
        w->buffer.resize(64 * 1024);
        for (FileSegment* s : archive_->segments) w->sources.emplace_back(s, s->stream.Clone());
        workers_.push_back(std::move(w));
      }
      for (auto& w : workers_) {
        Worker* worker = w.get();
        worker->thread = std::thread([this, worker] { Work(*worker); });
        ++started_;
      }
    } catch (...) {
      // As many as could be started do the work; none: one thread does.
    }
    parallel_ = started_ > 0;
  }

  // Waits for every job, ends the workers, and puts the names extracted in
  // directory order.
  void StopWorkers() noexcept {
    if (!parallel_) return;
    {
      std::lock_guard<std::mutex> hold(pool_);
      closing_ = true;
    }
    work_.notify_all();
    for (auto& w : workers_)
      if (w->thread.joinable()) w->thread.join();
    workers_.clear();
    parallel_ = false;
    if (!extracted_) return;
    try {
      std::sort(ordered_.begin(), ordered_.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& o : ordered_) extracted_->push_back(std::move(o.second));
    } catch (...) {
      ok_.store(false);
    }
    ordered_.clear();
  }

  void Work(Worker& worker) {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(pool_);
        work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++active_;
      }
      bool ok = true;
      // After a stop nothing more is begun; after a failure that ends the
      // walk, only the entries before it in directory order (which one
      // thread would have extracted) are.
      if (!Stopped() && !aborted_.load() && job.seq < haltAt_.load()) {
        try {
          ok = WriteFile(job.item, job.path.view(), job.folder->fd, job.leaf, worker.buffer,
                         worker.SourceFor(job.item.segment), job.seq);
        } catch (...) {
          ok = false;
          ok_.store(false);
          aborted_.store(true);
        }
      }
      if (!ok && (!options_.keepGoing || Stopped())) {
        size_t at = haltAt_.load();
        while (job.seq < at && !haltAt_.compare_exchange_weak(at, job.seq)) {
        }
        halt_.store(true);
      }
      job.item.record.reset();
      job.folder.reset();
      {
        std::lock_guard<std::mutex> hold(pool_);
        Unregister(job);
        --active_;
      }
      changed_.notify_all();
    }
  }

  // Waits (on the calling thread) until done() holds; done is asked with the
  // pool locked.
  template <class Done>
  void WaitUntil(Done done) {
    std::unique_lock<std::mutex> lock(pool_);
    changed_.wait(lock, done);
  }

  // Every folder prefix of key ("a/b/c": "a", "a/b").
  template <class Visit>
  static void ForEachPrefix(const std::string& key, Visit visit) {
    for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) visit(key.substr(0, at));
  }

  // With the pool locked: whether an entry in flight has key's path, lies
  // below it, or has a path that is a folder on its way.
  bool NameConflict(const std::string& key) const {
    if (paths_.count(key) || prefixes_.count(key)) return true;
    bool found = false;
    ForEachPrefix(key, [&](const std::string& p) { found = found || paths_.count(p) != 0; });
    return found;
  }

  void Register(const Job& job) {
    ++paths_[job.key];
    ForEachPrefix(job.key, [&](const std::string& p) { ++prefixes_[p]; });
    ++ids_[job.id];
  }

  static void Drop(std::unordered_map<std::string, size_t, KeyHash>& counts, const std::string& key) {
    auto at = counts.find(key);
    if (at != counts.end() && --at->second == 0) counts.erase(at);
  }

  void Unregister(const Job& job) {
    Drop(paths_, job.key);
    ForEachPrefix(job.key, [&](const std::string& p) { Drop(prefixes_, p); });
    Drop(ids_, job.id);
  }

  // Until nothing is queued or being written.
  void Drain() {
    WaitUntil([&] { return queue_.empty() && active_ == 0; });
  }

  // The threaded Parent: the entry's folder as a descriptor the workers
  // can share, once no entry in flight conflicts with its name; null after
  // reporting the entry as failed. Leaves key_ and segments_ for the entry.
  std::shared_ptr<SharedFolder> SharedParent(const FileInfo& record, KivStringViewT<wchar_t> path,
                                             const std::string& narrow, std::string& leaf) {
    std::string_view last;
    SplitEntryPath(narrow, segments_, last);
    leaf.assign(last.data(), last.size());
    TargetFolder::Result result = TargetFolder::Result::Failed;
    std::shared_ptr<SharedFolder> folder;
    if (!leaf.empty() || IsFolderName(record.name)) {
      relative_.clear();
      for (std::string_view s : segments_) {
        if (!relative_.empty()) relative_ += '/';
        relative_.append(s.data(), s.size());
      }
      key_ = relative_;
      if (!leaf.empty()) {
        if (!key_.empty()) key_ += '/';
        key_ += leaf;
      }
      key_ = zipfs::NameKey(key_);
      WaitUntil([&] { return !NameConflict(key_); });
      folder = ResolveShared(result);
    }
    if (!folder) {
      observer_(EventFor(ZipExtractEvent::Begin, record, path));
      Failed(record, path, FolderFailure(result));
    }
    return folder;
  }

  // The folder segments_ name (relative_), made as needed.
  std::shared_ptr<SharedFolder> ResolveShared(TargetFolder::Result& result) {
    result = TargetFolder::Result::Failed;
    if (!zipfs::Valid(target_.Root())) return nullptr;
    result = TargetFolder::Result::Ok;
    if (segments_.empty()) {
      if (!root_) root_ = std::make_shared<SharedFolder>(target_.Root(), false);
      return root_;
    }
    // The last folder resolved is taken again, as TargetFolder takes it.
    if (last_ && lastRelative_ == relative_) return last_;
    last_.reset();
    lastRelative_.clear();
    std::shared_ptr<SharedFolder> made;
    const zipfs::Handle own = OpenOwnWay();
    if (zipfs::Valid(own)) {
      made = std::make_shared<SharedFolder>(own, true);
    } else {
      // A link on the way, something in the way, or a folder to be made
      // where an entry in flight goes: resolved as one thread resolves it,
      // once the entries before are all written.
      Drain();
      target_.Forget();
      const zipfs::Handle fd = target_.Resolve(segments_, true, result);
      if (!zipfs::Valid(fd)) return nullptr;
      const zipfs::Handle copy = zipfs::Duplicate(fd);
      if (!zipfs::Valid(copy)) {
        result = TargetFolder::Result::Failed;
        return nullptr;
      }
      made = std::make_shared<SharedFolder>(copy, true);
    }
    last_ = made;
    lastRelative_ = relative_;
    return made;
  }

  // The folder relative_ by a walk that follows no link, made where missing
  // when nothing in flight is to be made there: its handle, or kNone for
  // the way of one thread.
  zipfs::Handle OpenOwnWay() {
    const zipfs::Handle root = target_.Root();
    if (TargetFolder::Beneath()) {
      const zipfs::Handle fd = zipfs::OpenBeneath(root, relative_.c_str(), true);
      if (zipfs::Valid(fd)) return fd;
      if (errno != ENOENT) return zipfs::kNone;
    }
    zipfs::Handle parent = root;
    for (std::string_view s : segments_) {
      const std::string name(s);
      zipfs::Handle next = zipfs::OpenFolderAt(parent, name);
      if (!zipfs::Valid(next) && errno == ENOENT) {
        const std::string id = FolderId(parent) + zipfs::NameKey(name);
        bool clear = id.size() > name.size();
        if (clear) {
          std::lock_guard<std::mutex> hold(pool_);
          clear = ids_.count(id) == 0;
        }
        if (clear && (zipfs::MakeFolderAt(parent, name) || errno == EEXIST)) next = zipfs::OpenFolderAt(parent, name);
      }
      if (parent != root) zipfs::Close(parent);
      if (!zipfs::Valid(next)) return zipfs::kNone;
      parent = next;
    }
    return parent == root ? zipfs::Duplicate(root) : parent;
  }

  // A file entry to the workers, once its folder is resolved and nothing in
  // flight is made under its name in that folder; false when it failed here.
  bool Dispatch(const WalkItem& item, const KivStringT<wchar_t>& path) {
    const FileInfo& record = *item.record;
    std::string leaf;
    std::shared_ptr<SharedFolder> folder = SharedParent(record, path.view(), Narrow(record.name.view()), leaf);
    if (!folder) return false;
    Job job;
    job.item = item;
    job.path = path;
    job.id = folder->id + zipfs::NameKey(leaf);
    job.folder = std::move(folder);
    job.leaf = std::move(leaf);
    job.key = key_;
    job.seq = seq_;
    {
      std::unique_lock<std::mutex> lock(pool_);
      changed_.wait(lock, [&] { return ids_.count(job.id) == 0 && queue_.size() < queueLimit_; });
      Register(job);
      queue_.push_back(std::move(job));
    }
    work_.notify_one();
    return true;
  }

  // --- The final phases -------------------------------------------------------
  // The second phase: a link entry, made when its target stays inside.
  bool Link(const WalkItem& item) {
    const FileInfo& record = *item.record;
    const KivStringT<wchar_t> path = SystemIO::Path::Combine(folder_.c_str(), record.name.c_str());
    // The link's folder must be where its name says, with no link on the
    // way (one made by this archive included): its ".." steps then stay
    // inside. Nothing is made for a link that is refused.
    const std::string narrow = Narrow(record.name.view());
    std::string_view last;
    SplitEntryPath(narrow, segments_, last);
    const std::string leaf(last);
    const size_t depth = segments_.size();
    TargetFolder::Result result;
    zipfs::Handle parent = target_.Resolve(segments_, false, result, true);
    if (!zipfs::Valid(parent) && result == TargetFolder::Result::Escapes) {
      observer_(EventFor(ZipExtractEvent::Begin, record, path.view()));
      return Failed(record, path.view(), ZipExtractFailure::UnsafeLink);
    }
    const bool replace = zipfs::Valid(parent) && zipfs::KindAt(parent, leaf) != zipfs::Kind::None;
    if (replace && !MayReplace(record, path.view(), parent, leaf)) return options_.existing == ZipExistingFile::Keep;
    observer_(EventFor(ZipExtractEvent::Begin, record, path.view()));
    // The target: the whole data, its size and CRC-32 as recorded (a damaged
    // target is not made into a link).
    constexpr size_t kMaxTarget = PATH_MAX;
    if (record.uncompressedSize > kMaxTarget) return Failed(record, path.view(), ZipExtractFailure::UnsafeLink);
    KivUtils::Stream entry;
    const ZipExtractFailure opened = OpenForExtraction(archive_, *item.segment, item.record, entry);
    if (opened != ZipExtractFailure::None) return Failed(record, path.view(), opened);
    std::string target;
    for (;;) {
      size_t got = 0;
      if (!entry.Read(buffer_.data(), buffer_.size(), got)) return Failed(record, path.view(), ZipExtractFailure::ReadFault);
      if (got == 0) break;
      target.append(reinterpret_cast<const char*>(buffer_.data()), got);
      if (target.size() > kMaxTarget) return Failed(record, path.view(), ZipExtractFailure::ReadFault);
      ZipExtractEvent ev = EventFor(ZipExtractEvent::Data, record, path.view());
      ev.data = buffer_.data();
      ev.size = got;
      observer_(ev);
    }
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(target.data()), static_cast<uInt>(target.size())));
    if (target.size() != record.uncompressedSize || crc != record.crc)
      return Failed(record, path.view(), ZipExtractFailure::ReadFault);
    if (leaf.empty() || !LinkTargetStaysInside(target, depth))
      return Failed(record, path.view(), ZipExtractFailure::UnsafeLink);
    if (!zipfs::Valid(parent)) {
      SplitEntryPath(narrow, segments_, last);
      parent = target_.Resolve(segments_, true, result, true);
      if (!zipfs::Valid(parent))
        return Failed(record, path.view(),
                      result == TargetFolder::Result::Escapes ? ZipExtractFailure::UnsafeLink
                                                              : ZipExtractFailure::CannotCreate);
    }

    std::string made = leaf;
    if (replace) {
      // A link is made beside the old file under a free name, then renamed
      // over it.
      const zipfs::Handle fd = zipfs::CreateSiblingAt(parent, made);
      if (!zipfs::Valid(fd)) return Failed(record, path.view(), ZipExtractFailure::CannotCreate);
      zipfs::Close(fd);
      zipfs::RemoveAt(parent, made);
    }
    if (!zipfs::MakeLinkAt(parent, target, made)) return Failed(record, path.view(), ZipExtractFailure::CannotCreate);
    if (replace && !zipfs::RenameAt(parent, made, leaf)) {
      zipfs::RemoveAt(parent, made);
      return Failed(record, path.view(), ZipExtractFailure::CannotCreate);
    }
    if (options_.restoreTimes) zipfs::SetLinkTimesAt(parent, leaf, TimesOf(record));
    Done(record, path.view(), seq_, crc);
    return true;
  }

  // The last phase: folders' modes and times, deepest first, once nothing
  // more is written into them. Each is reached below the target folder again
  // and opened without following a link, so nothing but the folder made is
  // changed.
  void FinishFolders() {
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const MadeFolder& a, const MadeFolder& b) { return a.depth > b.depth; });
    for (const MadeFolder& f : folders_) {
      std::string_view leaf;
      SplitEntryPath(f.name, segments_, leaf);  // a folder name: every segment is a folder
      if (segments_.empty()) continue;
      const std::string last(segments_.back());
      segments_.pop_back();
      TargetFolder::Result result;
      const zipfs::Handle parent = target_.Resolve(segments_, false, result);
      if (!zipfs::Valid(parent)) continue;
      const zipfs::Handle fd = zipfs::OpenFolderToChangeAt(parent, last);
      if (!zipfs::Valid(fd)) continue;
      if (options_.restoreFolderTimes) zipfs::SetTimes(fd, TimesOf(*f.record));
      const int mode = options_.restoreModes ? ModeOf(*f.record) : -1;
      if (mode >= 0) zipfs::SetMode(fd, static_cast<unsigned>(mode));
      zipfs::Close(fd);
    }
  }

  ZipFileImpl* archive_;
  const KivStringT<wchar_t> folder_;
  const ZipExtractOptions& options_;
  ZipFile::NameList* extracted_;
  const unsigned threads_;
  std::mutex observing_;  // held around each call of the caller's observer
  const Observer locked_;
  const Observer& observer_;
  TargetFolder target_;
  std::vector<uint8_t> buffer_;
  std::vector<std::string_view> segments_;
  std::vector<WalkItem> links_;
  std::vector<MadeFolder> folders_;
  std::atomic<bool> ok_{true};
  // Set when the walk is to end: a failure without keepGoing, a stop, an
  // exception on a worker.
  std::atomic<bool> halt_{false};
  // Of the threaded walk: the place of the first entry whose failure ends
  // the walk, and whether an exception did.
  std::atomic<size_t> haltAt_{SIZE_MAX};
  std::atomic<bool> aborted_{false};
  size_t seq_ = 0;  // the place of the entry being stepped among those selected

  // The threaded walk (calling thread only, but for what pool_ guards).
  bool parallel_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  unsigned started_ = 0;
  size_t queueLimit_ = 0;
  std::string relative_, key_;  // of the entry being stepped
  std::shared_ptr<SharedFolder> root_, last_;
  std::string lastRelative_;
  std::mutex pool_;  // guards what follows
  std::condition_variable work_;     // a job queued, or closing
  std::condition_variable changed_;  // a job done
  std::deque<Job> queue_;
  size_t active_ = 0;
  bool closing_ = false;
  // The entries in flight (queued or being written): their paths by name,
  // the folders on their ways, and their identities (folder and leaf).
  std::unordered_map<std::string, size_t, KeyHash> paths_, prefixes_, ids_;
  std::mutex results_;  // guards ordered_
  std::vector<std::pair<size_t, KivStringT<wchar_t>>> ordered_;
};

}  // namespace

void FileSegment::SetRegionOffsets(std::vector<uint64_t> offsets) const {
  offsets_ = std::move(offsets);
  std::sort(offsets_.begin(), offsets_.end());
  offsetsEntries_ = entries.size();
  offsetsLeftOut_ = leftOut.size();
  offsetsEnd_ = dataEnd;
}

uint64_t FileSegment::RegionEnd(uint64_t offset) const {
  if (offset >= dataEnd) return 0;
  if (offsetsEntries_ != entries.size() || offsetsLeftOut_ != leftOut.size() || offsetsEnd_ != dataEnd) {
    offsets_.clear();
    offsets_.reserve(entries.size() + leftOut.size());
    for (const FileInfoPtr& e : entries) offsets_.push_back(e->localHeaderOffset);
    for (const LeftOutEntry& e : leftOut) offsets_.push_back(e.record->localHeaderOffset);
    std::sort(offsets_.begin(), offsets_.end());
    offsetsEntries_ = entries.size();
    offsetsLeftOut_ = leftOut.size();
    offsetsEnd_ = dataEnd;
  }
  // The record itself is one of the offsets; a second one equal to it is
  // another record's header.
  auto at = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
  if (at == offsets_.end() || *at != offset) return 0;  // not a record of this segment
  ++at;
  if (at == offsets_.end()) return dataEnd;
  return *at == offset ? 0 : *at;
}

bool EntryNameMatches(KivStringViewT<wchar_t> name, KivStringViewT<wchar_t> pattern) noexcept {
  // Compared in place: this runs for every record a deletion or a folder
  // entry looks at.
  if (!pattern.empty() && pattern.back() == L'/') {
    if (pattern.size() > name.size()) return false;
    name = name.substr(0, pattern.size());
  }
  return zipname::EqualIgnoringCase(name, pattern);
}

bool ZipFile::DoesFileExist(const wchar_t* name) const {
  try {
    if (!impl_ || !name) return false;
    for (const FileSegment* s : impl_->segments)
      if (s->FindEntry(name)) return true;
    return false;
  } catch (...) {
    return false;
  }
}

std::vector<ZipFileInfo> ZipFile::GetFileInfo(const wchar_t* pattern) const {
  try {
    return Collect<ZipFileInfo>(impl_, pattern, InfoOf);
  } catch (...) {
    return {};
  }
}

std::vector<ZipEntryDetails> ZipFile::GetEntryDetails(const wchar_t* pattern) const {
  try {
    return Collect<ZipEntryDetails>(impl_, pattern, DetailsOf);
  } catch (...) {
    return {};
  }
}

void ZipFile::ForEachEntry(const wchar_t* pattern,
                           KivUtils::basic_safe_function<void(const ZipEntryView&)> fn) const {
  try {
    if (!impl_ || !fn) return;
    // The records of the start, each held during its call: it stays alive
    // and unchanged whatever fn does to the archive.
    VisitTakenRecords(impl_, pattern, true, false, [&](FileSegment*, const FileInfoPtr& r, bool) {
      fn(ViewOf(*r));
      return true;
    });
  } catch (...) {
  }
}

ZipFile::NameList ZipFile::GetFileNames(const wchar_t* pattern) const {
  try {
    NameList names;
    std::vector<ZipFileInfo> infos = GetFileInfo(pattern);
    names.reserve(infos.size());
    for (ZipFileInfo& i : infos) names.push_back(std::move(i.name));
    return names;
  } catch (...) {
    return {};
  }
}

void ZipFile::ForEachFileName(KivUtils::basic_safe_function<void(KivStringViewT<wchar_t>)> fn) const {
  try {
    if (!impl_ || !fn) return;
    // The records of the start, each held during its call (names never
    // change): the function may add, delete or replace entries.
    VisitTakenRecords(impl_, nullptr, true, false, [&](FileSegment*, const FileInfoPtr& r, bool) {
      fn(r->name.view());
      return true;
    });
  } catch (...) {
  }
}

bool ZipFile::ExtractFile(const wchar_t* name, const wchar_t* path) const {
  try {
    if (!impl_ || !name || !path) return false;
    for (FileSegment* s : impl_->segments) {
      const FileInfoPtr record = s->FindEntry(name);
      if (!record) continue;
      // The caller's folder is taken as named; the file itself is made in
      // it without following a link at path (one there is replaced).
      const std::wstring_view full(path);
#if defined(_WIN32)
      const size_t slash = full.find_last_of(L"/\\");
#else
      const size_t slash = full.rfind(L'/');
#endif
      std::wstring folder = slash == std::wstring_view::npos ? std::wstring(L".")
                                                             : std::wstring(full.substr(0, slash == 0 ? 1 : slash));
#if defined(_WIN32)
      // "C:\\x": the folder is the drive's root, not its current folder.
      if (slash != std::wstring_view::npos && folder.size() == 2 && folder[1] == L':') folder = full.substr(0, 3);
#endif
      const std::string leaf = Narrow(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
      if (IsFolderName(record->name) && leaf.empty() && slash != std::wstring_view::npos) {
        // "dir/" names the folder itself.
        return zipfs::MakeFolderAtPath(path);
      }
      const zipfs::Handle fd = zipfs::OpenRootFolder(folder.c_str(), false);
      if (!zipfs::Valid(fd)) return false;
      const bool ok = ExtractRecordAt(impl_, *s, record, fd, leaf, KivStringViewT<wchar_t>(path), Observer(), nullptr);
      zipfs::Close(fd);
      return ok;
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool ZipFile::ExtractToDirectory(const wchar_t* folder, const NameList& leaveOut, NameList* extracted) const {
  try {
    return ExtractAll(impl_, folder, leaveOut, extracted, Observer());
  } catch (...) {
    return false;
  }
}

bool ZipFile::ExtractToDirectory(const wchar_t* folder, const NameList& leaveOut, NameList* extracted,
                                 KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer) const {
  try {
    return ExtractAll(impl_, folder, leaveOut, extracted, observer);
  } catch (...) {
    return false;
  }
}

bool ZipFile::ExtractWithOptions(const wchar_t* folder, const ZipExtractOptions& options, NameList* extracted,
                                 KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer) const {
  return ExtractWithOptions(folder, options, extracted, std::move(observer), 1);
}

bool ZipFile::ExtractWithOptions(const wchar_t* folder, const ZipExtractOptions& options, NameList* extracted,
                                 KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer,
                                 unsigned threads) const {
  try {
    if (!impl_ || !folder) return false;
    return OptionsWalk(impl_, folder, options, extracted, observer, threads).Run();
  } catch (...) {
    return false;
  }
}

bool ZipFile::ExtractArchive(const wchar_t* path, const wchar_t* folder, const ZipExtractOptions& options,
                             KivUtils::basic_safe_function<bool(const ZipArchiveSummary&)> ready,
                             KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer) {
  return ExtractArchive(path, folder, options, std::move(ready), std::move(observer), 1);
}

bool ZipFile::ExtractArchive(const wchar_t* path, const wchar_t* folder, const ZipExtractOptions& options,
                             KivUtils::basic_safe_function<bool(const ZipArchiveSummary&)> ready,
                             KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer,
                             unsigned threads) {
  try {
    if (!path || !folder) return false;
    KivUtils::Stream stream = KivUtils::FileStream::OpenForRead(path);
    if (!stream) return false;
    // An archive of one segment that holds no records: the entry streams
    // need a segment and an archive to read through; the records come from
    // the walk and go with their step.
    ZipFileRef archive(new ZipFileImpl, false);
    auto owned = std::make_unique<FileSegment>(stream, true);
    archive->segments.reserve(1);
    archive->sourceSegments.reserve(1);
    archive->segments.push_back(owned.get());
    FileSegment* segment = owned.release();
    archive->sourceSegments.push_back(segment);

    // First the directory once for where the entries lie (the overlap check
    // needs every offset) and what they hold.
    std::vector<uint64_t> offsets;
    ZipArchiveSummary summary{};
    const bool read = WalkCentralDirectory(
        segment->stream, false, false,
        [&](const CentralDirectoryPlace& place) {
          segment->dataEnd = place.offset;
          segment->comment = place.comment;
          offsets.reserve(static_cast<size_t>(place.entries));
          return true;
        },
        [&](CentralRecord& r) {
          offsets.push_back(r.record->localHeaderOffset);
          ++summary.records;
          const uint64_t size = r.record->uncompressedSize;
          summary.uncompressedSize =
              size > UINT64_MAX - summary.uncompressedSize ? UINT64_MAX : summary.uncompressedSize + size;
          return true;
        });
    if (!read) return false;
    segment->SetRegionOffsets(std::move(offsets));
    if (ready && !ready(summary)) return false;

    // Then again, extracting as it goes.
    OptionsWalk walk(archive.get(), folder, options, nullptr, observer, threads);
    walk.Begin();
    const bool walked = WalkCentralDirectory(
        segment->stream, false, false, [](const CentralDirectoryPlace&) { return true; },
        [&](CentralRecord& r) { return walk.Step(WalkItem{segment, r.record, r.readable}); });
    return walked && walk.Finish();
  } catch (...) {
    return false;
  }
}

// --- Every record, readable or not, and entries by position -----------------

std::vector<ZipEntryDetails> ZipFile::GetUnreadableEntries(const wchar_t* pattern) const {
  try {
    std::vector<ZipEntryDetails> out;
    VisitTakenRecords(impl_, pattern, false, true, [&](FileSegment*, const FileInfoPtr& r, bool) {
      out.push_back(DetailsOf(*r));
      return true;
    });
    return out;
  } catch (...) {
    return {};
  }
}

void ZipFile::ForEachRecord(const wchar_t* pattern,
                            KivUtils::basic_safe_function<void(const ZipEntryView&, bool readable)> fn) const {
  try {
    if (!impl_ || !fn) return;
    VisitTakenRecords(impl_, pattern, true, true, [&](FileSegment*, const FileInfoPtr& r, bool readable) {
      fn(ViewOf(*r), readable);
      return true;
    });
  } catch (...) {
  }
}

KivUtils::Stream ZipFile::OpenEntry(size_t index, bool randomAccess) const {
  try {
    if (!impl_) return {};
    auto open = [&](FileSegment& s, const FileInfoPtr& r) {
      return ZipReadStream::OpenEntryStream(s, r, ZipFileRef(impl_, true), false, randomAccess);
    };
    // Nothing is ever deleted from an archive opened ReadOnly: the position
    // is an index into the records themselves.
    if (impl_->mode == ReadOnly) {
      size_t at = index;
      for (FileSegment* s : impl_->segments) {
        if (at >= s->entries.size()) {
          at -= s->entries.size();
          continue;
        }
        if (!s->entries[at]->deleted) return open(*s, s->entries[at]);
        break;  // not so after all: counted below
      }
    }
    size_t at = index;
    for (FileSegment* s : impl_->segments)
      for (const FileInfoPtr& r : s->entries) {
        if (r->deleted) continue;
        if (at == 0) return open(*s, r);
        --at;
      }
    return {};
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> ZipFile::GetComment() const {
  try {
    if (!impl_ || impl_->segments.empty()) return {};
    return impl_->segments.back()->comment;
  } catch (...) {
    return {};
  }
}
