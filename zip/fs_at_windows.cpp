// The file-system calls of extraction and AddFiles on Windows (fs_at.h).
//
// Every name below an open folder is opened with NtCreateFile relative to
// that folder's handle (OBJECT_ATTRIBUTES.RootDirectory), one segment at a
// time, and with FILE_OPEN_REPARSE_POINT: a symbolic link, junction or mount
// point at a name is opened as itself, never followed. A folder that turns
// out to be a reparse point is closed again and refused (ELOOP). Names are
// refused when they hold a separator or are "." or "..", so that nothing
// but the one name in the folder is ever looked up.
#include "zip/fs_at.h"
#include "zip/name_case.h"

#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace zipfs {

namespace {

// The NTSTATUS values told apart here.
constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kDiskFull = static_cast<NTSTATUS>(0xC000007F);
constexpr NTSTATUS kStoppedOnSymlink = static_cast<NTSTATUS>(0x8000002D);
constexpr NTSTATUS kReparseNotResolved = static_cast<NTSTATUS>(0xC0000280);
constexpr NTSTATUS kReparseTagNotHandled = static_cast<NTSTATUS>(0xC0000279);
constexpr NTSTATUS kCannotDelete = static_cast<NTSTATUS>(0xC0000121);
constexpr NTSTATUS kDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101);

// NtCreateFile's dispositions and options (also in <winternl.h>, given here
// so that nothing depends on which of them it has).
constexpr ULONG kOpen = 0x00000001;           // FILE_OPEN
constexpr ULONG kCreate = 0x00000002;         // FILE_CREATE
constexpr ULONG kDirectoryFile = 0x00000001;  // FILE_DIRECTORY_FILE
constexpr ULONG kNonDirectoryFile = 0x00000040;
constexpr ULONG kSynchronousIo = 0x00000020;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kOpenForBackup = 0x00004000;  // FILE_OPEN_FOR_BACKUP_INTENT
constexpr ULONG kOpenReparsePoint = 0x00200000;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

int ErrnoOf(NTSTATUS status) {
  switch (status) {
    case kNameCollision:
      return EEXIST;
    case kNameNotFound:
    case kPathNotFound:
    case kDeletePending:
      return ENOENT;
    case kNameInvalid:
      return EINVAL;
    case kNotADirectory:
      return ENOTDIR;
    case kFileIsADirectory:
      return EISDIR;
    case kAccessDenied:
    case kCannotDelete:
      return EACCES;
    case kSharingViolation:
      return EBUSY;
    case kDiskFull:
      return ENOSPC;
    case kDirectoryNotEmpty:
      return ENOTEMPTY;
    case kStoppedOnSymlink:
    case kReparseNotResolved:
    case kReparseTagNotHandled:
      return ELOOP;
    default:
      return EIO;
  }
}

int ErrnoOfLastError() {
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// The exact UTF-16 of a name's narrow form (NarrowName's inverse: lone
// surrogates come back as they were). False for bytes that are not such a
// form.
bool WideOf(const std::string& narrow, std::wstring& wide) {
  wide.clear();
  wide.reserve(narrow.size());
  const auto* s = reinterpret_cast<const unsigned char*>(narrow.data());
  const size_t n = narrow.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    char32_t cp = 0;
    size_t len = 0;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0x10000) {
      wide.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return true;
}

// A name that is one name in its folder and nothing else.
bool OneName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(L"/\\") == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

// NtCreateFile of name relative to parent. kNone with errno.
Handle OpenRelative(Handle parent, const std::string& narrow, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL) noexcept {
  std::wstring name;
  try {
    if (!WideOf(narrow, name) || !OneName(name)) {
      errno = EINVAL;
      return kNone;
    }
  } catch (...) {
    errno = ENOMEM;
    return kNone;
  }
  if (name.size() * sizeof(wchar_t) > 0xFFFE) {
    errno = ENAMETOOLONG;
    return kNone;
  }
  UNICODE_STRING text;
  text.Buffer = name.data();
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object;
  std::memset(&object, 0, sizeof object);
  object.Length = sizeof object;
  object.RootDirectory = parent;
  object.ObjectName = &text;
  object.Attributes = 0;  // names are compared as the file system compares them
  IO_STATUS_BLOCK io;
  std::memset(&io, 0, sizeof io);
  HANDLE h = nullptr;
  const NTSTATUS status = ::NtCreateFile(&h, access, &object, &io, nullptr, attributes, share, disposition,
                                         options | kSynchronousIo | kOpenReparsePoint, nullptr, 0);
  if (status != kSuccess) {
    errno = ErrnoOf(status);
    return kNone;
  }
  return h;
}

bool Info(Handle h, BY_HANDLE_FILE_INFORMATION& info) noexcept {
  std::memset(&info, 0, sizeof info);
  return ::GetFileInformationByHandle(h, &info) != 0;
}

// The path the system gives for an open handle (its final path, every link
// resolved); empty when it gives none.
std::wstring FinalPath(Handle h) {
  std::wstring path(512, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.assign(n + 1, L'\0');
  }
  return {};
}

// Whether the folder opened as child is the entry name of parent itself,
// by the paths the system gives for them: a link that the attributes do not
// show (Wine maps Unix symbolic links to what they lead to) still resolves
// elsewhere. True when the system gives no paths (the attribute check
// stands alone then). An 8.3 alias of a name resolves to the long name and
// is refused too.
bool IsChildByPath(Handle parent, Handle child, const std::wstring& name) {
  try {
    const std::wstring above = FinalPath(parent);
    const std::wstring below = FinalPath(child);
    if (above.empty() || below.empty()) return true;
    std::wstring expected = above;
    if (expected.back() != L'\\') expected += L'\\';
    expected += name;
    return ::CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()), below.data(),
                                  static_cast<int>(below.size()), TRUE) == CSTR_EQUAL;
  } catch (...) {
    return false;
  }
}

// Opens the folder name in parent with access; refuses (ELOOP) one that is
// a reparse point or resolves anywhere but to parent's own entry name.
Handle OpenFolder(Handle parent, const std::string& name, ACCESS_MASK access) noexcept {
  const Handle h = OpenRelative(parent, name, access, kShareAll, kOpen, kDirectoryFile | kOpenForBackup);
  if (!Valid(h)) return kNone;
  BY_HANDLE_FILE_INFORMATION info;
  std::wstring wide;
  bool known = false;
  try {
    known = Info(h, info) && WideOf(name, wide);
  } catch (...) {
  }
  if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !IsChildByPath(parent, h, wide)) {
    ::CloseHandle(h);
    errno = known ? ELOOP : EIO;
    return kNone;
  }
  return h;
}

// A FILETIME of ticks.
FILETIME FileTimeOf(uint64_t ticks) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

// Sets or clears the read-only attribute of an open file (or folder).
bool SetReadOnly(Handle h, bool readOnly) noexcept {
  FILE_BASIC_INFO basic;
  std::memset(&basic, 0, sizeof basic);
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  DWORD attributes = basic.FileAttributes;
  attributes = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (attributes == basic.FileAttributes) return true;
  // Times of 0 are left as they are.
  std::memset(&basic, 0, sizeof basic);
  basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace

bool Close(Handle h) noexcept { return !Valid(h) || ::CloseHandle(h) != 0; }

Handle Duplicate(Handle h) noexcept {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    errno = ErrnoOfLastError();
    return kNone;
  }
  return copy;
}

Handle OpenRootFolder(const wchar_t* given, bool make) noexcept {
  try {
    const std::wstring path = given && *given ? std::wstring(given) : std::wstring(L".");
    auto open = [&] {
      return ::CreateFileW(path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };
    HANDLE h = open();
    if (h == INVALID_HANDLE_VALUE && make &&
        (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
      // Made with its parents, as the caller named it. A drive ("C:") or
      // share ("\\\\server\\share") at the start is not made.
      for (size_t at = path.find_first_of(L"/\\", 1); at != std::wstring::npos;
           at = path.find_first_of(L"/\\", at + 1)) {
        const std::wstring prefix = path.substr(0, at);
        if (prefix.size() == 2 && prefix[1] == L':') continue;
        ::CreateDirectoryW(prefix.c_str(), nullptr);
      }
      ::CreateDirectoryW(path.c_str(), nullptr);
      h = open();
    }
    if (h == INVALID_HANDLE_VALUE) {
      errno = ErrnoOfLastError();
      return kNone;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!Info(h, info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ::CloseHandle(h);
      errno = ENOTDIR;
      return kNone;
    }
    return h;
  } catch (...) {
    errno = ENOMEM;
    return kNone;
  }
}

bool MakeFolderAtPath(const wchar_t* path) noexcept {
  if (::CreateDirectoryW(path, nullptr)) return true;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  const DWORD attributes = ::GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Handle OpenFolderAt(Handle parent, const std::string& name) noexcept { return OpenFolder(parent, name, kFolderAccess); }

Handle OpenFolderToChangeAt(Handle parent, const std::string& name) noexcept {
  return OpenFolder(parent, name, kFolderAccess | FILE_WRITE_ATTRIBUTES);
}

Handle OpenBeneath(Handle, const char*, bool) noexcept {
  errno = ENOSYS;
  return kNone;
}

bool CanOpenBeneath() noexcept { return false; }

void DisableOpenBeneath() noexcept {}

bool MakeFolderAt(Handle parent, const std::string& name) noexcept {
  const Handle h = OpenRelative(parent, name, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, kCreate,
                                kDirectoryFile | kOpenForBackup);
  if (!Valid(h)) return false;
  ::CloseHandle(h);
  return true;
}

Kind KindAt(Handle parent, const std::string& name, bool) noexcept {
  const Handle h = OpenRelative(parent, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, kOpen, kOpenForBackup);
  if (!Valid(h)) return Kind::None;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = Info(h, info);
  ::CloseHandle(h);
  if (!known) return Kind::Other;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Folder;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return Kind::Other;
  return Kind::File;
}

Handle CreateFileAt(Handle parent, const std::string& name, unsigned) noexcept {
  return OpenRelative(parent, name,
                      GENERIC_READ | GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_DELETE, kCreate, kNonDirectoryFile);
}

bool RenameAt(Handle parent, const std::string& from, const std::string& to) noexcept {
  std::wstring target;
  try {
    if (!WideOf(to, target) || !OneName(target)) {
      errno = EINVAL;
      return false;
    }
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
  // The file renamed is the one at from, itself (a link there would be
  // renamed, not what it leads to).
  const Handle h = OpenRelative(parent, from, DELETE | SYNCHRONIZE, kShareAll, kOpen, kNonDirectoryFile);
  if (!Valid(h)) return false;
  bool ok = false;
  try {
    // FILE_RENAME_INFORMATION, given to ntdll directly (Wine refuses it
    // through SetFileInformationByHandle).
    struct RenameInformation {
      BOOLEAN ReplaceIfExists;
      HANDLE RootDirectory;
      ULONG FileNameLength;
      WCHAR FileName[1];
    };
    const size_t bytes = sizeof(RenameInformation) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = parent;
    info->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io;
    std::memset(&io, 0, sizeof io);
    constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
    const NTSTATUS status =
        ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(bytes), kFileRenameInformation);
    ok = status == kSuccess;
    if (!ok) errno = ErrnoOf(status);
  } catch (...) {
    errno = ENOMEM;
  }
  ::CloseHandle(h);
  return ok;
}

bool RemoveAt(Handle parent, const std::string& name) noexcept {
  const Handle h = OpenRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                kShareAll, kOpen, kNonDirectoryFile);
  if (!Valid(h)) return false;
  // A file made read-only here (SetMode) must still go.
  SetReadOnly(h, false);
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  const bool ok = ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
  if (!ok) errno = ErrnoOfLastError();
  ::CloseHandle(h);
  return ok;
}

void SetMode(Handle h, unsigned mode) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  // Folders keep their attributes: read-only means nothing for a folder's
  // contents on Windows.
  if (!Info(h, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  SetReadOnly(h, (mode & 0222) == 0);
}

void SetTimes(Handle h, const Times& times) noexcept {
  const FILETIME accessed = FileTimeOf(times.accessed);
  const FILETIME modified = FileTimeOf(times.modified);
  ::SetFileTime(h, nullptr, times.hasAccessed ? &accessed : nullptr, &modified);
}

bool MakeLinkAt(Handle, const std::string&, const std::string&) noexcept {
  errno = ENOSYS;
  return false;
}

void SetLinkTimesAt(Handle, const std::string&, const Times&) noexcept {}

std::string FolderId(Handle h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!Info(h, info)) return {};
  const unsigned long long index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return std::to_string(static_cast<unsigned long long>(info.dwVolumeSerialNumber)) + ':' + std::to_string(index) + '/';
}

std::string NarrowName(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = static_cast<char16_t>(wide[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t low = static_cast<char16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // A lone surrogate is written as its three bytes, so that it comes back.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string NameKey(std::string_view narrow) {
  std::wstring wide;
  if (!WideOf(std::string(narrow), wide)) return std::string(narrow);
  std::wstring folded;
  folded.reserve(wide.size());
  zipname::ForEachFoldedUnit(wide, [&folded](wchar_t c) { folded.push_back(c); });
  return NarrowName(folded);
}

SourceFile OpenSource(const wchar_t* path) noexcept {
  SourceFile file;
  const int fd = ::_wopen(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    // A folder cannot be opened as a file here: say so as POSIX does.
    const int error = errno;
    const DWORD attributes = ::GetFileAttributesW(path);
    errno = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : error;
    return file;
  }
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    const int error = (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : EINVAL;
    ::_close(fd);
    errno = error;
    return file;
  }
  file.fd = fd;
  file.size = static_cast<uint64_t>(st.st_size);
  return file;
}

void CloseSource(SourceFile& file) noexcept {
  if (file.fd >= 0) ::_close(file.fd);
  file.fd = -1;
}

bool ReadSource(const SourceFile& file, uint8_t* to, size_t count, int64_t offset, size_t& got,
                bool shortEnds) noexcept {
  got = 0;
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(file.fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  while (got < count) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(count - got, 1u << 30));
    DWORD n = 0;
    BOOL ok;
    if (offset < 0) {
      ok = ::ReadFile(h, to + got, want, &n, nullptr);
    } else {
      // A positioned read: threads reading other pieces of the same file
      // do not share a position.
      OVERLAPPED at;
      std::memset(&at, 0, sizeof at);
      const uint64_t where = static_cast<uint64_t>(offset) + got;
      at.Offset = static_cast<DWORD>(where);
      at.OffsetHigh = static_cast<DWORD>(where >> 32);
      ok = ::ReadFile(h, to + got, want, &n, &at);
    }
    if (!ok) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      errno = ErrnoOfLastError();
      return false;
    }
    if (n == 0) break;
    got += n;
    if (shortEnds && got < count) break;
  }
  return true;
}

}  // namespace zipfs
