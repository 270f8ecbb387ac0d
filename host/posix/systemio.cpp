// Files, folders, paths and file URLs on POSIX.
#include <kiv/systemio.h>

#include "platform.h"
#include "posix.h"
#include "shared.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace KivUtils {
namespace {

// folder + '/' + name, without doubling the root's slash. (Built by appending:
// GCC 12 warns falsely about `"/" + std::string`.)
std::string JoinNative(const std::string& folder, const std::string& name) {
  // An empty folder also gets the slash, so "" and "a" give "/a", as "/" and "a" do.
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

namespace detail {

std::string AbsoluteNative(const std::string& native) {
  // An empty path stays empty instead of turning into the current folder.
  if (native.empty() || native[0] == '/') return native;
  std::string cwd;
  // getcwd reports ERANGE when the buffer is too small, so the size doubles from 256 bytes up to 1
  // MiB. Any other error gives the path back as it came, still relative, which is why FinalNative
  // checks for the leading slash again.
  for (size_t size = 256; size <= (1u << 20); size *= 2) {
    cwd.resize(size);
    if (::getcwd(cwd.data(), size)) {
      cwd.resize(std::strlen(cwd.c_str()));
      break;
    }
    if (errno != ERANGE) return native;
  }
  if (cwd.empty()) return native;
  // Leading "./" steps add nothing: in /home, "././a" becomes "/home/a". A ".." is kept for
  // FinalNative to work out.
  std::string rest = native;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  return JoinNative(cwd, rest);
}

static int OpenAnonymousTempFile() {
  std::string folder = KivPlatform::ToNarrow(SystemIO::Path::GetTempFolder().view());
  // O_TMPFILE makes a file with no name in the folder, readable and writable by the owner alone.
  // Closing its descriptor frees the space.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string name = JoinNative(folder, ".kiv-spill-XXXXXX");
  // mkostemp writes the name it chose over the X's in place, so the unlink below removes the very
  // file just made.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

SpillFile::~SpillFile() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

// Building the path can throw, and this method is noexcept, so everything is caught here and
// reported as false.
bool SpillFile::Open() noexcept {
  try {
    const int fd = OpenAnonymousTempFile();
    if (fd < 0) return false;
    handle_ = fd;
    return true;
  } catch (...) {
    return false;
  }
}

// pwrite takes the offset with each call and leaves the descriptor's own position alone, so reads
// and writes can be mixed without seeking. It may write less than asked; the loop then goes on
// with the rest. After a failure, part of the range may already be written.
HRESULT SpillFile::WriteAt(uint64_t offset, const uint8_t* p, size_t n) noexcept {
  const int fd = static_cast<int>(handle_);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    // A signal interrupted the call before anything was transferred: the same piece is tried
    // again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return ResultOfErrno(errno, STG_E_WRITEFAULT);
    offset += static_cast<uint64_t>(w);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return S_OK;
}

HRESULT SpillFile::ReadAt(uint64_t offset, uint8_t* p, size_t n) noexcept {
  const int fd = static_cast<int>(handle_);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ends before n bytes were read. That is a failure too, since the caller
    // is promised the whole range.
    if (r <= 0) return STG_E_READFAULT;
    offset += static_cast<uint64_t>(r);
    p += r;
    n -= static_cast<size_t>(r);
  }
  return S_OK;
}

}  // namespace detail

namespace {

using detail::NativePath;
using detail::WidePath;

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& native) {
  struct stat st {};
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// EINVAL and EROFS mean that this descriptor cannot be synced or has nothing to sync, which is no
// reason to fail; an error such as EIO still is.
bool SyncFd(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

// A rename changes the folder, not the file, so the folder needs an fsync of its own for the new
// entry to survive a crash. "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
bool SyncFolderOf(const std::string& native) {
  const size_t slash = native.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = SyncFd(fd);
  ::close(fd);
  return ok;
}

// Symbolic links followed on the way to one final path before giving up (the
// kernel's own limit).
constexpr int kMaxLinkHops = 40;

// Empty on any failure, a missing last part included. realpath allocates the result with malloc,
// hence the free.
std::string RealNative(const std::string& native) {
  char* real = ::realpath(native.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

// The path made absolute with every symbolic link resolved. Where the path
// does not exist, the nearest folder above it that does is resolved and the
// rest kept ("." and ".." in it taken by name); a link to a missing file is
// followed to where it points. Empty when links loop.
std::string FinalNative(const std::string& native, int& hops) {
  std::string path = detail::AbsoluteNative(native);
  if (path.empty() || path[0] != '/') return {};
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string real = RealNative(path);
  if (!real.empty()) return real;
  // The root has no folder above it, so the recursion must end here.
  if (path == "/") return {};
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  // The folder above is resolved first, by the same rules. hops is passed by reference through
  // both recursive calls, so the limit covers the whole path and not each part of it.
  std::string folder = FinalNative(slash == 0 ? std::string("/") : path.substr(0, slash), hops);
  if (folder.empty()) return {};
  if (name == ".") return folder;
  // The folder is already free of links, so dropping its last part is the true parent: "/a/b"
  // gives "/a", and both "/a" and "/" give "/".
  if (name == "..") {
    const size_t up = folder.rfind('/');
    return up == 0 ? std::string("/") : folder.substr(0, up);
  }
  std::string full = JoinNative(folder, name);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
  if (n < 0) return full;  // not there (or not a link): kept by name
  // readlink neither terminates the target nor reports that it was cut, so a full buffer is taken
  // as too long.
  if (n == 0 || static_cast<size_t>(n) >= sizeof target || ++hops > kMaxLinkHops) return {};
  const std::string link(target, static_cast<size_t>(n));
  // A relative target counts from the folder holding the link. If /d/l points to "../new/f" and
  // /new is missing, "/d/../new/f" is resolved next: "/d/.." becomes "/", and the result is
  // "/new/f".
  return FinalNative(link[0] == '/' ? link : JoinNative(folder, link), hops);
}

// True for a name made of decimal digits only: a process id in /proc, a
// descriptor number in /proc/<pid>/fd.
bool AllDigits(const char* name) {
  if (!*name) return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// An open descriptor of (dev, inode) in any process whose /proc/<pid>/fd we
// may read, this one included. Stops at the first one found. The links are
// followed relative to the opened folders, so nothing is built per entry.
bool OpenInProc(dev_t dev, ino_t ino) {
  // Without a readable /proc the answer is false, the same as for a file nobody has open.
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const int procFd = ::dirfd(proc);
  bool found = false;
  while (!found) {
    const dirent* p = ::readdir(proc);
    if (!p) break;
    if (!AllDigits(p->d_name)) continue;
    char fdPath[32];
    if (std::snprintf(fdPath, sizeof fdPath, "%s/fd", p->d_name) >= static_cast<int>(sizeof fdPath))
      continue;
    const int fdsFd = ::openat(procFd, fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdsFd < 0) continue;  // gone, or not ours to look at
    // On success the directory stream takes over fdsFd, and closedir closes it. Only when
    // fdopendir fails must it be closed by hand.
    DIR* fds = ::fdopendir(fdsFd);
    if (!fds) {
      ::close(fdsFd);
      continue;
    }
    while (const dirent* f = ::readdir(fds)) {
      if (!AllDigits(f->d_name)) continue;
      struct stat st {};
      // Flags of 0 follow the link to the open file itself. An inode number is unique only within
      // its device, so both have to match.
      if (::fstatat(fdsFd, f->d_name, &st, 0) == 0 && st.st_ino == ino && st.st_dev == dev) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

namespace SystemIO {

// unlink removes a symbolic link itself and leaves the file it points to.
bool File::Delete(const wchar_t* path) {
  try {
    std::string native;
    if (!NativePath(path, native)) return false;
    return ::unlink(native.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

bool File::Exists(const wchar_t* path) {
  try {
    std::string native;
    if (!NativePath(path, native)) return false;
    struct stat st {};
    // Links are followed, so a link to a missing file does not exist here. Whatever is not a
    // folder counts, devices and pipes included.
    return ::stat(native.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  } catch (...) {
    return false;
  }
}

bool File::IsOpenElsewhere(const wchar_t* path) {
  try {
    std::string native;
    if (!NativePath(path, native)) return false;
    // Only looked at, never opened: an open of our own would count itself.
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return OpenInProc(st.st_dev, st.st_ino);
  } catch (...) {
    return false;
  }
}

// The order matters: sync the new content, give it the old file's mode, keep the backup, rename,
// then sync the folder. Up to the rename, a failure leaves the replaced file under its own name.
bool File::Replace(const wchar_t* replacement, const wchar_t* replaced, int, const BackupName& backupName,
                   bool syncFolder) {
  try {
    std::string from, to;
    if (!NativePath(replacement, from) || !NativePath(replaced, to)) return false;
    // The real file is replaced, not a link on the way to it: the links stay.
    int hops = 0;
    to = FinalNative(to, hops);
    if (to.empty()) return false;
    const int fd = ::open(from.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // The content has to reach the disk before the rename; otherwise a crash could leave the final
    // name on a file whose data was not yet written.
    bool ok = SyncFd(fd);
    struct stat old {};
    // With no old file there is no mode to take over, and the replacement keeps its own.
    if (ok && ::stat(to.c_str(), &old) == 0) {
      if (S_ISDIR(old.st_mode)) ok = false;
      else if (::fchmod(fd, old.st_mode & 07777) != 0) ok = false;
    }
    ::close(fd);
    if (!ok) return false;
    if (backupName) {
      const KivStringT<wchar_t> backup = backupName(0);
      std::string native;
      if (!backup.IsEmpty() && NativePath(backup.c_str(), native)) {
        ::unlink(native.c_str());
        // A hard link gives the old file a second name, so its first name stays in place until the
        // rename takes it over. link refuses a name already in use, hence the unlink before it.
        // ENOENT is accepted because there may be no old file to back up.
        if (::link(to.c_str(), native.c_str()) != 0 && errno != ENOENT) return false;
      }
    }
    // rename swaps the name in one step: others see the old file or the new one, not a gap. It
    // works only within one file system.
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    // The replacement has already happened, so a failed folder sync does not change the result.
    if (syncFolder) SyncFolderOf(to);
    return true;
  } catch (...) {
    return false;
  }
}

bool Folder::EnsureExists(const wchar_t* path) {
  try {
    std::string native;
    if (!NativePath(path, native)) return false;
    if (IsFolder(native)) return true;
    // Make each missing level in turn.
    for (size_t i = 1; i <= native.size(); ++i) {
      // Cuts the path at each slash and at its end: "/a/b" is tried as "/a", then as "/a/b".
      if (i != native.size() && native[i] != '/') continue;
      const std::string part = native.substr(0, i);
      if (part.empty() || IsFolder(part)) continue;
      // EEXIST is no failure, since another process may have made the folder in the meantime. If a
      // plain file has the name, the check at the end finds out.
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return IsFolder(native);
  } catch (...) {
    return false;
  }
}

NameList Folder::GetFilesRecursive(const wchar_t* folder, const wchar_t* pattern) {
  NameList out;
  try {
    std::string root;
    if (!NativePath(folder, root)) return out;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string glob;
    if (pattern) glob = KivPlatform::ToNarrow(pattern);
    // fnmatch would take "*.*" literally and miss names without a dot, so it is widened to match
    // every name, as a null or empty pattern does.
    if (glob.empty() || glob == "*.*") glob.assign(1, '*');
    std::vector<std::string> files;
    // Folders still to be read wait in a list instead of on the call stack, so deep trees cost no
    // recursion.
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      DIR* d = ::opendir(dir.c_str());
      // A folder that cannot be opened is left out, and the search goes on.
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        std::string full = JoinNative(dir, n);
        struct stat st {};
        // lstat shows a link as a link, so linked folders are not entered and a link back to a
        // parent cannot make the walk endless.
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          pending.push_back(std::move(full));
          continue;
        }
        // A link is listed only if it leads to a regular file. The stat here overwrites st with
        // the target's data.
        if (S_ISLNK(st.st_mode) && (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        if (::fnmatch(glob.c_str(), n, 0) == 0) files.push_back(std::move(full));
      }
      ::closedir(d);
    }
    // readdir gives no useful order; sorting by bytes makes the result repeatable.
    std::sort(files.begin(), files.end());
    out.reserve(files.size());
    for (const auto& f : files) out.push_back(WidePath(f));
  } catch (...) {
    // A list cut short by an exception would look complete, so an empty one is returned.
    out.clear();
  }
  return out;
}

// An absolute b wins over a: "a" and "/b" give "/b", while "a" and "b" or "a/" and "b" give "a/b".
// Null counts as empty.
KivStringT<wchar_t> Path::Combine(const wchar_t* a, const wchar_t* b) {
  try {
    const std::wstring x = a ? a : L"";
    const std::wstring y = b ? b : L"";
    if (y.empty()) return x;
    if (x.empty() || y[0] == L'/') return y;
    if (x.back() == L'/') return x + y;
    return x + L"/" + y;
  } catch (...) {
    return {};
  }
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives an empty string and "/a/"
// gives "/a".
KivStringT<wchar_t> Path::GetFolderName(const wchar_t* path) {
  try {
    if (!path) return {};
    const std::wstring p = path;
    const size_t slash = p.rfind(L'/');
    if (slash == std::wstring::npos) return {};
    if (slash == 0) return L"/";
    return p.substr(0, slash);
  } catch (...) {
    return {};
  }
}

// A path ending in a slash has an empty file name.
KivStringT<wchar_t> Path::GetFileName(const wchar_t* path) {
  try {
    if (!path) return {};
    const std::wstring p = path;
    const size_t slash = p.rfind(L'/');
    return slash == std::wstring::npos ? p : p.substr(slash + 1);
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetFinalPath(const wchar_t* path) {
  try {
    std::string native;
    if (!NativePath(path, native)) return {};
    int hops = 0;
    const std::string final = FinalNative(native, hops);
    if (final.empty()) return {};
    return WidePath(final);
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetRelativePath(const wchar_t* folder, const wchar_t* path, bool allowParentSteps) {
  try {
    if (!folder || !path) return {};
    const std::wstring f = folder, p = path;
    if (f.empty()) return p;
    // An absolute and a relative path have no common start to count from, so the result is empty.
    if ((f[0] == L'/') != (!p.empty() && p[0] == L'/')) return {};
    // Parts are compared by name and case, without touching the disk. From "/a/b" to "/a/c/d"
    // gives "../c/d", or an empty string when parent steps are not allowed. Equal paths also give
    // an empty string.
    return detail::RelativeParts(detail::SplitPath(f, 0, L"/"), detail::SplitPath(p, 0, L"/"), allowParentSteps, L'/',
                                 false);
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetTempFolder() {
  try {
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    std::string folder = t && *t ? t : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return WidePath(folder);
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> Path::GetTempFileNameW(const wchar_t* folder, const wchar_t* prefix, const wchar_t* extension) {
  try {
    std::string dir = folder && *folder ? KivPlatform::ToNarrow(folder) : KivPlatform::ToNarrow(GetTempFolder().view());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string pre = prefix && *prefix ? KivPlatform::ToNarrow(prefix) : std::string(".kiv");
    std::string ext = extension && *extension ? KivPlatform::ToNarrow(extension) : std::string("tmp");
    if (ext[0] != '.') ext.insert(0, 1, '.');
    std::string name = JoinNative(dir, pre);
    name += "-XXXXXX";
    name += ext;
    // The suffix length tells mkostemps where the X's end; the defaults give a name like
    // "/tmp/.kiv-XXXXXX.tmp" with the X's filled in. The file is created and left there empty,
    // which reserves the name, and the caller has to delete it.
    const int fd = ::mkostemps(name.data(), static_cast<int>(ext.size()), O_CLOEXEC);
    if (fd < 0) return {};
    ::close(fd);
    return WidePath(name);
  } catch (...) {
    return {};
  }
}

namespace {
// The bytes of one code unit of a URL that is not an escape.
std::string UnitBytes(wchar_t c) { return KivPlatform::ToNarrow(std::wstring_view(&c, 1)); }
}  // namespace

KivStringT<wchar_t> URL::FromFilePath(const wchar_t* path) {
  try {
    std::string native;
    if (!NativePath(path, native)) return {};
    std::string url = "file://";
    detail::AppendPercentEncoded(url, detail::AbsoluteNative(native));
    return WidePath(url);
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> URL::ToFilePath(const wchar_t* url) {
  try {
    if (!url) return {};
    std::wstring u = url;
    if (!detail::StripFileScheme(u)) return {};
    // Removes the nine letters of "localhost" but keeps the slash: "localhost/a" becomes "/a".
    if (u.rfind(L"localhost/", 0) == 0) u.erase(0, 9);
    if (u.empty() || u[0] != L'/') return {};  // another host
    std::string bytes;
    // Escapes are decoded to bytes first and widened only afterwards, because one character may be
    // spread over several escapes. Bytes that are not UTF-8 survive through the escape in ToWide.
    if (!detail::PercentDecode(u, UnitBytes, bytes)) return {};
    return WidePath(bytes);
  } catch (...) {
    return {};
  }
}

}  // namespace SystemIO
}  // namespace KivUtils
