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
#include <unordered_map>
#include <vector>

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
  uint16_t flags = 0;  // general-purpose flags; bit 3 is cleared on reading
  uint16_t method = 0;  // 0 stored, 8 deflate
  uint16_t internalAttributes = 0;
  uint32_t crc = 0;
  uint32_t externalAttributes = 0;  // low byte: MS-DOS attribute bits
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;  // in its own file segment
  std::vector<ExtraField> extraFields;
  bool deleted = false;       // skipped by lookups and listings, not saved
  bool beingWritten = false;  // a write stream is open on it
};

// Shared ownership, made with std::make_shared (record and counts in one
// allocation).
using FileInfoPtr = std::shared_ptr<FileInfo>;

// 32-bit FNV-1a over the name's UTF-16 code units, so that the index hashes
// the same on every platform whatever the width of wchar_t.
struct EntryNameHash {
  size_t operator()(const KivStringT<wchar_t>& key) const noexcept;
};

using EntryIndex = std::unordered_map<KivStringT<wchar_t>, FileInfoPtr, EntryNameHash>;

// A central directory entry that opening could not accept (encrypted, patched
// data, masked directory, or a compression method other than 0 and 8). It is
// never listed or opened; the record and the header's own bytes are kept so
// that a rebuilt archive can carry the entry over unchanged instead of
// dropping it.
struct LeftOutEntry {
  FileInfoPtr record;                  // decoded like any accepted entry
  std::vector<uint8_t> centralHeader;  // the header as the directory held it (flags untouched),
                                       // with its name, extra field and comment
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
  // True when a write stream is open on any of its records.
  bool HasEntryBeingWritten() const;
  // The file behind the stream, or empty (no stream, or not a file stream).
  KivStringT<wchar_t> GetSegmentPath() const;

  // Lower-cased name -> latest record under it, over every record of
  // entries. Built on first use and brought up to date with the records
  // appended since, so opening an archive that is only listed never pays
  // for it. Records are only ever appended to entries (deletion marks
  // them), which is what keeps the catching up sound.
  EntryIndex& Index() const;

  std::vector<FileInfoPtr> entries;  // archive order, deleted ones included
  KivUtils::Stream stream;
  uint64_t dataEnd = 0;  // where the next local header goes
  bool readOnly = false;
  bool modified = false;
  KivStringT<wchar_t> comment;  // the archive comment
  std::vector<LeftOutEntry> leftOut;  // entries opening did not accept, in directory order

 private:
  mutable EntryIndex index_;
  mutable size_t indexed_ = 0;  // entries[0, indexed_) are in index_
};

class ZipFileImpl : public KivUtils::details::RefCountBase {
 public:
  ZipFileImpl() noexcept = default;

  // A handle that takes over one reference to this archive.
  static ZipFile MakeHandle(KivUtils::comlike_ptr<ZipFileImpl> impl) noexcept { return ZipFile(std::move(impl)); }
  // The archive behind a handle (null for a null handle).
  static ZipFileImpl* Of(const ZipFile& file) noexcept { return file.impl_; }

  // Saves the archive: refused (false, nothing changed) while anything but
  // the caller holds a reference or an entry is being written; true when
  // nothing was modified, after releasing every segment's stream.
  bool Commit() noexcept;
  bool IsModified() const noexcept;

  std::vector<FileSegment*> sourceSegments;
  FileSegment* writeSegment = nullptr;
  std::vector<FileSegment*> segments;
  KivUtils::Delegate<bool()> onNewFileSegment;
  ZipFile::OpenMode mode = ZipFile::ReadOnly;
  bool created = false;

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
