// The file-system calls of extraction and AddFiles on POSIX (fs_at.h).
#include "zip/fs_at.h"

#include <kiv/string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>

namespace zipfs {

namespace {

// Whether openat2(RESOLVE_BENEATH) works here. 1: it does, 0: not, -1: not
// asked yet.
std::atomic<int> beneathState{-1};

// Returns a descriptor of the folder at relative, which must lie below root, or -1 with errno. The
// kernel checks the whole path in one call, so no step of it can leave root through ".." or a
// link.
long Openat2(int root, const char* relative, bool noLinks) {
#if defined(__linux__) && defined(SYS_openat2)
  // Zeroed because openat2 refuses a mode that is set without O_CREAT.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noLinks ? RESOLVE_NO_SYMLINKS : 0);
  // EAGAIN: a rename elsewhere raced the lookup; it is only asked again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return fd;
  }
  // Eight lookups in a row were raced; errno is still EAGAIN.
  return -1;
#else
  (void)root, (void)relative, (void)noLinks;
  errno = ENOSYS;
  return -1;
#endif
}

timespec TimespecOf(uint64_t fileTime) {
  // Before 1970 too: FILETIME counts from 1601.
  constexpr int64_t kUnixEpoch = 116444736000000000ll;
  constexpr int64_t kPerSecond = 10000000ll;
  // Signed, so that times before 1970 come out negative.
  const int64_t ticks = static_cast<int64_t>(fileTime) - kUnixEpoch;
  int64_t seconds = ticks / kPerSecond;
  int64_t rest = ticks % kPerSecond;
  // Division rounds toward zero, but tv_nsec must lie in 0 to 999999999. One tick before 1970
  // gives seconds 0 and rest -1, which become -1 and 9999999, so tv_nsec is 999999900.
  if (rest < 0) {
    rest += kPerSecond;
    --seconds;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

void ToTimespecs(const Times& times, timespec out[2]) {
  out[0].tv_sec = 0;
  // UTIME_OMIT leaves the file's access time alone when the archive gave none.
  out[0].tv_nsec = UTIME_OMIT;
  if (times.hasAccessed) out[0] = TimespecOf(times.accessed);
  out[1] = TimespecOf(times.modified);
}

}  // namespace

// A negative handle counts as closed, so a failed open can be passed here.
bool Close(Handle h) noexcept { return h < 0 || ::close(h) == 0; }

Handle Duplicate(Handle h) noexcept { return ::fcntl(h, F_DUPFD_CLOEXEC, 0); }

Handle OpenRootFolder(const wchar_t* wide, bool make) noexcept {
  try {
    std::string path = wide && *wide ? KivPlatform::ToNarrow(wide) : std::string(".");
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The search starts at 1 so that a leading '/' yields no empty prefix: "/a/b" makes "/a", then
    // "/a/b".
    if (fd < 0 && errno == ENOENT && make) {
      // Made with its parents (mode 0777 less the umask), as the caller named it.
      for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0777);
      ::mkdir(path.c_str(), 0777);
      // Failures of mkdir are ignored, as parents often exist already; this second open decides,
      // and sets errno.
      fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return kNone;
  }
}

bool MakeFolderAtPath(const wchar_t* path) noexcept {
  try {
    const std::string narrow = KivPlatform::ToNarrow(path);
    if (::mkdir(narrow.c_str(), 0777) == 0) return true;
    struct stat st {};
    // EEXIST also comes for a file, so the type is checked. stat follows links: a link to a folder
    // is accepted. errno is tested first because stat may change it.
    return errno == EEXIST && ::stat(narrow.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  } catch (...) {
    return false;
  }
}

Handle OpenFolderAt(Handle parent, const std::string& name) noexcept {
  // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH, O_NOFOLLOW alone would open a link
  // itself instead of failing.
  return ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Handle OpenFolderToChangeAt(Handle parent, const std::string& name) noexcept {
  // O_RDONLY rather than O_PATH, since fchmod and futimens (SetMode, SetTimes) fail with EBADF on
  // an O_PATH descriptor.
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool CanOpenBeneath() noexcept {
  int known = beneathState.load(std::memory_order_relaxed);
  if (known < 0) {
    const long fd = Openat2(AT_FDCWD, ".", false);
    // Any failure counts as not working, and the answer is kept for later calls.
    known = fd >= 0 ? 1 : 0;
    if (fd >= 0) ::close(static_cast<int>(fd));
    beneathState.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

void DisableOpenBeneath() noexcept { beneathState.store(0); }

Handle OpenBeneath(Handle root, const char* relative, bool noLinks) noexcept {
  if (!CanOpenBeneath()) {
    errno = ENOSYS;
    return kNone;
  }
  return static_cast<int>(Openat2(root, relative, noLinks));
}

bool MakeFolderAt(Handle parent, const std::string& name) noexcept {
  // Unlike MakeFolderAtPath, an existing folder is a failure here (EEXIST).
  return ::mkdirat(parent, name.c_str(), 0777) == 0;
}

Kind KindAt(Handle parent, const std::string& name, bool follow) noexcept {
  struct stat st {};
  // Any failure reads as None, and so does a dangling link when follow is set.
  if (::fstatat(parent, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return Kind::None;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

Handle CreateFileAt(Handle parent, const std::string& name, unsigned mode) noexcept {
  // O_EXCL fails on any existing name, even a dangling link, so nothing is overwritten. The umask
  // reduces mode.
  return ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

bool RenameAt(Handle parent, const std::string& from, const std::string& to) noexcept {
  // An existing file at to is replaced in one step.
  return ::renameat(parent, from.c_str(), parent, to.c_str()) == 0;
}

bool RemoveAt(Handle parent, const std::string& name) noexcept { return ::unlinkat(parent, name.c_str(), 0) == 0; }

// The mask drops file type bits: 0100644 becomes 0644. fchmod ignores the umask.
void SetMode(Handle h, unsigned mode) noexcept { ::fchmod(h, static_cast<mode_t>(mode & 07777)); }

void SetTimes(Handle h, const Times& times) noexcept {
  timespec ts[2];
  ToTimespecs(times, ts);
  ::futimens(h, ts);
}

bool MakeLinkAt(Handle parent, const std::string& target, const std::string& name) noexcept {
  return ::symlinkat(target.c_str(), parent, name.c_str()) == 0;
}

void SetLinkTimesAt(Handle parent, const std::string& name, const Times& times) noexcept {
  timespec ts[2];
  ToTimespecs(times, ts);
  ::utimensat(parent, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

std::string FolderId(Handle h) {
  struct stat st {};
  if (::fstat(h, &st) != 0) return {};
  // The separators keep pairs apart: 1 and 23 give "1:23/", 12 and 3 give "12:3/".
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ':' +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + '/';
}

std::string NarrowName(std::wstring_view wide) { return KivPlatform::ToNarrow(wide); }

// Names differing only in case stay distinct here, whereas the Windows version folds them.
std::string NameKey(std::string_view narrow) { return std::string(narrow); }

SourceFile OpenSource(const wchar_t* path) noexcept {
  SourceFile file;
  try {
    const std::string narrow = KivPlatform::ToNarrow(path);
    const int fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return file;
    struct stat st {};
    // A folder can be opened read-only, so the type has to be checked afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // Taken before close, which may change errno.
      const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      errno = error;
      return file;
    }
    file.fd = fd;
    file.size = static_cast<uint64_t>(st.st_size);
  } catch (...) {
    errno = ENOMEM;
  }
  return file;
}

void CloseSource(SourceFile& file) noexcept {
  if (file.fd >= 0) ::close(file.fd);
  // Makes a second call do nothing.
  file.fd = -1;
}

bool ReadSource(const SourceFile& file, uint8_t* to, size_t count, int64_t offset, size_t& got,
                bool shortEnds) noexcept {
  got = 0;
  while (got < count) {
    // A negative offset reads on from the descriptor's own position; otherwise pread leaves that
    // position untouched. With offset 100 and count 50, a first read of 20 bytes is followed by
    // one of 30 at 120.
    const ssize_t n = offset < 0 ? ::read(file.fd, to + got, count - got)
                                 : ::pread(file.fd, to + got, count - got,
                                           static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file is still success: callers must compare got with count.
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // With shortEnds, one partial read is enough and is not topped up.
    if (shortEnds && got < count) break;
  }
  return true;
}

}  // namespace zipfs
