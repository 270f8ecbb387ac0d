// Files, folders, paths and file URLs on Windows. Paths go to the wide
// system calls as they are; both '\' and '/' separate.
#include <kiv/encoding.h>
#include <kiv/systemio.h>

#include "platform.h"
#include "shared.h"
#include "win32.h"

#include <algorithm>
#include <string>
#include <vector>

namespace KivUtils {

namespace detail {

KivStringT<wchar_t> FullPath(const wchar_t* path) {
  if (!path || !*path) return {};
  std::wstring out(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetFullPathNameW(path, static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);
  }
  return {};
}

SpillFile::~SpillFile() {
  if (handle_ != kClosed) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool SpillFile::Open() noexcept {
  try {
    // A new file of the system's temporary folder, opened again to be
    // deleted when closed: nobody else may open it meanwhile, and it is gone
    // with the last handle, also when the process ends.
    const KivStringT<wchar_t> name = SystemIO::Path::GetTempFileNameW(nullptr, L"kiv", nullptr);
    if (name.IsEmpty()) return false;
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DeleteFileW(name.c_str());
      return false;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return true;
  } catch (...) {
    return false;
  }
}

HRESULT SpillFile::WriteAt(uint64_t offset, const uint8_t* p, size_t n) noexcept {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (n > 0) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
    DWORD put = 0;
    if (!WriteFile(h, p, want, &put, &o)) return ResultOfError(GetLastError(), STG_E_WRITEFAULT);
    if (put == 0) return STG_E_WRITEFAULT;
    offset += put;
    p += put;
    n -= put;
  }
  return S_OK;
}

HRESULT SpillFile::ReadAt(uint64_t offset, uint8_t* p, size_t n) noexcept {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (n > 0) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
    DWORD got = 0;
    if (!ReadFile(h, p, want, &got, &o) || got == 0) return STG_E_READFAULT;
    offset += got;
    p += got;
    n -= got;
  }
  return S_OK;
}

}  // namespace detail

namespace {

using detail::IsSeparator;

bool IsFolder(const wchar_t* path) {
  const DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Length of the root of a path: "C:\" 3, "C:" 2, "\" 1, "\\server\share\"
// through its separator, "\\?\C:\" 7; 0 for a relative path.
size_t RootLength(const std::wstring& p) {
  size_t i = 0;
  if (p.size() >= 4 && IsSeparator(p[0]) && IsSeparator(p[1]) && (p[2] == L'?' || p[2] == L'.') && IsSeparator(p[3])) {
    i = 4;
    if (p.size() >= i + 4 && (p.compare(i, 4, L"UNC\\") == 0 || p.compare(i, 4, L"UNC/") == 0)) {
      i += 4;
      goto server;
    }
  } else if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    i = 2;
  server:
    // server and share
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !IsSeparator(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  if (p.size() >= i + 2 && p[i + 1] == L':' && ((p[i] | 0x20) >= L'a' && (p[i] | 0x20) <= L'z')) {
    i += 2;
    if (i < p.size() && IsSeparator(p[i])) ++i;
    return i;
  }
  if (i < p.size() && IsSeparator(p[i])) return i + 1;
  return i;
}

size_t LastSeparator(const std::wstring& p) {
  const size_t slash = p.find_last_of(L"\\/");
  return slash;
}

// Where the name of a path starts: after its last separator, or after its
// root when there is none past the root ("C:x" -> 2, "\\server\share\" -> its
// length).
size_t NameStart(const std::wstring& p) {
  const size_t root = RootLength(p);
  const size_t slash = LastSeparator(p);
  return slash == std::wstring::npos || slash < root ? root : slash + 1;
}

// The final path of an existing file or folder, from its handle, without the
// "\\?\" prefix that GetFinalPathNameByHandleW puts before it.
std::wstring FinalOfExisting(const wchar_t* path) {
  const HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  if (out.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\" + out.substr(7);
  if (out.compare(0, 4, L"\\\\?\\") == 0) return out.substr(4);
  return out;
}

// The path made absolute with every link resolved; where it does not exist,
// its folder resolved so and the name kept.
std::wstring FinalPath(const std::wstring& path) {
  const KivStringT<wchar_t> full = detail::FullPath(path.c_str());
  if (full.IsEmpty()) return {};
  std::wstring p = full.str();
  std::wstring real = FinalOfExisting(p.c_str());
  if (!real.empty()) return real;
  const size_t root = RootLength(p);
  while (p.size() > root && IsSeparator(p.back())) p.pop_back();
  if (p.size() <= root) return p;  // a root that cannot be opened, as it is
  const size_t slash = LastSeparator(p);
  if (slash == std::wstring::npos || slash + 1 < root) return p;
  const std::wstring folder = slash + 1 == root ? p.substr(0, root) : p.substr(0, slash);
  std::wstring resolved = FinalPath(folder);
  if (resolved.empty()) return {};
  if (!IsSeparator(resolved.back())) resolved += L'\\';
  return resolved + p.substr(slash + 1);
}

// "*" and "?" wildcards, ignoring case as the file system does.
bool WildcardMatch(const wchar_t* pattern, const wchar_t* name) {
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*name) {
    if (*pattern == L'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == L'?' ||
               (*pattern && KivPlatform::detail::Lower(*pattern) == KivPlatform::detail::Lower(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == L'*') ++pattern;
  return *pattern == 0;
}

}  // namespace

namespace SystemIO {

bool File::Delete(const wchar_t* path) {
  return path && *path && DeleteFileW(path) != 0;
}

bool File::Exists(const wchar_t* path) {
  if (!path || !*path) return false;
  const DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool File::IsOpenElsewhere(const wchar_t* path) {
  if (!path || !*path) return false;
  // An open that shares nothing fails while any other handle with read,
  // write or delete access is open, in this process or another. It is
  // closed again at once and changes nothing.
  const HANDLE h = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION && File::Exists(path);
  CloseHandle(h);
  return false;
}

bool File::Replace(const wchar_t* replacement, const wchar_t* replaced, int, const BackupName& backupName, bool) {
  try {
    if (!replacement || !*replacement || !replaced || !*replaced) return false;
    // The real file is replaced, not a link on the way to it.
    const std::wstring to = FinalPath(replaced);
    if (to.empty()) return false;
    // The replacement's data reaches the disk before its name takes the place.
    const HANDLE h = CreateFileW(replacement, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool flushed = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    if (!flushed) return false;
    const DWORD old = GetFileAttributesW(to.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (old == INVALID_FILE_ATTRIBUTES)
      return MoveFileExW(replacement, to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    KivStringT<wchar_t> backup;
    if (backupName) backup = backupName(0);
    if (!backup.IsEmpty()) DeleteFileW(backup.c_str());
    // The replaced file's attributes and security go to the replacement.
    return ReplaceFileW(to.c_str(), replacement, backup.IsEmpty() ? nullptr : backup.c_str(),
                        REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
  } catch (...) {
    return false;
  }
}

bool Folder::EnsureExists(const wchar_t* path) {
  try {
    if (!path || !*path) return false;
    if (IsFolder(path)) return true;
    const std::wstring p = path;
    const size_t root = RootLength(p);
    for (size_t i = root + 1; i <= p.size(); ++i) {
      if (i != p.size() && !IsSeparator(p[i])) continue;
      const std::wstring part = p.substr(0, i);
      if (IsSeparator(part.back()) || IsFolder(part.c_str())) continue;
      if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return IsFolder(path);
  } catch (...) {
    return false;
  }
}

NameList Folder::GetFilesRecursive(const wchar_t* folder, const wchar_t* pattern) {
  NameList out;
  try {
    if (!folder || !*folder) return out;
    std::wstring root = folder;
    while (root.size() > RootLength(root) && root.size() > 1 && IsSeparator(root.back())) root.pop_back();
    std::wstring glob = pattern ? pattern : L"";
    if (glob.empty() || glob == L"*.*") glob = L"*";
    std::vector<std::wstring> files;
    std::vector<std::wstring> pending{root};
    while (!pending.empty()) {
      const std::wstring dir = std::move(pending.back());
      pending.pop_back();
      const std::wstring prefix = IsSeparator(dir.back()) ? dir : dir + L'\\';
      WIN32_FIND_DATAW data;
      const HANDLE find = FindFirstFileExW((prefix + L'*').c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                           nullptr, 0);
      if (find == INVALID_HANDLE_VALUE) continue;
      do {
        const wchar_t* n = data.cFileName;
        if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
        const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isFolder) {
          // Links and junctions to folders are not followed.
          if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) pending.push_back(prefix + n);
          continue;
        }
        if (WildcardMatch(glob.c_str(), n)) files.push_back(prefix + n);
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    std::sort(files.begin(), files.end());
    out.assign(files.begin(), files.end());
  } catch (...) {
    out.clear();
  }
  return out;
}

KivStringT<wchar_t> Path::Combine(const wchar_t* a, const wchar_t* b) {
  try {
    const std::wstring x = a ? a : L"";
    const std::wstring y = b ? b : L"";
    if (y.empty()) return x;
    if (x.empty() || RootLength(y) > 0) return y;
    if (IsSeparator(x.back()) || (x.size() == 2 && x[1] == L':')) return x + y;
    return x + L"\\" + y;
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetFolderName(const wchar_t* path) {
  try {
    if (!path) return {};
    const std::wstring p = path;
    const size_t root = RootLength(p), start = NameStart(p);
    // In the root ("C:x", "C:\x"): the root; else up to the last separator.
    return p.substr(0, start == root ? root : start - 1);
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetFileName(const wchar_t* path) {
  try {
    if (!path) return {};
    const std::wstring p = path;
    return p.substr(NameStart(p));
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetFinalPath(const wchar_t* path) {
  try {
    if (!path || !*path) return {};
    return FinalPath(path);
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetRelativePath(const wchar_t* folder, const wchar_t* path, bool allowParentSteps) {
  if (!folder || !path) return {};
  try {
    const std::wstring f = folder, p = path;
    if (f.empty()) return p;
    // Both relative, or both on the same root (drive letters and server names
    // in any case, either separator).
    const size_t fr = RootLength(f), pr = RootLength(p);
    std::wstring froot = f.substr(0, fr), proot = p.substr(0, pr);
    std::replace(froot.begin(), froot.end(), L'/', L'\\');
    std::replace(proot.begin(), proot.end(), L'/', L'\\');
    if (KivStringT<wchar_t>(froot).CompareNoCase(proot) != 0) return {};
    return detail::RelativeParts(detail::SplitPath(f, fr, L"\\/"), detail::SplitPath(p, pr, L"\\/"), allowParentSteps,
                                 L'\\', true);
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetTempFolder() {
  try {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) return L"C:\\Windows\\Temp";
    std::wstring folder(buffer, n);
    while (folder.size() > RootLength(folder) && IsSeparator(folder.back())) folder.pop_back();
    return folder;
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetTempFileNameW(const wchar_t* folder, const wchar_t* prefix, const wchar_t* extension) {
  try {
    const std::wstring dir = folder && *folder ? std::wstring(folder) : GetTempFolder().str();
    // The system takes the first three characters of the prefix.
    const std::wstring pre = prefix && *prefix ? std::wstring(prefix) : std::wstring(L"kiv");
    std::wstring ext = extension && *extension ? std::wstring(extension) : std::wstring(L"tmp");
    if (ext[0] == L'.') ext.erase(0, 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      wchar_t made[MAX_PATH];
      // Makes a new, empty file "<pre>XXXX.tmp" with a name no file there has.
      if (!::GetTempFileNameW(dir.c_str(), pre.c_str(), 0, made)) return {};
      if (KivStringT<wchar_t>(ext).CompareNoCase(L"tmp") == 0) return made;
      std::wstring name = made;
      name.resize(name.size() - 3);
      name += ext;
      // Another extension: the new file takes that name unless one has it.
      if (MoveFileExW(made, name.c_str(), 0)) return name;
      DeleteFileW(made);
      if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return {};
    }
    return {};
  } catch (...) {
    return {};
  }
}

namespace {
bool IsSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// A file name may hold any UTF-16 units, surrogates that are not half of a
// pair included (among them the escapes of bytes that are not UTF-8). So
// that a location URL names the very same file again, such a surrogate is
// written as the three bytes UTF-8's scheme gives its value (ED A0..BF xx),
// which no valid UTF-8 holds, and read back so; everything else is UTF-8.
std::string PathBytes(const std::wstring& p) {
  std::string out;
  size_t run = 0;  // start of the text not written yet
  for (size_t i = 0; i < p.size(); ++i) {
    if (!IsSurrogate(p[i])) continue;
    const bool pair = p[i] <= 0xDBFF && i + 1 < p.size() && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF;
    if (pair) {
      ++i;
      continue;
    }
    out += DataEncoding::Utf8Encode(std::wstring_view(p).substr(run, i - run)).str();
    const unsigned u = static_cast<char16_t>(p[i]);
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
    run = i + 1;
  }
  out += DataEncoding::Utf8Encode(std::wstring_view(p).substr(run)).str();
  return out;
}

std::wstring PathOfBytes(const std::string& b) {
  std::wstring out;
  size_t run = 0;
  for (size_t i = 0; i + 2 < b.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(b[i]), b1 = static_cast<unsigned char>(b[i + 1]),
               b2 = static_cast<unsigned char>(b[i + 2]);
    if (b0 != 0xED || (b1 & 0xE0) != 0xA0 || (b2 & 0xC0) != 0x80) continue;
    out += DataEncoding::Utf8Decode(std::string_view(b).substr(run, i - run)).str();
    out += static_cast<wchar_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    i += 2;
    run = i + 1;
  }
  out += DataEncoding::Utf8Decode(std::string_view(b).substr(run)).str();
  return out;
}

// The bytes of one code unit of a URL that is not an escape.
std::string UnitBytes(wchar_t c) { return PathBytes(std::wstring(1, c)); }
}  // namespace

// "C:\a b" -> "file:///C:/a%20b", "\\server\share\x" -> "file://server/share/x".
KivStringT<wchar_t> URL::FromFilePath(const wchar_t* path) {
  try {
    const KivStringT<wchar_t> full = detail::FullPath(path);
    if (full.IsEmpty()) return {};
    std::wstring p = full.str();
    std::replace(p.begin(), p.end(), L'\\', L'/');
    std::string url = "file://";
    size_t from = 0;
    if (p.compare(0, 4, L"//?/") == 0) {
      p.erase(0, 4);
      if (p.compare(0, 4, L"UNC/") == 0) p.erase(0, 4);  // server/share/...
      else p.insert(0, 1, L'/');
    }
    if (p.compare(0, 2, L"//") == 0) {
      from = 2;  // the server is the URL's host
    } else {
      url += '/';
      if (p.size() >= 2 && p[1] == L':') {
        url += static_cast<char>(p[0]);
        url += ':';
        from = 2;
      }
    }
    detail::AppendPercentEncoded(url, PathBytes(p.substr(from)));
    return DataEncoding::Utf8Decode(url);
  } catch (...) {
    return {};
  }
}

// "file:///C:/a%20b" -> "C:\a b", "file://server/share/x" -> "\\server\share\x".
KivStringT<wchar_t> URL::ToFilePath(const wchar_t* url) {
  try {
    if (!url) return {};
    std::wstring u = url;
    if (!detail::StripFileScheme(u)) return {};
    if (KivStringT<wchar_t>(u).StartsWith(L"localhost/", KivPlatform::IgnoreCase)) u.erase(0, 9);
    std::string bytes;
    if (!detail::PercentDecode(u, UnitBytes, bytes)) return {};
    std::wstring path = PathOfBytes(bytes);
    if (path.empty()) return {};
    if (path[0] == L'/') {
      // "/C:/x" is a drive path; "/x" one on the current drive.
      if (path.size() >= 3 && path[2] == L':' && ((path[1] | 0x20) >= L'a' && (path[1] | 0x20) <= L'z'))
        path.erase(0, 1);
    } else {
      path.insert(0, L"//");  // a server's share
    }
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
  } catch (...) {
    return {};
  }
}

}  // namespace SystemIO
}  // namespace KivUtils
