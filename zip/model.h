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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct z_stream_s;  // zlib's stream state

class PackedArena;

// An array held in one allocation together with its length, and nothing at
// all when it is empty: 8 bytes in the record, against 24 or 32 for a vector
// or a string, for what most entries do not have (a comment, extra fields
// the code does not interpret). The allocation may also be borrowed from a
// PackedArena that outlives the array (that of a block of records, whose
// records it serves): such an array is not freed with it, and a copy or a
// move of it gets an allocation of its own.
template <class T>
class PackedArray {
 public:
  PackedArray() noexcept = default;
  PackedArray(const T* data, size_t size) { Assign(data, size); }
  PackedArray(const PackedArray& o) { Assign(o.data(), o.size()); }
  PackedArray(PackedArray&& o) {
    if (o.Borrowed()) {
      Assign(o.data(), o.size());
    } else {
      block_ = o.block_;
      o.block_ = 0;
    }
  }
  PackedArray& operator=(const PackedArray& o) {
    if (this != &o) Assign(o.data(), o.size());
    return *this;
  }
  PackedArray& operator=(PackedArray&& o) {
    if (this == &o) return *this;
    if (o.Borrowed()) return *this = static_cast<const PackedArray&>(o);
    Release();
    block_ = o.block_;
    o.block_ = 0;
    return *this;
  }
  ~PackedArray() { Release(); }

  const T* data() const noexcept {
    return block_ ? reinterpret_cast<const T*>(Block() + 1) : nullptr;
  }
  size_t size() const noexcept { return block_ ? *Block() : 0; }
  bool empty() const noexcept { return block_ == 0; }
  void clear() noexcept {
    Release();
    block_ = 0;
  }
  // Replaces the contents with a copy of data[0, size), in memory of arena
  // when one is given (and takes a block that small).
  void Assign(const T* data, size_t size, PackedArena* arena = nullptr);
  // Appends data[0, size) (one new allocation for the whole).
  void Append(const T* data, size_t size) {
    if (size == 0) return;
    const size_t had = this->size();
    auto* block = static_cast<size_t*>(::operator new(Bytes(had + size)));
    *block = had + size;
    T* to = reinterpret_cast<T*>(block + 1);
    if (had) std::copy(this->data(), this->data() + had, to);
    std::copy(data, data + size, to + had);
    Release();
    block_ = reinterpret_cast<uintptr_t>(block);
  }
  // The bytes a block of size elements takes.
  static constexpr size_t Bytes(size_t size) noexcept { return sizeof(size_t) + size * sizeof(T); }

 private:
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(size_t));
  static constexpr uintptr_t kBorrowed = 1;
  bool Borrowed() const noexcept { return (block_ & kBorrowed) != 0; }
  const size_t* Block() const noexcept {
    return reinterpret_cast<const size_t*>(block_ & ~kBorrowed);
  }
  void Release() noexcept {
    if (block_ && !Borrowed()) ::operator delete(reinterpret_cast<void*>(block_));
  }
  uintptr_t block_ = 0;  // the length, then the elements; kBorrowed set when borrowed
};

// Memory for the PackedArrays of a block of records, taken in chunks and let
// go all at once with the arena: one allocation for the small comments and
// extra fields of many records, without each one's allocation overhead.
// Blocks larger than kLargest are not taken. Chunks grow: each is twice the
// last, but no larger than the block that asks for room times the records
// still expected (see Expect), nor than kChunk; so records that all carry
// the same fields (the common case) fill their chunks exactly, and a record
// whose fields no other record has costs a small first chunk.
class PackedArena {
 public:
  static constexpr size_t kChunk = 16 * 1024;
  static constexpr size_t kLargest = 1024;
  // How many records, the current one included, may still take room.
  void Expect(size_t records) noexcept { expected_ = records ? records : 1; }
  // Room for bytes (a multiple of 8, at most kLargest), aligned for size_t;
  // null when it takes none.
  void* Take(size_t bytes) {
    if (bytes == 0 || bytes > kLargest || bytes % alignof(size_t) != 0) return nullptr;
    if (left_ < bytes) {
      size_t want = last_ ? 2 * last_ : 8 * bytes;
      if (expected_ <= want / bytes) want = bytes * expected_;
      if (want > kChunk) want = kChunk;
      if (want < bytes) want = bytes;
      last_ = want;
      const size_t words = (want + sizeof(size_t) - 1) / sizeof(size_t);
      chunks_.push_back(std::make_unique<size_t[]>(words));
      next_ = reinterpret_cast<uint8_t*>(chunks_.back().get());
      left_ = words * sizeof(size_t);
    }
    void* p = next_;
    next_ += bytes;
    left_ -= bytes;
    return p;
  }

 private:
  std::vector<std::unique_ptr<size_t[]>> chunks_;
  uint8_t* next_ = nullptr;
  size_t left_ = 0;
  size_t last_ = 0;  // the size of the last chunk
  size_t expected_ = 1;
};

template <class T>
void PackedArray<T>::Assign(const T* data, size_t size, PackedArena* arena) {
  uintptr_t block = 0;
  if (size) {
    const size_t bytes = (Bytes(size) + alignof(size_t) - 1) / alignof(size_t) * alignof(size_t);
    void* room = arena ? arena->Take(bytes) : nullptr;
    const bool borrowed = room != nullptr;
    if (!room) room = ::operator new(Bytes(size));
    auto* header = static_cast<size_t*>(room);
    *header = size;
    std::copy(data, data + size, reinterpret_cast<T*>(header + 1));
    block = reinterpret_cast<uintptr_t>(room) | (borrowed ? kBorrowed : 0);
  }
  Release();
  block_ = block;
}

// Text of a record that is mostly empty (the entry comment): a string that
// takes no allocation when empty. Reads as KivStringT through view() and
// the conversion.
class RecordText {
 public:
  RecordText() noexcept = default;
  RecordText(KivStringViewT<wchar_t> text) : text_(text.data(), text.size()) {}        // NOLINT
  RecordText(const KivStringT<wchar_t>& text) : RecordText(text.view()) {}             // NOLINT
  RecordText(const std::wstring& text) : RecordText(KivStringViewT<wchar_t>(text)) {}  // NOLINT
  RecordText(const wchar_t* t) : RecordText(KivStringViewT<wchar_t>(t ? t : L"")) {}  // NOLINT

  KivStringViewT<wchar_t> view() const noexcept { return {text_.data(), text_.size()}; }
  operator KivStringT<wchar_t>() const { return KivStringT<wchar_t>(view()); }  // NOLINT
  std::wstring str() const { return std::wstring(view()); }  // as KivStringT::str() gives it
  size_t GetLength() const noexcept { return text_.size(); }
  bool IsEmpty() const noexcept { return text_.empty(); }
  void Empty() noexcept { text_.clear(); }

  friend bool operator==(const RecordText& a, KivStringViewT<wchar_t> b) noexcept {
    return a.view() == b;
  }
  friend bool operator!=(const RecordText& a, KivStringViewT<wchar_t> b) noexcept {
    return a.view() != b;
  }

 private:
  PackedArray<wchar_t> text_;
};

// One extra field carried through unchanged, as a view into its record's
// ExtraFields.
struct ExtraField {
  uint16_t id = 0;
  const uint8_t* data = nullptr;
  uint16_t size = 0;
};

// The extra fields of a record that the archive code does not interpret
// itself, kept as they lie in a header: each one's id, length and data, in
// order, all in one allocation (none when there are none). The writers put
// them back byte for byte.
class ExtraFields {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ExtraField;
    using difference_type = std::ptrdiff_t;
    using pointer = const ExtraField*;
    using reference = ExtraField;
    Iterator(const uint8_t* p, const uint8_t* end) noexcept : p_(p), end_(end) {}
    ExtraField operator*() const noexcept;
    Iterator& operator++() noexcept;
    bool operator==(const Iterator& o) const noexcept { return p_ == o.p_; }
    bool operator!=(const Iterator& o) const noexcept { return p_ != o.p_; }

   private:
    const uint8_t* p_;
    const uint8_t* end_;
  };

  Iterator begin() const noexcept { return {raw_.data(), raw_.data() + raw_.size()}; }
  Iterator end() const noexcept { return {raw_.data() + raw_.size(), raw_.data() + raw_.size()}; }
  bool empty() const noexcept { return raw_.empty(); }
  // How many fields there are (a walk).
  size_t size() const noexcept;
  // The i-th field; i must be below size().
  ExtraField operator[](size_t i) const noexcept;
  // The fields as they are written: id, length and data of each, in order.
  const uint8_t* bytes() const noexcept { return raw_.data(); }
  size_t byteCount() const noexcept { return raw_.size(); }

  // Appends one field (data of at most 65,535 bytes; more is cut there).
  void Add(uint16_t id, const uint8_t* data, size_t size);
  void Add(uint16_t id, const std::vector<uint8_t>& data) { Add(id, data.data(), data.size()); }
  // Takes whole fields as they lie in a header (id, length, data each), in
  // memory of arena when one is given.
  void AssignRaw(const uint8_t* raw, size_t size, PackedArena* arena = nullptr) {
    raw_.Assign(raw, size, arena);
  }
  void clear() noexcept { raw_.clear(); }

 private:
  PackedArray<uint8_t> raw_;
};

// The modification time of an Info-ZIP extended timestamp field (0x5455):
// whole seconds, unsigned 32-bit, since 1970; read as FILETIME, 0 when the
// record has none. Five bytes aligned to one, so that it packs with the
// small members of FileInfo, where a FILETIME would take eight.
class ExtendedTime {
 public:
  operator uint64_t() const noexcept {  // NOLINT: read as the FILETIME it stands for
    if (!present_) return 0;
    const uint32_t s = uint32_t{seconds_[0]} | uint32_t{seconds_[1]} << 8 |
                       uint32_t{seconds_[2]} << 16 | uint32_t{seconds_[3]} << 24;
    return kUnixEpoch + uint64_t{s} * kTicksPerSecond;
  }
  void SetUnixSeconds(uint32_t s) noexcept {
    for (int i = 0; i < 4; ++i) seconds_[i] = static_cast<uint8_t>(s >> (8 * i));
    present_ = true;
  }
  void Clear() noexcept { *this = ExtendedTime(); }

 private:
  static constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 as FILETIME
  static constexpr uint64_t kTicksPerSecond = 10000000;
  uint8_t seconds_[4] = {};
  bool present_ = false;
};

// One entry record.
//
// Opening makes one of these for every entry of the directory, so its size
// is what a large archive costs (120 bytes): members are ordered so that no
// padding is left, the flags are bits, and what most entries lack (comment,
// kept extra fields) costs 8 bytes and no allocation when absent.
struct FileInfo {
  FileInfo() noexcept : timesFromDos(false), deleted(false), beingWritten(false) {}

  KivStringT<wchar_t> name;  // '/' separated; a trailing '/' marks a folder
  RecordText comment;
  ExtraFields extraFields;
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
  // The modification time of the Info-ZIP extended timestamp field (0x5455),
  // read as FILETIME; 0 when there is none. Read only: the field itself
  // stays in extraFields and is written back as it was.
  ExtendedTime extendedModifiedTime;
  // The system the entry was made on (the high byte of "version made by"),
  // which tells how externalAttributes are to be read: 0 MS-DOS, 3 Unix.
  // Kept so that saving an entry made elsewhere keeps its attributes'
  // meaning.
  uint8_t madeByHost = 0;
  // One bit each, in one byte (the constructor sets them false):
  // The times came from the DOS date and time of the header (no NTFS field):
  // local time, two-second steps. False for records made here.
  bool timesFromDos : 1;
  bool deleted : 1;       // skipped by lookups and listings, not saved
  bool beingWritten : 1;  // a write stream is open on it
};

// Shared ownership. Records made one at a time come from std::make_shared
// (record and counts in one allocation); those of an opened directory share
// the counts of the block of records they were made in (RecordBlocks in
// open.cpp), which lives as long as any of its records is referenced.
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
  // Gives RegionEnd the record offsets of an archive that is walked rather
  // than held (this segment then holds no records): they stand while no
  // record is added and dataEnd stays.
  void SetRegionOffsets(std::vector<uint64_t> offsets) const;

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
    // The directory headers of entries[0, entries) as read, one after the
    // other, and where in directory each lies (start, length), when
    // keepDirectory was set before the directory was read. Only those: the
    // headers of left-out entries and whatever the directory holds past its
    // declared headers are not kept.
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
// hold part of what was read and is to be discarded. (WalkCentralDirectory
// with records in blocks.)
bool ParseCentralDirectory(FileSegment& segment, bool lowerCaseNames);

// Where an archive's central directory lies, as its end records give it.
struct CentralDirectoryPlace {
  uint64_t offset = 0;          // of the directory: where the entries' data ends
  uint64_t size = 0;            // as declared
  uint64_t entries = 0;         // declared; at most size / 46
  KivStringT<wchar_t> comment;  // the archive comment
};

// One header of a central directory, as WalkCentralDirectory gives it.
struct CentralRecord {
  FileInfoPtr record;     // decoded as opening decodes it; the visit may take it
  const uint8_t* header;  // the header's own bytes (flags untouched), during the visit only
  size_t headerLength;    // with its name, extra field and comment
  bool readable;          // false for an entry opening leaves out (encrypted, another method)
};

// Finds the end records of stream and checks them as opening does, calls
// begin with the directory's place, then decodes the headers the directory
// declares, in order, reading it in pieces of at most 1 MiB, and calls visit
// with each. What the walk itself holds at any time is one piece and the
// record being visited: records the visits do not keep go with them. With
// inBlocks, records are made in blocks of 256 that share one allocation
// (and small kept extra fields go into the block's arena), for a caller that
// keeps them all; without, each record is an allocation of its own, so that
// keeping a few costs only those. False when the stream holds no acceptable
// archive, or begin or a visit returned false.
bool WalkCentralDirectory(KivUtils::Stream& stream, bool lowerCaseNames, bool inBlocks,
                          const std::function<bool(const CentralDirectoryPlace&)>& begin,
                          const std::function<bool(CentralRecord&)>& visit);

// The entry-name rule of leave-out lists, deletion and replacement: a
// pattern ending in '/' matches the folder entry and every name below it
// (case ignored); any other pattern matches the whole name, case ignored. No
// wildcards; back-slashes are not converted.
bool EntryNameMatches(KivStringViewT<wchar_t> name, KivStringViewT<wchar_t> pattern) noexcept;
