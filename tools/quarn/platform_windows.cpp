// The tool's system layer on Windows (see platform.h): the wide command line
// as UTF-8, paths back to the wide calls, CRT descriptors over Windows
// handles, a console control handler in place of signals.
#include "platform.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>

namespace quarn::cli::platform {
namespace {

std::wstring WideOf(const std::string& utf8) { return KivPlatform::ToWide(utf8); }
std::string Utf8(const wchar_t* wide, size_t n) { return KivPlatform::ToNarrow(std::wstring_view(wide, n)); }
std::string Utf8(const std::wstring& wide) { return KivPlatform::ToNarrow(wide); }

constexpr int64_t kUnixEpochAsFileTime = 116444736000000000ll;

Time TimeOf(const FILETIME& ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kUnixEpochAsFileTime;
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {seconds, static_cast<uint32_t>(rest * 100)};
}

unsigned ModeOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 0755;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
}

// What the tool treats as a link: symbolic links and junctions (other
// reparse points, such as placeholders of synchronised folders, are the
// files and folders they stand for).
bool IsLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

FileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& bi) {
  FileInfo info;
  info.kind = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
  info.size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  info.mode = ModeOf(bi.dwFileAttributes);
  info.accessed = TimeOf(bi.ftLastAccessTime);
  info.modified = TimeOf(bi.ftLastWriteTime);
  info.id = {bi.dwVolumeSerialNumber, (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow};
  return info;
}

// The path names a device, a pipe or another object of the \\.\ namespace.
bool IsDevicePath(const std::wstring& w) {
  return w.size() >= 4 && (w[0] == L'\\' || w[0] == L'/') && (w[1] == L'\\' || w[1] == L'/') && w[2] == L'.' &&
         (w[3] == L'\\' || w[3] == L'/');
}

// FILE_ID_INFO and its class (Windows 8 on), declared here for the
// Windows 7 headers.
struct FileIdInformation {
  ULONGLONG VolumeSerialNumber;
  BYTE FileId[16];
};
constexpr FILE_INFO_BY_HANDLE_CLASS kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

// What GetFileInformationByHandle tells, from the pieces of
// GetFileInformationByHandleEx: for the handles that it refuses (Wine's
// standard handles over files). The id is the one GetFileInformationByHandle
// gives on NTFS (the low half of the volume's serial number, the low 64
// bits of the file id), or unknown.
bool InfoByParts(HANDLE h, FileInfo& info) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return false;
  info.kind = standard.Directory ? Kind::Folder : Kind::File;
  info.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  info.mode = ModeOf(basic.FileAttributes);
  FILETIME access, write;
  access.dwLowDateTime = static_cast<DWORD>(basic.LastAccessTime.QuadPart);
  access.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(basic.LastAccessTime.QuadPart) >> 32);
  write.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart);
  write.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(basic.LastWriteTime.QuadPart) >> 32);
  info.accessed = TimeOf(access);
  info.modified = TimeOf(write);
  FileIdInformation id{};
  info.idKnown = GetFileInformationByHandleEx(h, kFileIdInfo, &id, sizeof id) != 0;
  if (info.idKnown) {
    uint64_t low = 0;
    std::memcpy(&low, id.FileId, sizeof low);
    info.id = {id.VolumeSerialNumber & 0xFFFFFFFFu, low};
  }
  return true;
}

// What the open handle is; follow says whether it was opened through links.
bool InfoOfHandle(HANDLE h, bool follow, FileInfo& info) {
  info = FileInfo{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    info.kind = Kind::Other;
    info.idKnown = false;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  if (GetFileInformationByHandle(h, &bi)) {
    info = InfoOf(bi);
  } else if (!InfoByParts(h, info)) {
    return false;
  }
  if (!follow && (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && IsLinkTag(tag.ReparseTag))
      info.kind = Kind::Link;
  }
  return true;
}

std::string RandomLetters() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937 pick(std::random_device{}());
  std::string s;
  for (int i = 0; i < 6; ++i) s += kLetters[pick() % (sizeof kLetters - 1)];
  return s;
}

// A CRT descriptor that takes over the handle h (opened with flags): -1
// with error when the CRT has none left, h then closed.
int DescriptorOver(HANDLE h, int flags, int& error) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    error = ERROR_TOO_MANY_OPEN_FILES;
    CloseHandle(h);
  }
  return fd;
}

// --- console ---

std::atomic<bool>* interruptFlag = nullptr;
void (*interruptCleanup)() = nullptr;
UINT savedOutputCodePage = 0;
HANDLE escapesConsole = INVALID_HANDLE_VALUE;
DWORD savedConsoleMode = 0;
bool escapes = false;

void RestoreConsole() {
  if (savedOutputCodePage) SetConsoleOutputCP(savedOutputCodePage);
  if (escapesConsole != INVALID_HANDLE_VALUE) SetConsoleMode(escapesConsole, savedConsoleMode);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (std::atomic<bool>* flag = interruptFlag) {
    flag->store(true, std::memory_order_relaxed);
    // Closing the console, logging off or shutting down ends the process as
    // soon as this returns: wait instead, while the command undoes its work
    // and exits (the system still ends it after a few seconds).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
  }
  // Not caught: the temporary files go, and the process ends as the
  // system's own handler ends it (status STATUS_CONTROL_C_EXIT for Ctrl-C
  // and Ctrl-Break).
  if (void (*cleanup)() = interruptCleanup) cleanup();
  RestoreConsole();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ExitProcess(static_cast<UINT>(0xC000013Au));
  return FALSE;
}


bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void SetInterruptCleanup(void (*cleanup)()) { interruptCleanup = cleanup; }

std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(Utf8(argv[i], std::wcslen(argv[i])));
  LocalFree(argv);
  return out;
}

void StartUp() {
  // Bytes pass through standard input and output unchanged (no CR LF).
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  // Messages and names are UTF-8: a console shows them as such while the
  // tool runs.
  if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) || IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {
    const UINT now = GetConsoleOutputCP();
    if (now != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) savedOutputCodePage = now;
  }
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err != INVALID_HANDLE_VALUE && err && GetConsoleMode(err, &mode)) {
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
      escapes = true;
    } else if (SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      escapes = true;
      escapesConsole = err;
      savedConsoleMode = mode;
    }
  }
  if (savedOutputCodePage || escapesConsole != INVALID_HANDLE_VALUE) std::atexit(RestoreConsole);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool IsTerminal(FILE* f) { return IsConsole(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))); }

bool TerminalEscapes() { return escapes; }

void CatchInterrupts(std::atomic<bool>& flag) { interruptFlag = &flag; }

void WithInterruptsBlocked(const std::function<void()>& f) { f(); }

std::string ErrorText(int error) {
  // The common ones in the words the POSIX build uses.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return error == ERROR_ACCESS_DENIED ? std::strerror(EACCES)
                                                                     : "The file is in use by another program";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::strerror(EEXIST);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return std::strerror(ENOSPC);
    case ERROR_FILENAME_EXCED_RANGE: return std::strerror(ENAMETOOLONG);
    case ERROR_DIRECTORY: return std::strerror(ENOTDIR);
    case ERROR_WRITE_PROTECT: return std::strerror(EROFS);
    default: break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n && text ? Utf8(text, n) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  return out;
}

int LastError() { return static_cast<int>(GetLastError()); }

bool IsMissing(int error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH ||
         error == ERROR_BAD_NET_NAME;
}

bool Inspect(const std::string& path, bool follow, FileInfo& info, int& error) {
  info = FileInfo{};
  const std::wstring w = WideOf(path);
  if (IsDevicePath(w)) {
    // Opened only to be written: opening a pipe to look at it would take
    // one of its instances.
    info.kind = Kind::Other;
    info.idKnown = false;
    return true;
  }
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastError();
    if (IsMissing(error)) return true;
    // Some files cannot be opened even for their attributes (in use by the
    // system): their folder still tells what they are.
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return false;
    info.kind = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
    info.size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    info.mode = ModeOf(d.dwFileAttributes);
    info.accessed = TimeOf(d.ftLastAccessTime);
    info.modified = TimeOf(d.ftLastWriteTime);
    info.idKnown = false;
    return true;
  }
  const bool ok = InfoOfHandle(h, follow, info);
  if (!ok) error = LastError();
  CloseHandle(h);
  return ok;
}

bool InspectDescriptor(int fd, FileInfo& info) {
  info = FileInfo{};
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  return InfoOfHandle(h, true, info);
}

bool FileIdOf(const std::string& path, FileId& id) {
  const std::wstring w = WideOf(path);
  if (IsDevicePath(w)) return false;
  const HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION bi{};
  const bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &bi);
  CloseHandle(h);
  if (ok) id = InfoOf(bi).id;
  return ok;
}

bool SameFile(const std::string& a, const std::string& b) {
  FileId x, y;
  return FileIdOf(a, x) && FileIdOf(b, y) && x == y;
}

std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(WideOf(utf8)); }

std::string Utf8Of(const std::filesystem::path& path) { return Utf8(path.wstring()); }

int OpenForReading(const std::string& path, int& error) {
  const HANDLE h = CreateFileW(WideOf(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastError();
    return -1;
  }
  return DescriptorOver(h, _O_RDONLY | _O_BINARY, error);
}

FILE* OpenFileForReading(const std::string& path) { return _wfopen(WideOf(path).c_str(), L"rb"); }

void Close(int fd) { _close(fd); }

int64_t ReadSome(int fd, void* p, size_t count) {
  const unsigned n = count > INT_MAX ? INT_MAX : static_cast<unsigned>(count);
  return _read(fd, p, n);
}

bool WriteAll(int fd, const void* p, size_t count) {
  const char* at = static_cast<const char*>(p);
  while (count > 0) {
    const int put = _write(fd, at, count > INT_MAX ? INT_MAX : static_cast<unsigned>(count));
    if (put < 0) return false;
    at += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

bool Rewind(int fd) { return _lseeki64(fd, 0, SEEK_SET) == 0; }

KivUtils::Stream StreamOver(int fd, bool takeOwnership, const std::string& name) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return {};
  const std::wstring wide = WideOf(name);
  if (!takeOwnership) return KivUtils::FileStream::CreateEx(h, false, wide.c_str());
  // The stream takes a handle of its own, and the descriptor goes.
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) return {};
  KivUtils::Stream stream = KivUtils::FileStream::CreateEx(own, true, wide.c_str());
  if (!stream) {
    CloseHandle(own);
    return {};
  }
  _close(fd);
  return stream;
}

int AnonymousTemporary(std::string& folder, int& error) {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) {
    error = LastError();
    return -1;
  }
  const std::wstring dir(buffer, n);
  folder = Utf8(dir);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = dir + WideOf(".quarn-stdin-" + RandomLetters());
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = LastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return -1;
    }
    return DescriptorOver(h, _O_RDWR | _O_BINARY, error);
  }
  return -1;
}

bool MayOpen(const std::string& path, bool write, int& error) {
  const HANDLE h = CreateFileW(WideOf(path).c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastError();
    return false;
  }
  CloseHandle(h);
  return true;
}

bool FolderTakesFiles(const std::string& folder, int& error) {
  // Windows keeps no permission bits to look at: a file of the tool's own
  // is made there and goes again at once.
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') prefix += '\\';
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = WideOf(prefix + ".quarn-" + RandomLetters());
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return true;
    }
    error = LastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool ListFolder(const std::string& folder, bool follow, std::vector<Child>& children, std::string& name, int& error) {
  name.clear();
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') prefix += '\\';
  WIN32_FIND_DATAW d{};
  const HANDLE find = FindFirstFileExW(WideOf(prefix + "*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    error = LastError();
    return error == ERROR_FILE_NOT_FOUND;  // nothing in it (a drive's root has no "." entry)
  }
  bool ok = true;
  do {
    if (std::wcscmp(d.cFileName, L".") == 0 || std::wcscmp(d.cFileName, L"..") == 0) continue;
    Child c;
    c.name = Utf8(d.cFileName, std::wcslen(d.cFileName));
    const std::string path = prefix + c.name;
    if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(d.dwReserved0) && !follow) {
      c.info.kind = Kind::Link;
      c.info.idKnown = false;
    } else if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(d.dwReserved0)) {
      // A link: what it leads to (a link to nothing is Missing).
      if (!Inspect(path, true, c.info, error)) {
        name = c.name;
        ok = false;
        break;
      }
    } else {
      c.info.kind = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
      c.info.size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
      c.info.mode = ModeOf(d.dwFileAttributes);
      c.info.accessed = TimeOf(d.ftLastAccessTime);
      c.info.modified = TimeOf(d.ftLastWriteTime);
      // A folder's id tells a link back into it; a file's is looked up
      // only when asked for.
      c.info.idKnown = c.info.kind == Kind::Folder && FileIdOf(path, c.info.id);
    }
    children.push_back(std::move(c));
  } while (FindNextFileW(find, &d));
  if (ok) {
    error = LastError();
    ok = error == ERROR_NO_MORE_FILES;
  }
  FindClose(find);
  return ok;
}

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut != std::string::npos) return path.substr(0, cut + 1);
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);  // "C:name"
  return std::string();
}

bool CreateTemporaryBeside(const std::string& path, std::string& temporary, FileInfo& info, int& error) {
  const std::string folder = FolderOf(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + ".quarn-" + RandomLetters();
    const HANDLE h = CreateFileW(WideOf(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = LastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return false;
    }
    InfoOfHandle(h, true, info);
    CloseHandle(h);
    temporary = name;
    return true;
  }
  return false;
}

bool ReplaceWith(const std::string& temporary, const std::string& path, unsigned mode, bool sync, int& error) {
  const std::wstring from = WideOf(temporary), to = WideOf(path);
  if (sync) {
    const HANDLE h = CreateFileW(from.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    if (!flushed) error = LastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!flushed) return false;
  }
  // The only permission Windows keeps: read-only when the owner may not write.
  if (!(mode & 0200) && !SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_READONLY)) {
    error = LastError();
    return false;
  }
  // A read-only file at path is replaced as on POSIX systems (where the
  // folder, not the file, decides): its attribute is cleared first, and
  // put back when the rename fails.
  const DWORD old = GetFileAttributesW(to.c_str());
  const bool readOnly = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) &&
                        !(old & FILE_ATTRIBUTE_DIRECTORY);
  if (readOnly) SetFileAttributesW(to.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = LastError();
    if (readOnly) SetFileAttributesW(to.c_str(), old);
    // The temporary file stays the caller's to remove.
    if (!(mode & 0200)) SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
    return false;
  }
  return true;
}

bool RemoveFile(const std::string& path, int& error) {
  const std::wstring w = WideOf(path);
  if (DeleteFileW(w.c_str())) return true;
  error = LastError();
  const DWORD old = GetFileAttributesW(w.c_str());
  if (error != ERROR_ACCESS_DENIED || old == INVALID_FILE_ATTRIBUTES || !(old & FILE_ATTRIBUTE_READONLY)) return false;
  if (SetFileAttributesW(w.c_str(), old & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(w.c_str())) return true;
  error = LastError();
  SetFileAttributesW(w.c_str(), old);
  return false;
}

unsigned NewFileMode() { return 0644; }

bool PlainFileName(const std::string& name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (const unsigned char c : name)
    if (c < 0x20 || std::strchr("<>:\"|?*/\\", c)) return false;
  // The devices, whatever follows a dot: "nul.txt" is NUL too.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kDevices)
    if (stem == d) return false;
  // COM1..COM9, LPT1..LPT9, and with the superscript digits ¹ ² ³.
  if (stem.size() >= 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
    const std::string digit = stem.substr(3);
    if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
        digit == "\xC2\xB3")
      return false;
  }
  return true;
}

bool LocalTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

bool UtcTime(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }

unsigned UsableCores() {
  // Beyond one processor group a process runs on all groups' processors.
  if (GetActiveProcessorGroupCount() > 1) {
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (all > 0) return all;
  }
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
    unsigned n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1u;
}

}  // namespace quarn::cli::platform
