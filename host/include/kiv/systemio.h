// File system access of the host: files, folders, paths and file URLs.
//
// Paths are wide strings. On POSIX (UTF-32) the file system gets them as
// UTF-8 with the byte-preserving escape of <kiv/encoding.h>, so any byte
// string that the file system holds can be named. On Windows they go to the
// wide system calls as they are, and both '\' and '/' separate names (what
// differs there is noted below). A null path is a failure (false or empty).
#pragma once

#include <kiv/export.h>
#include <kiv/functional.h>
#include <kiv/string.h>

#include <vector>

namespace KivUtils {
namespace SystemIO {

using NameList = std::vector<KivStringT<wchar_t>>;

namespace File {
// True when the file is gone afterwards because this call removed it.
KIV_API bool Delete(const wchar_t* path);
// True for an existing file that is not a folder.
KIV_API bool Exists(const wchar_t* path);
// True while any open descriptor of the file exists in any process whose
// descriptors we can see (/proc/<pid>/fd), the caller's own included: a
// caller closes its own descriptors of the file before asking. False for a
// missing file and for anything that is not a regular file. The file is not
// opened, locked or leased, so other processes are not disturbed.
// Windows: an open of the file that shares nothing, closed again at once; it
// fails (true) while any handle with read, write or delete access is open.
KIV_API bool IsOpenElsewhere(const wchar_t* path);

// Names a backup of the replaced file; an empty name means no backup.
using BackupName = basic_safe_function<KivStringT<wchar_t>(int attempt)>;
// Puts the replacement file in the place of the replaced path, atomically:
// the replacement's data is flushed to disk, it gets the replaced file's
// permission bits (when that file exists), and it is renamed over it; with
// syncFolder the folder's entry is flushed too. flags is reserved (0). When
// backupName gives a name, the replaced file stays reachable under it.
// A replaced path through symbolic links stands for the real file it leads to
// (Path::GetFinalPath): that file is replaced, its permission bits are taken
// and it is the one backed up, while the links stay links.
// Afterwards the replaced path holds the replacement and the replacement path
// is gone. Fails, changing nothing, when the replacement and the real file are
// on different file systems.
// Windows: ReplaceFileW (the replacement takes the replaced file's attributes
// and security; the backup is the replaced file renamed), or
// MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH) when no file is replaced;
// syncFolder has nothing more to do. A replaced file that someone holds open
// without delete sharing cannot be replaced (our own OpenForRead shares it).
KIV_API bool Replace(const wchar_t* replacement, const wchar_t* replaced, int flags,
                     const BackupName& backupName, bool syncFolder);
}  // namespace File

namespace Folder {
// Makes the folder and any missing parents; true if it exists afterwards.
KIV_API bool EnsureExists(const wchar_t* path);
// Full paths of the files (not folders) below folder at any depth whose names
// match pattern ("*" and "?" wildcards; "*.*" and "*" match every name),
// sorted by path. Symbolic links to folders are not followed. (Windows:
// wildcards ignore case, and no reparse point to a folder is followed.)
KIV_API NameList GetFilesRecursive(const wchar_t* folder, const wchar_t* pattern);
}  // namespace Folder

namespace Path {
// a/b. An absolute b is returned as it is; an empty side gives the other.
KIV_API KivStringT<wchar_t> Combine(const wchar_t* a, const wchar_t* b);
// Everything before the last separator ("/" for a file in the root); empty
// when the path has no separator.
KIV_API KivStringT<wchar_t> GetFolderName(const wchar_t* path);
// The file name: everything after the last separator.
KIV_API KivStringT<wchar_t> GetFileName(const wchar_t* path);
// The path made absolute with every symbolic link resolved, as the file
// system finds the file. When the path does not exist, its folder is resolved
// the same way and the last component kept; a link to a missing file leads to
// where it points. Empty for a null or empty path and when links loop.
KIV_API KivStringT<wchar_t> GetFinalPath(const wchar_t* path);
// path relative to folder, e.g. ("/a", "/a/b/c") gives "b/c". A path that is
// not below folder gives "../" steps when allowParentSteps is set, else an
// empty string. (Windows: names compare ignoring case, and the result is
// joined with '\'.)
KIV_API KivStringT<wchar_t> GetRelativePath(const wchar_t* folder, const wchar_t* path,
                                            bool allowParentSteps);
// Makes a new, empty, uniquely named file in folder (the system temporary
// folder when folder is null or empty) and returns its path; prefix and
// extension may be null. Empty when the file cannot be made. (Windows: the
// system's GetTempFileNameW, which takes three characters of the prefix and
// names the file <prefix>XXXX.tmp; another extension is then put in place of
// "tmp" when no file has that name.)
KIV_API KivStringT<wchar_t> GetTempFileNameW(const wchar_t* folder, const wchar_t* prefix,
                                             const wchar_t* extension);
// The system temporary folder (TMPDIR, else /tmp; on Windows GetTempPathW's),
// without a final separator.
KIV_API KivStringT<wchar_t> GetTempFolder();
}  // namespace Path

namespace URL {
// "file:///a%20b" -> "/a b". Empty for anything that is not a local file URL.
// Windows: "file:///C:/a%20b" -> "C:\a b" and "file://server/share/x" ->
// "\\server\share\x" (and FromFilePath the other way).
KIV_API KivStringT<wchar_t> ToFilePath(const wchar_t* url);
// "/a b" -> "file:///a%20b" (the path made absolute first).
KIV_API KivStringT<wchar_t> FromFilePath(const wchar_t* path);
}  // namespace URL

}  // namespace SystemIO
}  // namespace KivUtils
