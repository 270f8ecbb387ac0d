// ZipFile: ZIP archives over files and host streams.
//
// A ZipFile is a small handle on an open archive. The archive itself is
// reference counted: the handle, every copy of it and every entry stream
// handed out by OpenFile hold one reference each. Releasing the last one
// saves the archive's changes (if any) and closes its files, on the thread
// that releases it.
//
// Archives are single-disk ZIP files with stored (0) and deflated (8)
// entries, Zip64 included. Changes (new, replaced and deleted entries) are
// gathered as they are made and reach the archive file when it is saved, by
// Close or by the release of the last reference: written in place when the
// archive was opened in Append mode (or created) and only gained entries,
// otherwise rebuilt in a temporary file beside it that then takes its place
// in one rename, once its data is on disk. A save that fails leaves the
// archive file as it was and can be tried again with Close. Entry names are wide strings with '/' as the
// separator; a name ending in '/' is a folder entry. Name lookups ignore
// case. Entries that are encrypted or use another compression method are not
// listed and cannot be read.
//
// Failures are results: false, a null handle, an empty stream or an empty
// vector. No exception leaves these members. A null handle (default
// constructed, moved from, or closed) fails every operation.
#pragma once

#include <quarn/export.h>

#include <kiv/functional.h>
#include <kiv/refcount.h>
#include <kiv/stream.h>
#include <kiv/string.h>

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

class ZipFileImpl;

// What ZipFile::GetFileInfo reports about one entry.
struct ZipFileInfo {
  KivStringT<wchar_t> name;     // '/' separated; ends in '/' for a folder entry
  KivStringT<wchar_t> comment;  // the entry comment
  uint64_t modifiedTime;        // FILETIME (100 ns ticks since 1601-01-01 UTC)
  uint64_t accessedTime;
  uint64_t createdTime;
  uint64_t compressedSize;    // bytes stored in the archive
  uint64_t uncompressedSize;  // bytes the entry reads as
  uint32_t attributes;        // MS-DOS attribute bits (low byte of the external attributes)
};

// What ZipFile::GetEntryDetails reports about one entry: the ZipFileInfo and
// the record fields that tools show or check.
struct ZipEntryDetails {
  ZipFileInfo info;
  uint16_t method;              // 0 stored, 8 deflated
  uint16_t flags;               // general-purpose bit flags (bit 3 cleared)
  uint32_t crc;                 // the CRC-32 the archive records for the data
  uint32_t externalAttributes;  // all 32 bits (Unix mode bits in the high half, when made on Unix)
  // The system the entry was made on (the high byte of "version made by"),
  // which tells how externalAttributes are to be read: 0 MS-DOS, 3 Unix.
  uint8_t madeByHost;
  // The modification time of the Info-ZIP extended timestamp field (0x5455,
  // whole seconds) as FILETIME; 0 when the record has none.
  uint64_t extendedModifiedTime;
  // True when info's times are exact: taken from the NTFS field, or given to
  // a new entry. False when they come from the DOS field (local time, two-
  // second steps).
  bool exactTimes;
};

// What ZipFile::ForEachEntry shows of one entry: the fields of
// ZipEntryDetails without copies. The views are valid during the call only.
struct ZipEntryView {
  KivStringViewT<wchar_t> name;
  KivStringViewT<wchar_t> comment;
  uint64_t modifiedTime;  // FILETIME
  uint64_t accessedTime;
  uint64_t createdTime;
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  uint32_t attributes;  // low byte of the external attributes
  uint16_t method;
  uint16_t flags;
  uint32_t crc;
  uint32_t externalAttributes;
  uint8_t madeByHost;             // as in ZipEntryDetails
  uint64_t extendedModifiedTime;  // FILETIME; 0 when absent
  bool exactTimes;
};

// Why an entry could not be extracted.
enum class ZipExtractFailure : int32_t {
  None = 0,
  UnsafeName = 1,    // the name would land outside the target folder
  CannotCreate = 2,  // the file or its folder could not be made
  ReadFault = 3,     // the entry's data is damaged or cannot be read
  WriteFault = 4,    // writing the file failed
  // The rest are reported only by ExtractToDirectory with ZipExtractOptions.
  Exists = 5,        // a file of that name exists and is left as it is (ZipExistingFile::Refuse)
  Unreadable = 6,    // the entry is encrypted or uses another method (event.method, event.flags)
  UnsafeLink = 7,    // a symbolic link whose target may lie outside the target folder
  Stopped = 8,       // ZipExtractOptions::stop was set while the entry was written
  // Reported by every extraction (ExtractFile and ExtractToDirectory return
  // false for them; the observed overloads name them):
  Overlapping = 9,    // the entry's local header and data run into another entry's or the
                      // central directory, or share another entry's header: an archive
                      // made to expand beyond its size; nothing is written for it (data
                      // said to run past the end of the file is a ReadFault)
  LeavesFolder = 10,  // a folder on the entry's way is a symbolic link (already there)
                      // that leads outside the target folder; nothing is written for it
};

// One step of an observed ExtractToDirectory, for progress displays and
// checks of the data as it goes by. Views and pointers are valid during the
// call only.
struct ZipExtractEvent {
  enum Kind : int32_t {
    Begin = 0,   // the entry is about to be extracted to path
    Data = 1,    // data[0..size) has just been written to the file
    End = 2,     // the entry is extracted and its file closed
    Failed = 3,  // the entry failed (failure says why); the walk stops
                 // unless ZipExtractOptions::keepGoing is set
    Skipped = 4,  // a file of that name exists and is kept (ZipExistingFile::Keep)
  };
  Kind kind;
  KivStringViewT<wchar_t> name;  // the entry name
  KivStringViewT<wchar_t> path;  // the target path; empty for a refused name
  const void* data;              // Data only
  size_t size;                   // Data only
  uint32_t crc;                  // the CRC-32 the archive records
  uint64_t modifiedTime;         // the record's modification time (FILETIME)
  uint64_t uncompressedSize;     // the record's size
  ZipExtractFailure failure;     // Failed only
  // The record's other fields, for every kind (see ZipEntryDetails).
  uint8_t madeByHost;
  uint64_t extendedModifiedTime;  // FILETIME; 0 when absent
  bool exactTimes;                // modifiedTime came from the NTFS field
  uint16_t method;                // 0 stored, 8 deflated, else what made it Unreadable
  uint16_t flags;                 // general-purpose flags (bit 0: encrypted)
  uint32_t externalAttributes;    // all 32 bits
  // For End events of files (and links), the CRC-32 of the data written, to
  // compare with crc (the library does not compare them); 0 otherwise.
  uint32_t writtenCrc;
};

// --- Extraction with options ---------------------------------------------

// What ExtractToDirectory with options does when something already exists
// where a file or link entry goes (a symbolic link there counts as existing;
// it is never followed). A folder entry takes an existing folder as it is.
enum class ZipExistingFile : int32_t {
  Replace = 0,  // the entry is written to a new file in the same folder that is
                // then renamed over the old one: a link there is replaced, not
                // written through, and a failed write leaves the old file. A
                // folder is not replaced (the entry fails with CannotCreate).
  Keep = 1,     // the old file stays; the entry is reported Skipped
  Refuse = 2,   // the old file stays; the entry fails with Exists
};

// How ExtractToDirectory with options extracts. As constructed it extracts
// what ExtractToDirectory(folder, {}, extracted) does, except that an existing
// file is replaced through a rename, and that entries this library cannot
// read (encrypted ones, other methods) fail with Unreadable.
struct ZipExtractOptions {
  // Entries to extract, by the leave-out rule: a name (case ignored), or a
  // folder ending in '/' for its entry and every name below it. Empty: all.
  std::vector<KivStringT<wchar_t>> names;
  // Entries not to extract, by the same rule; they win over names.
  std::vector<KivStringT<wchar_t>> leaveOut;
  ZipExistingFile existing = ZipExistingFile::Replace;
  // Go on past an entry that fails (the observer hears of each one); the
  // call still returns false at the end. Otherwise the first failure ends it.
  bool keepGoing = false;
  // Entries made on Unix (host 3) get the permission bits (rwx for user, group
  // and other) of the high half of their external attributes; set-user-ID,
  // set-group-ID and sticky bits are dropped. Folders get theirs at the end.
  bool restoreModes = false;
  // Files get their modification time exactly: from the NTFS field when the
  // record has one (its access time too), else from the extended timestamp,
  // else from the DOS field.
  bool restoreTimes = false;
  // Folder entries get their times the same way, once everything has been
  // written into them (at the end, deepest first).
  bool restoreFolderTimes = false;
  // Entries made on Unix whose mode is a symbolic link (S_IFLNK), whose data
  // is the link's target, are made as links, after every other entry, and
  // only when the target stays inside the folder: a relative target of
  // leading ".." segments followed by a path without "..", no more of them
  // than the link lies folders deep, from a folder that resolves exactly to
  // where the link's name puts it (no link on the way). Any other link fails
  // with UnsafeLink and nothing is made. Without this flag a link entry is
  // extracted as a file that holds its target.
  bool restoreLinks = false;
  // When given, read before each entry and after each piece written (from
  // any thread, or a signal handler): once it is true, the entry being
  // written is removed (a file it was to replace stays as it was), it is
  // reported as Stopped, nothing more is begun (no link, no folder time), and
  // the call returns false. What was extracted before stays.
  const std::atomic<bool>* stop = nullptr;
};

// What ZipFile::ExtractArchive found in an archive's directory before it
// extracts anything.
struct ZipArchiveSummary {
  uint64_t records;           // central directory records, unreadable ones included
  uint64_t uncompressedSize;  // the sum of their uncompressed sizes (saturating)
};

// What a new entry made by ZipFile::CreateEntry records beyond its name:
// the fields CreateFileW fills by itself. As constructed (level 6, every
// other field 0) it gives the record CreateFileW makes with Normal.
struct ZipNewEntry {
  uint64_t modifiedTime = 0;  // FILETIME (UTC); 0: the current time
  uint64_t accessedTime = 0;  // 0: modifiedTime
  uint64_t createdTime = 0;   // 0: modifiedTime
  // Unix file type and permission bits (st_mode), recorded in the high half
  // of the external attributes; the MS-DOS folder and read-only bits follow
  // from them. 0: 0100644 for a file, 040755 for a name ending in '/'.
  uint32_t unixMode = 0;
  // 0 stores the data; 1 to 9 deflate it at that zlib level (the general-
  // purpose flags tell readers 1 "super fast", 2 "fast", 8 and 9 "maximum").
  int32_t level = 6;
};

// How ZipFile::AddFiles deflates a file that it deflates in one piece.
enum class ZipDeflater : int32_t {
  Fast = 0,  // libdeflate at the level's number: several times faster than zlib at
             // levels 3 to 9, and mostly smaller
  Zlib = 1,  // zlib itself: the bytes zlib gives at that level
};

// One file for ZipFile::AddFiles: the entry to make and where its data is.
struct ZipNewFile {
  KivStringT<wchar_t> name;  // the entry name; one ending in '/' makes a folder entry (path unused)
  KivStringT<wchar_t> path;  // the file whose contents the entry holds
  ZipNewEntry fields;        // the record's times, Unix mode and level, as for CreateEntry
  ZipDeflater deflater = ZipDeflater::Fast;
};

// Why ZipFile::AddFiles could not add a file.
enum class ZipAddFailure : int32_t {
  None = 0,
  CannotOpen = 1,   // the file cannot be opened, or is not a regular file (systemError says why)
  ReadFault = 2,    // reading it failed part-way (systemError)
  Changed = 3,      // its size changed while it was read
  CannotMake = 4,   // the entry cannot be made: the name or fields are refused as CreateEntry
                    // refuses them, an entry of that name is being written, or the archive
                    // cannot be written
  WriteFault = 5,   // writing the entry's data into the archive failed
  Stopped = 6,      // the stop flag was set
  NoResources = 7,  // memory or a thread could not be had
};

// One step of ZipFile::AddFiles, told on the calling thread in list order.
// Views are valid during the call only.
struct ZipAddEvent {
  enum Kind : int32_t {
    Begin = 0,   // the entry is about to be written into the archive
    Data = 1,    // bytes of the file have been written (done: how many so far)
    End = 2,     // the entry is in the archive (sizes and crc are its record's)
    Failed = 3,  // the file could not be added (failure, systemError); nothing of it stays
                 // and the call stops
  };
  Kind kind;
  size_t index;                  // the position in the list
  KivStringViewT<wchar_t> name;  // the entry name
  KivStringViewT<wchar_t> path;  // the file
  uint64_t done;                 // Data and End: the file's bytes written so far
  uint64_t uncompressedSize;     // End only
  uint64_t compressedSize;       // End only
  uint32_t crc;                  // End only
  ZipAddFailure failure;         // Failed only
  int systemError;               // Failed only: the errno behind CannotOpen and ReadFault, else 0
};

class QUARN_API ZipFile {
 public:
  using NameList = std::vector<KivStringT<wchar_t>>;

  // Compression of a new entry: stored, or deflated at zlib level 1, 2, 6 or 9.
  enum Compression : int32_t { None = 0, SuperFast = 1, Fast = 2, Normal = 3, Maximum = 4 };
  // ReadOnly: entries can be read, listed and extracted, nothing changed.
  // ReadWrite: changes are gathered in temporary files beside the archive and
  //   the archive is rebuilt when it is saved.
  // Append: new entries are written into the archive file itself.
  // Any other value behaves as ReadWrite; GetMode reports it unchanged.
  enum OpenMode : int32_t { ReadOnly = 0, ReadWrite = 1, Append = 2 };

  // A null handle.
  ZipFile();
  // Shares the archive (one more reference).
  ZipFile(const ZipFile& other);
  // Takes the archive; other becomes null.
  ZipFile(ZipFile&& other) noexcept;
  // Drops this handle's reference; the last reference saves and closes.
  ~ZipFile();
  ZipFile& operator=(const ZipFile& other);
  // Swaps: other carries this handle's former archive until it goes.
  ZipFile& operator=(ZipFile&& other) noexcept;

  // True when the handle holds an archive.
  explicit operator bool() const;

  // Opens the archive that the stream holds; null when it holds none that is
  // acceptable (no end record, a directory that does not fit the stream, a
  // header that runs past the directory, ...). The archive keeps the stream.
  // lowerCaseNames lower-cases every name taken from a directory header.
  static ZipFile Open(KivUtils::Stream stream, OpenMode mode, bool lowerCaseNames = false);
  // Opens the archive file at path. In a mode other than ReadOnly a file that
  // does not exist is created instead (GetMode then reports Append and
  // IsCreated true). A file that exists but is not an archive gives null.
  static ZipFile Open(const wchar_t* path, OpenMode mode, bool lowerCaseNames = false);
  // Starts an empty archive whose first entry goes at the stream's start.
  // Nothing is written until the archive is saved.
  static ZipFile Create(KivUtils::Stream stream);
  // Creates (or empties) the file at path and starts an empty archive in it.
  static ZipFile Create(const wchar_t* path);

  // Saves the archive and drops this handle's reference; the handle becomes
  // null. False, keeping the archive, when saving fails or is refused: while
  // another handle or an entry stream of the archive is alive, or an entry is
  // still being written.
  bool Close();
  // True when the archive has changes that saving would write.
  bool IsModified() const;
  // True for an archive made by Create (or by Open of a missing file).
  bool IsCreated() const;
  // The mode given to Open; Append for an archive made by Create.
  OpenMode GetMode() const;
  // Called every time the archive starts a new temporary file for its
  // changes; a false result makes the operation that needed it fail.
  void OnNewFileSegment(KivUtils::Delegate<bool()> delegate);

  // A read stream over the decoded contents of the named entry (case
  // ignored), or an empty stream when there is no such entry or it cannot be
  // read. The stream is seekable; seeking backwards in a deflated entry
  // decodes again from its start, unless randomAccess is set, which wraps
  // deflated entries in the host's random-access stream. The stream keeps the
  // archive alive (and unsaved) until it is released. Reads of damaged data
  // fail with STG_E_READFAULT; the CRC-32 is not checked.
  KivUtils::Stream OpenFile(const wchar_t* name, bool randomAccess = false) const;

  // A write stream for a new entry, or an empty stream when it cannot be
  // made: a null or empty name (back-slashes in it become '/'), an archive
  // opened ReadOnly, an entry of that name being written, randomAccess with a
  // compression other than None, or a file that cannot be written. The entry
  // is stamped with the current time and replaces the entries of that name
  // (for a name ending in '/', every entry below it) that the archive held;
  // it is listed at once, with size 0 until the stream is released, which
  // finishes it. Data is deflated (or stored, for None) as it is written and
  // always appended; with randomAccess a stored entry may be written at any
  // position (Seek), and its CRC-32 still comes out right. The stream keeps
  // the archive alive, and the archive cannot be saved while it is open. An
  // entry that cannot be finished soundly (its data could not all be
  // written) is dropped when the stream is released, and the archive refuses
  // to save (Close fails) until an entry of that name has been written again.
  KivUtils::Stream CreateFileW(const wchar_t* name, Compression compression, bool randomAccess = false);

  // Adds the file at path as the entry name, through CreateFileW. True when
  // the whole file went into a sound entry. False, adding nothing, when the
  // file cannot be opened or the entry cannot be made; false too when
  // reading the file fails part-way, in which case the entry stays with the
  // bytes that were read (its sizes and CRC-32 describe them).
  bool AddFile(const wchar_t* name, const wchar_t* path, Compression compression);
  // The same from count bytes at data, which must stay valid during the call.
  bool AddFile(const wchar_t* name, const void* data, uint64_t count, Compression compression);
  // The same from the rest of a stream (from its current position).
  bool AddFile(const wchar_t* name, KivUtils::Stream stream, Compression compression);
  // Adds every file below folder (recursively, every name) as an entry named
  // by its path relative to folder, deflated with Normal; no folder entries
  // are made. A file whose entry name equals an element of leaveOut exactly
  // is skipped. Stops at the first file that cannot be added and returns
  // false; the files added before stay. added (if given) is cleared and
  // receives the full paths of the files added.
  bool AddDirectory(const wchar_t* folder, const NameList& leaveOut, NameList* added = nullptr);
  // Deletes every entry whose name equals name, case ignored. False for a
  // name ending in '/', in a ReadOnly archive, and when nothing was deleted.
  // Entries being written are passed over. Deleted entries leave every
  // listing at once and the archive file when it is saved.
  bool DeleteFileW(const wchar_t* name);
  // Deletes the folder entry name (which must end in '/') and every entry
  // below it, case ignored; false when nothing was deleted.
  bool DeleteFolder(const wchar_t* name);
  // Deletes every entry whose whole name matches the ECMAScript regular
  // expression pattern, case ignored (unlike GetFileInfo). 1 when at least one
  // entry was deleted, else 0 (also for an invalid pattern and a ReadOnly
  // archive).
  int DeleteFiles(const wchar_t* pattern);
  // Copies the entries of this archive, in archive order, into target
  // without decoding them: target receives the stored bytes, CRC-32 values,
  // times, attributes and comments unchanged, and this archive's comment.
  // Entries matching an element of leaveOut (a name, or a folder ending in
  // '/', case ignored) are left out. Each copy replaces target's entries of
  // that name. Stops at the first entry that cannot be copied and returns
  // false; the entries copied before stay in target, and a copy that broke
  // off part-way is dropped. copied (if given) is cleared and receives the
  // names copied. target is changed as the call goes, whatever its result.
  bool CopyFiles(ZipFile& target, const NameList& leaveOut, NameList* copied = nullptr) const;

  // Extracts the named entry (case ignored) into the file at path, which is
  // created or emptied; its folder must exist. A folder entry makes the
  // folder at path instead. False when the entry is missing or cannot be
  // read, or the file cannot be written; a partly written file is removed.
  bool ExtractFile(const wchar_t* name, const wchar_t* path) const;
  // Extracts every entry, in archive order, below folder, making folders as
  // needed, each from its own record (names that differ only in case land
  // with their own data). A name is skipped when an element of leaveOut ends
  // in '/' and the name begins with it (case ignored), or when the name
  // equals an element, case ignored. A
  // name that would land outside the folder (an absolute name, a drive, a ".."
  // segment, a NUL character) is refused. Stops at the first entry that fails
  // or is refused and returns false; what was extracted before stays.
  // extracted (if given) is cleared and receives the names extracted.
  bool ExtractToDirectory(const wchar_t* folder, const NameList& leaveOut,
                          NameList* extracted = nullptr) const;
  // Both, on this platform: the path below folder is resolved from an open
  // descriptor of folder, so a symbolic link already there is followed only
  // while it stays inside folder (else the entry fails, LeavesFolder, and
  // nothing is written); a file or a link already at a file's own path
  // (ExtractFile's path included) is replaced through a rename, never
  // written through; and an entry whose data overlaps another entry's or the
  // central directory is not extracted (Overlapping).
  // Every entry, in archive order; with a pattern (an ECMAScript regular
  // expression that must match the whole name, case-sensitively) only those
  // that match it. An invalid pattern matches nothing.
  std::vector<ZipFileInfo> GetFileInfo(const wchar_t* pattern = nullptr) const;
  // The names GetFileInfo gives for the same pattern.
  NameList GetFileNames(const wchar_t* pattern = nullptr) const;
  // Calls fn with every entry name, in archive order. The names are taken
  // before the first call, so fn may change the archive; each view is valid
  // during its call only.
  void ForEachFileName(KivUtils::basic_safe_function<void(KivStringViewT<wchar_t>)> fn) const;
  // True when an entry of that name exists (case ignored).
  bool DoesFileExist(const wchar_t* name) const;

  // Beyond the members above, for tools:
  //
  // GetFileInfo's entries, same pattern rule and order, with each record's
  // method, flags, CRC-32 and external attributes.
  std::vector<ZipEntryDetails> GetEntryDetails(const wchar_t* pattern = nullptr) const;
  // Calls fn with a view of every entry that GetEntryDetails would give for
  // the pattern, in the same order, without copying the records: the way to
  // list a large archive. The entries are taken before the first call, so
  // fn may change the archive.
  void ForEachEntry(const wchar_t* pattern, KivUtils::basic_safe_function<void(const ZipEntryView&)> fn) const;
  // ExtractToDirectory, with the same rules and result, telling observer
  // about every entry as it goes: Begin, Data for each piece written, then
  // End, or Failed for the entry that stops the walk. The library does not
  // check CRC-32 values; an observer can, from the Data events and crc.
  bool ExtractToDirectory(const wchar_t* folder, const NameList& leaveOut, NameList* extracted,
                          KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer) const;
  // CreateFileW with the record's times, mode and deflate level given in
  // fields rather than taken from the clock and a Compression; everything
  // else (names, replacing, refusals, finishing) as CreateFileW. Empty too
  // for a level outside 0..9, an unixMode whose file type is neither a
  // regular file nor a folder (a name ending in '/' must be a folder), and
  // randomAccess with a level other than 0.
  KivUtils::Stream CreateEntry(const wchar_t* name, const ZipNewEntry& fields, bool randomAccess = false);
  // Adds files as entries, in list order, compressing them on threads
  // threads, the calling thread among them (0: as many as the cores the
  // process may run on; 1: on the calling thread alone). Each file becomes
  // the entry CreateEntry would make of its name and fields (flags, times,
  // mode; replacing the entries of its name, a later file in the list
  // replacing an earlier one), its data stored (level 0) or deflated at
  // fields.level and written into the archive as it is finished: a file of
  // up to 16 MiB in one piece, as its deflater deflates it at that level; a
  // larger one by zlib, as one deflate stream made of 1 MiB pieces deflated
  // side by side (each primed with the 32 KiB before it, ended by a sync
  // flush), which any inflater reads as one. The bytes written do not depend
  // on threads. A name ending in '/' makes a folder entry through
  // CreateEntry. Memory stays bounded: up to about 64 MiB of compressed data
  // waiting to be written, plus per thread the file or piece being deflated
  // and its output (up to about 32 MiB); larger stored files are copied in
  // 1 MiB pieces.
  //
  // Stops at the first file (in list order) that cannot be added: one that
  // cannot be opened or read, whose size changes while it is read, whose
  // entry cannot be made or written, and every file once stop (if given, read
  // from any thread) is true. Nothing of that file stays in the archive; the
  // files before it stay, and none after it is added. The other threads stop
  // promptly. True when every file was added. added (if given) is cleared
  // and receives the names added, in order; observer (may be empty) is told
  // of every file on the calling thread, in list order (Begin, Data, End or
  // Failed).
  bool AddFiles(const std::vector<ZipNewFile>& files, unsigned threads, NameList* added = nullptr,
                KivUtils::basic_safe_function<void(const ZipAddEvent&)> observer = {},
                const std::atomic<bool>* stop = nullptr);
  // Drops this handle's reference without saving: every change made through
  // the archive is forgotten and the archive file keeps the bytes it had when
  // it was opened (entries that Append mode wrote into it are cut off again;
  // a file or stream that Create was given is left empty). The handle becomes null. False, changing nothing,
  // while another handle or an entry stream of the archive is alive.
  bool Discard();

  // Entries that cannot be read here, and entries by their record:
  //
  // The entries that opening kept but does not list or open (encrypted,
  // patched data, a masked directory, a compression method other than 0 and
  // 8), with the same pattern rule as GetFileInfo, in directory order. Their
  // fields are the records' own: method, flags (encryption bits included)
  // and sizes as the directory gives them. Entries replaced since the archive
  // was opened are not among them. No other member lists or opens them.
  std::vector<ZipEntryDetails> GetUnreadableEntries(const wchar_t* pattern = nullptr) const;
  // Calls fn with every record, readable or not, in archive order (the
  // directory's order, unreadable entries where the directory has them),
  // with the same pattern rule as GetFileInfo; readable is false for the
  // entries GetUnreadableEntries gives. The readable ones come in
  // ForEachEntry's order, so the n-th call with readable true (without a
  // pattern) is the entry OpenEntry(n) opens. The records are taken before
  // the first call, so fn may change the archive; views are valid during
  // their call only.
  void ForEachRecord(const wchar_t* pattern,
                     KivUtils::basic_safe_function<void(const ZipEntryView&, bool readable)> fn) const;
  // OpenFile for the entry at index in the order of GetEntryDetails(nullptr)
  // and ForEachEntry, rather than by name: of entries whose names differ
  // only in case, or that share one name, each opens with its own data.
  // Positions hold while the archive is unchanged: an entry added, deleted
  // or replaced moves the entries after it. Empty past the last entry, for
  // an entry being written, and where OpenFile would be. Direct in a
  // ReadOnly archive; otherwise the records before index are counted.
  KivUtils::Stream OpenEntry(size_t index, bool randomAccess = false) const;
  // The archive comment (what the end record holds, or what CopyFiles gave
  // the archive); empty when there is none.
  KivStringT<wchar_t> GetComment() const;

  // Extraction with options (for tools):
  //
  // Extracts the entries options selects, in directory order (entries that
  // cannot be read here included, which fail with Unreadable), below folder,
  // as options says: what to do with an existing file, whether to go on past
  // a failure, what to restore. A file that fails part-way leaves no file
  // behind (and an existing one as it was). A name that would land outside
  // folder is refused as ExtractToDirectory refuses it. True when every
  // selected entry was extracted or kept. extracted (if given) is cleared and
  // receives the names extracted (links included, kept files not); observer
  // (may be empty) is told of each entry as with ExtractToDirectory, a link's
  // events coming in the final phase that makes links. (A template only so
  // that a call of the overload above with {} as leaveOut still picks that
  // one: Options must be ZipExtractOptions.)
  template <class Options, class = std::enable_if_t<std::is_same_v<Options, ZipExtractOptions>>>
  bool ExtractToDirectory(const wchar_t* folder, const Options& options, NameList* extracted,
                          KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer) const {
    return ExtractWithOptions(folder, options, extracted, std::move(observer));
  }
  // ExtractToDirectory with options straight from the archive file at
  // archive, without opening it as a ZipFile: the central directory is read
  // as the extraction goes (once before, for where the entries lie and what
  // they hold in all), so that memory stays bounded by the folder and link
  // entries it must come back to, however many entries there are. ready (may
  // be empty) is called once the directory has been read, before anything is
  // written; false from it ends the call (false) with nothing done. False
  // without a call of ready when archive is not an archive that opening
  // would accept. Otherwise the rules, events and result are those of
  // ExtractToDirectory(folder, options, nullptr, observer) on the archive
  // opened ReadOnly; the extracted entries are those with an End event.
  static bool ExtractArchive(const wchar_t* archive, const wchar_t* folder, const ZipExtractOptions& options,
                             KivUtils::basic_safe_function<bool(const ZipArchiveSummary&)> ready,
                             KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer);

  // Extraction on several threads (for tools):
  //
  // ExtractToDirectory with options, with the files written by threads
  // worker threads (0: as many as the cores this process may run on; 1: the
  // overload above, on the calling thread; at most 256 are started). The calling thread walks the
  // records in directory order and does all but the writing of files:
  // selection, refused names, unreadable entries, folders, and the links and
  // folder modes and times of the final phases, which begin once every file
  // is written. Two entries whose paths are one, or where one's path is a
  // folder on the other's way, are never written at once, so what exists
  // when an entry is made is what one thread would have found: the files,
  // links and folders made, the events and failures, extracted (in
  // directory order, whatever order the files were finished in) and the
  // result are those of the overload above, with these differences: the
  // observer is called from the worker threads (and the calling thread),
  // one call at a time; one entry's events come in their order, but
  // different entries' events may interleave. Without keepGoing the first
  // failure ends the call (false) and begins nothing after it in directory
  // order, but entries after it already begun on other threads are finished
  // (their events come, and those that succeed stay and are in extracted),
  // and those before it are all extracted as with one thread. options.stop works as
  // above on every thread. An exception thrown by the observer ends the call
  // (false) as a failure does. The observer must not change the archive.
  // Memory stays bounded by a few entries queued per thread.
  template <class Options, class = std::enable_if_t<std::is_same_v<Options, ZipExtractOptions>>>
  bool ExtractToDirectory(const wchar_t* folder, const Options& options, NameList* extracted,
                          KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer,
                          unsigned threads) const {
    return ExtractWithOptions(folder, options, extracted, std::move(observer), threads);
  }
  // ExtractArchive as above, with the files written by threads worker
  // threads, with the rules and differences of the threaded
  // ExtractToDirectory: ready is called on the calling thread, memory stays
  // bounded by the folder and link entries and a few entries queued per
  // thread.
  static bool ExtractArchive(const wchar_t* archive, const wchar_t* folder, const ZipExtractOptions& options,
                             KivUtils::basic_safe_function<bool(const ZipArchiveSummary&)> ready,
                             KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer,
                             unsigned threads);

 private:
  friend class ZipFileImpl;
  // Takes over the pointer's reference.
  explicit ZipFile(KivUtils::comlike_ptr<ZipFileImpl> impl) noexcept;
  // ExtractToDirectory with options.
  bool ExtractWithOptions(const wchar_t* folder, const ZipExtractOptions& options, NameList* extracted,
                          KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer) const;
  // The same on threads threads.
  bool ExtractWithOptions(const wchar_t* folder, const ZipExtractOptions& options, NameList* extracted,
                          KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer,
                          unsigned threads) const;

  ZipFileImpl* impl_ = nullptr;
};
