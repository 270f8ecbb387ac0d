// The in-memory model of an open archive.
//
// ZipFileImpl (reference counted) owns one or more FileSegments: the file that
// was opened or created, and the temporary files that take new entries when
// that file may not be written in place. Each segment lists its entry records
// (FileInfo, shared with the entry streams that copy them) in archive order,
// and indexes them by lower-cased name.
//
//   segments        every segment, owning, in creation order (= archive order)
//   sourceSegments  segments whose live entries a save copies into the
//                   write segment; never holds the write segment
//   writeSegment    the segment that takes new entries, or null
#pragma once

#include <quarn/zipfile.h>

#include <kiv/functional.h>
#include <kiv/refcount.h>
#include <kiv/stream.h>
#include <kiv/string.h>

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct z_stream_s;  // zlib's stream state

// An extra field carried through unchanged (one the archive code does not
// interpret itself).
struct ExtraField {
  uint16_t id = 0;
  std::vector<uint8_t> data;
};

// One entry record.
struct FileInfo {
  KivStringT<wchar_t> name;  // '/' separated; a trailing '/' marks a folder
  KivStringT<wchar_t> comment;
  uint64_t modifiedTime = 0;  // FILETIME, UTC
  uint64_t accessedTime = 0;
  uint64_t createdTime = 0;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;   // general-purpose flags; bit 3 is cleared on reading
  uint16_t method = 0;  // 0 stored, 8 deflate
  uint16_t internalAttributes = 0;
  uint32_t crc = 0;
  uint32_t externalAttributes = 0;  // low byte: MS-DOS attribute bits
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;  // in its own file segment
  std::vector<ExtraField> extraFields;
  // The system the entry was made on (the high byte of "version made by"),
  // which tells how externalAttributes are to be read: 0 MS-DOS, 3 Unix.
  // Kept so that saving an entry made elsewhere keeps its attributes'
  // meaning.
  uint8_t madeByHost = 0;
  // The modification time of the Info-ZIP extended timestamp field (0x5455),
  // as FILETIME; 0 when there is none. Read only: the field itself stays in
  // extraFields and is written back as it was.
  uint64_t extendedModifiedTime = 0;
  // The times came from the DOS date and time of the header (no NTFS field):
  // local time, two-second steps. False for records made here.
  bool timesFromDos = false;
  bool deleted = false;       // skipped by lookups and listings, not saved
  bool beingWritten = false;  // a write stream is open on it
};

// Shared ownership, made with std::make_shared (record and counts in one
// allocation).
using FileInfoPtr = std::shared_ptr<FileInfo>;

// A name looked up in the index as its lower-cased form, without making a
// lower-cased copy of it.
struct FoldedName {
  KivStringViewT<wchar_t> name;
};

// 32-bit FNV-1a over the name's UTF-16 code units, so that the index hashes
// the same on every platform whatever the width of wchar_t. A FoldedName
// hashes as its lower-cased form does.
struct EntryNameHash {
  using is_transparent = void;
  size_t operator()(KivStringViewT<wchar_t> key) const noexcept;
  size_t operator()(FoldedName key) const noexcept;
};

struct EntryNameEqual {
  using is_transparent = void;
  bool operator()(KivStringViewT<wchar_t> a, KivStringViewT<wchar_t> b) const noexcept {
    return a == b;
  }
  bool operator()(FoldedName a, KivStringViewT<wchar_t> b) const noexcept;
  bool operator()(KivStringViewT<wchar_t> a, FoldedName b) const noexcept { return (*this)(b, a); }
};

// Keys and nodes come from the segment's own memory pool: the index of a
// large archive is built and let go in a few large pieces.
using EntryIndex =
    std::pmr::unordered_map<std::pmr::wstring, FileInfoPtr, EntryNameHash, EntryNameEqual>;

// A central directory entry that opening could not accept (encrypted, patched
// data, masked directory, or a compression method other than 0 and 8). It is
// never listed or opened; the record and the header's own bytes are kept so
// that a rebuilt archive can carry the entry over unchanged instead of
// dropping it.
struct LeftOutEntry {
  FileInfoPtr record;                  // decoded like any accepted entry; deleted when a new
                                       // entry of its name replaces it
  std::vector<uint8_t> centralHeader;  // the header as the directory held it (flags untouched),
                                       // with its name, extra field and comment
  size_t before = 0;                   // how many accepted entries preceded it in the directory
};

// One file of the archive.
struct FileSegment {
  FileSegment(KivUtils::Stream s, bool readOnlySegment);
  ~FileSegment();
  FileSegment(const FileSegment&) = delete;
  FileSegment& operator=(const FileSegment&) = delete;

  // The live record of that name, case ignored: the latest one indexed under
  // the lower-cased name, else the first live record in entries whose name
  // equals it ignoring case. Null when there is none.
  FileInfoPtr FindEntry(KivStringViewT<wchar_t> name) const;
  // Every live record of that name, case ignored, oldest first: through the
  // index alone when it knows that no two records share a name.
  std::vector<FileInfoPtr> LiveEntriesNamed(KivStringViewT<wchar_t> name) const;
  // False only when no record lies at or below folder (a name ending in
  // '/'), case ignored; true may be a false alarm (a deleted record, two
  // prefixes with one hash), to be settled by looking at the records.
  bool MayHoldBelow(KivStringViewT<wchar_t> folder) const;
  // True when a write stream is open on any of its records.
  bool HasEntryBeingWritten() const;
  // The opened file in mode Append is about to be written over: keeps the
  // bytes from its old central directory to its end (once), so that a save
  // that fails can put them back. False when they cannot be read.
  bool KeepOpenedTail();
  // True when its newest record is being written. A segment takes no new
  // entry while one is being written into it, so that is the only record
  // that can be.
  bool LastEntryBeingWritten() const;
  // True when any of its records (left-out ones included) is deleted.
  bool HasDeletedEntry() const;
  // Drops the records from entries[count] on (and their index entries).
  void TruncateEntries(size_t count);
  // The file behind the stream, or empty (no stream, or not a file stream).
  KivStringT<wchar_t> GetSegmentPath() const;
  // Where the entry whose local header is at offset must end so as to
  // overlap no other record of this segment (left-out and deleted ones
  // included) and not what follows the entries (the central directory, or
  // where the next entry goes): the nearest offset of another record above
  // it, else dataEnd. 0 when another record starts at offset too, or offset
  // is not below dataEnd. The sorted offsets are kept between calls while
  // the records and dataEnd stay as they are.
  uint64_t RegionEnd(uint64_t offset) const;

  // Lower-cased name -> latest record under it, over every record of
  // entries. Built on first use (FindEntry's first lookup walks the
  // records instead) and brought up to date with the records appended
  // since, so opening an archive that is only listed, or looked into once,
  // never pays for it. Records are only ever appended to entries (deletion marks
  // them), which is what keeps the catching up sound.
  EntryIndex& Index() const;

  std::vector<FileInfoPtr> entries;  // archive order, deleted ones included
  KivUtils::Stream stream;
  uint64_t dataEnd = 0;  // where the next local header goes
  bool readOnly = false;
  bool modified = false;
  KivStringT<wchar_t> comment;        // the archive comment
  std::vector<LeftOutEntry> leftOut;  // entries opening did not accept, in directory order

  // A temporary file made for new entries or a rebuild: deleted when the
  // archive goes without having moved it into the archive's place.
  KivStringT<wchar_t> temporaryPath;

  // The archive file opened in mode Append: new entries overwrite its
  // central directory. What they overwrite is kept, so that a save that
  // cannot complete can put the old directory back.
  struct OpenedTail {
    bool armed = false;        // opened in Append mode over an archive
    bool captured = false;     // bytes holds the file from offset to its end as it was
    bool overwritten = false;  // new entries may have written over it since
    bool adopted = false;      // a save copied every entry out of the file
    uint64_t offset = 0;       // where the old central directory began
    uint64_t size = 0;         // the file's size when it was opened
    size_t entries = 0;        // entries[0, entries) are those the file was opened with
    size_t leftOut = 0;        // leftOut[0, leftOut) likewise
    KivStringT<wchar_t> comment;
    std::vector<uint8_t> bytes;
    // The directory as read, and where in it the header of each of
    // entries[0, entries) lies (start, length), when keepDirectory was set
    // before the directory was read.
    bool keepDirectory = false;
    std::vector<uint8_t> directory;
    std::vector<std::pair<size_t, size_t>> headers;
  } openedTail;

 private:
  mutable std::pmr::monotonic_buffer_resource pool_;  // before index_, which uses it
  mutable EntryIndex index_;
  mutable size_t indexed_ = 0;     // entries[0, indexed_) are in index_
  mutable bool lookedUp_ = false;  // FindEntry has been called
  mutable bool sharedNames_ = false;  // two of entries[0, indexed_) have one lower-cased name
  // Hashes of the lower-cased folder prefixes ("a/", "a/b/") of the names
  // of entries[0, prefixed_).
  mutable std::unordered_set<uint64_t> prefixes_;
  mutable size_t prefixed_ = 0;
  // RegionEnd's sorted record offsets, made for these counts and dataEnd.
  mutable std::vector<uint64_t> offsets_;
  mutable size_t offsetsEntries_ = ~size_t{0};
  mutable size_t offsetsLeftOut_ = 0;
  mutable uint64_t offsetsEnd_ = 0;
};

// Compressed output of an entry is gathered in a buffer of this size, after
// room for the entry's local header, which goes out with the first output.
constexpr size_t kDeflateBufferSize = 64 * 1024;
constexpr size_t kDeflateHeaderRoom = 4096;

// Deflate states and the output buffer kept between entries: setting up a
// deflate state costs more than compressing a small entry, so an archive
// that takes many entries resets a kept one instead (the output is the same).
class DeflaterPool {
 public:
  DeflaterPool() = default;
  DeflaterPool(const DeflaterPool&) = delete;
  DeflaterPool& operator=(const DeflaterPool&) = delete;
  ~DeflaterPool();

  // A raw deflate state (window bits -15, memory level 8, default strategy)
  // at level, reset; null when none can be made. The caller owns it until it
  // gives it back.
  z_stream_s* Take(int level);
  // Takes the state back (resetting it), or ends it when one is kept for that
  // level already.
  void Give(int level, z_stream_s* state);
  // A 64 KiB output buffer, kept or new; empty when none can be allocated.
  std::unique_ptr<uint8_t[]> TakeBuffer();
  void GiveBuffer(std::unique_ptr<uint8_t[]> buffer);

 private:
  static int Slot(int level);
  z_stream_s* states_[9] = {};  // levels 1 to 9
  std::unique_ptr<uint8_t[]> buffer_;
};

namespace zipformat {
// The last FILETIME turned into a DOS date and time, so that writing the
// headers of many entries of the same two seconds converts it once.
struct DosTimeCache {
  bool valid = false;
  uint64_t fileTime = 0;
  uint16_t date = 0, time = 0;
  void Convert(uint64_t ft, uint16_t& dosDate, uint16_t& dosTime) noexcept;
};
}  // namespace zipformat

class ZipFileImpl : public KivUtils::details::RefCountBase {
 public:
  ZipFileImpl() noexcept = default;

  // A handle that takes over one reference to this archive.
  static ZipFile MakeHandle(KivUtils::comlike_ptr<ZipFileImpl> impl) noexcept {
    return ZipFile(std::move(impl));
  }
  // The archive behind a handle (null for a null handle).
  static ZipFileImpl* Of(const ZipFile& file) noexcept { return file.impl_; }

  // Saves the archive: refused (false, nothing changed) while anything but
  // the caller holds a reference or an entry is being written; true when
  // nothing was modified, after releasing every segment's stream.
  bool Commit() noexcept;
  bool IsModified() const noexcept;
  // Makes a temporary file in the folder of the last segment (the system
  // temporary folder when that has no path) and installs it as the write
  // segment; the former write segment becomes a source segment. Calls
  // onNewFileSegment and returns its answer. False, changing nothing, when
  // the file cannot be made.
  bool StartNewSegment() noexcept;
  // The archive file that was opened or created.
  FileSegment* OpenedSegment() const noexcept;
  // Puts the opened file's old central directory back when new entries have
  // written over it (mode Append), so that the file opens as it did: after
  // the data written since, keeping it for another save, where that can be
  // done; exactly as it was, the newer data cut off, otherwise or when
  // exactly is set.
  void RestoreOpenedFile(bool exactly = false) noexcept;
  // What the last release of a discarded archive does instead of saving: the
  // opened file as it was opened (RestoreOpenedFile, exactly), or, for an
  // archive that Create made, its stream empty again.
  void ForgetChanges() noexcept;

  std::vector<FileSegment*> sourceSegments;
  FileSegment* writeSegment = nullptr;
  std::vector<FileSegment*> segments;
  KivUtils::Delegate<bool()> onNewFileSegment;
  ZipFile::OpenMode mode = ZipFile::ReadOnly;
  bool created = false;
  bool discarded = false;  // the last release forgets the changes rather than saving them

  DeflaterPool deflaters;
  zipformat::DosTimeCache dosTimes;  // for the headers of new entries
  // Names of entries written through a stream the caller released, whose
  // finishing failed: they were dropped, and no save can be complete until
  // an entry of each name has been written again.
  std::vector<KivStringT<wchar_t>> lostEntries;

 protected:
  ~ZipFileImpl() override;
  // The last reference went: save, then destroy.
  void OnFinalRelease() noexcept override;
};

using ZipFileRef = KivUtils::comlike_ptr<ZipFileImpl>;

// Finds the end records of the segment's stream, checks them and reads the
// central directory into the segment: entries, dataEnd (the
// directory's offset), comment, and the entries it cannot accept in leftOut.
// False when the stream holds no acceptable archive; the segment may then
// hold part of what was read and is to be discarded.
bool ParseCentralDirectory(FileSegment& segment, bool lowerCaseNames);

// The entry-name rule of leave-out lists, deletion and replacement: a
// pattern ending in '/' matches the folder entry and every name below it
// (case ignored); any other pattern matches the whole name, case ignored. No
// wildcards; back-slashes are not converted.
bool EntryNameMatches(KivStringViewT<wchar_t> name, KivStringViewT<wchar_t> pattern) noexcept;
