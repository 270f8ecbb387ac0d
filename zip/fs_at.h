// The file-system calls of extraction and of AddFiles, relative to open
// folders: the one place that differs between POSIX and Windows.
//
// A Handle is an open folder or file: a descriptor on POSIX, a HANDLE on
// Windows. Names given with a folder are one path segment, never a path
// (the callers split entry names at '/' and refuse the rest): UTF-8 bytes as
// the host's narrow form on POSIX, and on Windows the UTF-8 of UTF-16 text
// with lone surrogates kept (NarrowName), which the Windows side turns back
// into the exact UTF-16 name. Every failure sets errno; the callers look at
// ENOENT, EEXIST, ENOTDIR and ELOOP (a link or reparse point that was not
// followed).
//
// POSIX (fs_at_posix.cpp): openat, mkdirat, fstatat and renameat with
// O_NOFOLLOW / AT_SYMLINK_NOFOLLOW, openat2(RESOLVE_BENEATH) where the
// kernel has it.
//
// Windows (fs_at_windows.cpp): NtCreateFile with OBJECT_ATTRIBUTES.
// RootDirectory set to the folder's handle, so that nothing is ever looked up
// as a path string; FILE_OPEN_REPARSE_POINT, so that a reparse point (a
// symbolic link, a junction, a mount point) at the name is opened itself and
// never followed, and a folder that is one is refused (ELOOP) rather than
// entered; renames over a name through FileRenameInformation with the
// folder as RootDirectory; removal through FileDispositionInformation; a
// folder's identity from its volume serial number and file index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace zipfs {

// kNone: no handle, what the calls below give when they fail.
#if defined(_WIN32)
using Handle = void*;  // a HANDLE
inline constexpr Handle kNone = nullptr;
#else
using Handle = int;
inline constexpr Handle kNone = -1;
#endif
inline bool Valid(Handle h) { return h != kNone; }

// False when closing reports an error (data not written).
bool Close(Handle h) noexcept;
// A second handle of the same open folder or file (kNone with errno).
Handle Duplicate(Handle h) noexcept;

// The folder at path (a path the caller gave, followed as given), made with
// its parents when make is set and it is missing.
Handle OpenRootFolder(const wchar_t* path, bool make) noexcept;

// Makes the folder at path (a path the caller gave), or takes the folder
// there; false when neither.
bool MakeFolderAtPath(const wchar_t* path) noexcept;

// The folder name in parent, not following a link or reparse point there
// (ELOOP, or ENOTDIR on POSIX, for one). On POSIX opened O_PATH: only for
// looking names up below it.
Handle OpenFolderAt(Handle parent, const std::string& name) noexcept;
// The same, opened so that its times and mode can be set.
Handle OpenFolderToChangeAt(Handle parent, const std::string& name) noexcept;
// The folder relative (segments joined with '/') below root, following links
// only while they stay below it (openat2 RESOLVE_BENEATH), or none at all
// when noLinks is set. kNone with ENOSYS where the system cannot do that
// (Windows, older kernels): the callers then go one OpenFolderAt at a time.
Handle OpenBeneath(Handle root, const char* relative, bool noLinks) noexcept;
// Whether OpenBeneath works here (asked of the system once).
bool CanOpenBeneath() noexcept;
// Makes OpenBeneath fail with ENOSYS from now on (for the tests of the
// stepwise way).
void DisableOpenBeneath() noexcept;

// Makes the folder name in parent. False with errno (EEXIST when something
// is there already).
bool MakeFolderAt(Handle parent, const std::string& name) noexcept;

// What is at name in parent.
enum class Kind { None, File, Folder, Link, Other };
// follow: a link there is followed (POSIX; on Windows a reparse point always
// counts as Link, whether it leads to a folder or not).
Kind KindAt(Handle parent, const std::string& name, bool follow = false) noexcept;

// A new file name in parent, opened for writing, made only where nothing is
// (a link included: none is followed). kNone with errno EEXIST when
// something is there.
Handle CreateFileAt(Handle parent, const std::string& name, unsigned mode = 0666) noexcept;
// A new file in parent under a unique name (".quarn-*.tmp", given back in
// name): where a replacement is written before it is renamed over the old
// one.
Handle CreateSiblingAt(Handle parent, std::string& name, unsigned mode = 0666) noexcept;
// Renames from over to, both in parent; what was at to (a file, a link) is
// replaced, never written through.
bool RenameAt(Handle parent, const std::string& from, const std::string& to) noexcept;
// Removes the file or link name in parent (not a folder).
bool RemoveAt(Handle parent, const std::string& name) noexcept;

// The permission bits to give an open file or folder: the rwx bits on POSIX;
// on Windows only the read-only attribute, set when no write bit (0222) is.
void SetMode(Handle h, unsigned mode) noexcept;

// Times to set, in FILETIME ticks (100 ns since 1601, UTC).
struct Times {
  bool hasAccessed = false;
  uint64_t accessed = 0;
  uint64_t modified = 0;
};
void SetTimes(Handle h, const Times& times) noexcept;

// Whether symbolic links can be made (POSIX: yes; Windows: no, link entries
// are extracted as files that hold their targets).
constexpr bool kMakesLinks =
#if defined(_WIN32)
    false;
#else
    true;
#endif
// A symbolic link name in parent leading to target; and its times, set
// without following it. Not on Windows (false with ENOSYS).
bool MakeLinkAt(Handle parent, const std::string& target, const std::string& name) noexcept;
void SetLinkTimesAt(Handle parent, const std::string& name, const Times& times) noexcept;

// The identity of an open folder ("volume:index/" where it can be had, else
// empty): two handles of one folder give the same.
std::string FolderId(Handle h);

// An open file handle as the host's file handle type, for a file stream over
// it that does not own it.
#if defined(_WIN32)
inline void* HostHandle(Handle h) { return h; }
#else
inline int HostHandle(Handle h) { return h; }
#endif

// The narrow form of an entry name or one of its segments, as the calls
// above take it.
std::string NarrowName(std::wstring_view wide);
// The form of a narrow name under which the file system knows it, for
// telling whether two names are one file: the name itself on POSIX; on
// Windows, whose names ignore case, the name lower-cased.
std::string NameKey(std::string_view narrow);

// --- Reading a source file (AddFiles) ----------------------------------------

// A file opened for reading: the descriptor, or -1 with errno (EISDIR for a
// folder, EINVAL for what is not a regular file).
struct SourceFile {
  int fd = -1;
  uint64_t size = 0;
};
SourceFile OpenSource(const wchar_t* path) noexcept;
void CloseSource(SourceFile& file) noexcept;
// Reads count bytes at offset (or through the file position when offset is
// negative, on one thread only); got says how many came before the end of
// the file. False on a read error (errno set). shortEnds: a read that gives
// less than was asked for has met the end of the file, so no read of
// nothing follows it. Reads at an offset may run on several threads at once.
bool ReadSource(const SourceFile& file, uint8_t* to, size_t count, int64_t offset, size_t& got,
                bool shortEnds = false) noexcept;

}  // namespace zipfs
