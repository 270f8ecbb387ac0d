// The tool's system layer on POSIX systems (see platform.h).
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

namespace quarn::cli::platform {
namespace {

// Inspect, InspectDescriptor and ListFolder all convert through here, so they describe a file
// alike. Kind::Link can come out only when st was filled without following links.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? Kind::File
              : S_ISDIR(st.st_mode) ? Kind::Folder
              : S_ISLNK(st.st_mode) ? Kind::Link
                                    : Kind::Other;
  info.size = static_cast<uint64_t>(st.st_size);
  // The mask drops the file type bits and keeps the permissions with set-user-ID, set-group-ID and
  // sticky: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.user = st.st_uid;
  info.group = st.st_gid;
  info.accessed = {static_cast<int64_t>(st.st_atim.tv_sec), static_cast<uint32_t>(st.st_atim.tv_nsec)};
  info.modified = {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  // Inode numbers are unique only within one file system, so the device is part of the id.
  info.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return info;
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  // argc may be 0, and argv + 1 would then lie past the end of the range.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// With SIGXFSZ ignored, a write past the file size limit fails with EFBIG, which WriteAll can
// report, instead of killing the process.
void StartUp() { std::signal(SIGXFSZ, SIG_IGN); }

bool IsTerminal(FILE* f) { return ::isatty(::fileno(f)) == 1; }

bool TerminalEscapes() { return true; }

namespace {
std::atomic<bool>* interruptFlag = nullptr;
// A signal handler may touch only lock-free atomics: a lock could already be held by the very
// thread it interrupts.
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void NoteInterrupt(int) {
  if (interruptFlag) interruptFlag->store(true, std::memory_order_relaxed);
}
}  // namespace

void CatchInterrupts(std::atomic<bool>& flag) {
  // Set before the handlers are installed, so the first signal already finds it. The flag must
  // outlive them, as only its address is kept.
  interruptFlag = &flag;
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// A signal that arrives during f stays pending and is delivered once the mask is restored. The
// mask belongs to the calling thread; threads that f starts inherit it.
void WithInterruptsBlocked(const std::function<void()>& f) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  f();
  // Puts back the earlier mask rather than unblocking, so signals that were blocked before the
  // call stay blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::string ErrorText(int error) { return std::strerror(error); }

int LastError() { return errno; }

bool IsMissing(int error) { return error == ENOENT; }

// A missing path counts as an answer, not a failure: the result is true, with a default info and
// error set to ENOENT. Other errors give false.
bool Inspect(const std::string& path, bool follow, FileInfo& info, int& error) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    error = errno;
    info = FileInfo{};
    return error == ENOENT;
  }
  info = InfoOf(st);
  return true;
}

bool InspectDescriptor(int fd, FileInfo& info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    info = FileInfo{};
    return false;
  }
  info = InfoOf(st);
  return true;
}

bool FileIdOf(const std::string& path, FileId& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string Utf8Of(const std::filesystem::path& path) { return path.string(); }

int OpenForReading(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = errno;
  return fd;
}

FILE* OpenFileForReading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

void Close(int fd) { ::close(fd); }

// May return fewer bytes than asked for; 0 is the end of the input and -1 a failure with errno
// set.
int64_t ReadSome(int fd, void* p, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// write may take only part of the data: if it takes 4 of 10 bytes, the loop goes on with the 6
// left. After a failure, some bytes may already be written.
bool WriteAll(int fd, const void* p, size_t count) {
  const char* at = static_cast<const char*>(p);
  while (count > 0) {
    const ssize_t put = ::write(fd, at, count);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    at += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

bool Rewind(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

KivUtils::Stream StreamOver(int fd, bool takeOwnership, const std::string& name) {
  return KivUtils::FileStream::CreateEx(fd, takeOwnership, KivPlatform::ToWide(name).c_str());
}

int AnonymousTemporary(std::string& folder, int& error) {
  const char* tmp = std::getenv("TMPDIR");
  folder = tmp && *tmp ? tmp : "/tmp";
  // O_TMPFILE makes a file without a name, which vanishes when its last descriptor closes; O_EXCL
  // also keeps it from being linked into a folder later.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string name = folder + "/.quarn-stdin-XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) error = errno;
  return fd;
}

bool MayOpen(const std::string& path, bool write, int& error) {
  if (::access(path.c_str(), write ? R_OK | W_OK : R_OK) == 0) return true;
  error = errno;
  return false;
}

bool FolderTakesFiles(const std::string& folder, int& error) {
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  error = errno;
  return false;
}

bool ListFolder(const std::string& folder, bool follow, std::vector<Child>& children, std::string& name, int& error) {
  name.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    error = errno;
    return false;
  }
  // Each name looked up from the folder itself (a short lookup each).
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    struct stat cs {};
    if (::fstatat(::dirfd(dir), d->d_name, &cs, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
      struct stat ls {};
      // Following a dangling link gives ENOENT, and so does an entry deleted since it was read.
      // The second look, at the link itself, tells them apart.
      if (follow && error == ENOENT && ::fstatat(::dirfd(dir), d->d_name, &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(ls.st_mode)) {
        children.push_back({d->d_name, FileInfo{}});  // a link to nothing
      } else {
        ::closedir(dir);
        name = d->d_name;
        return false;
      }
    } else {
      children.push_back({d->d_name, InfoOf(cs)});
    }
    // readdir returns null both at the end and on an error; only errno differs, so whatever the
    // calls above left there must be cleared.
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  error = errno;
  ::closedir(dir);
  return error == 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The slash stays, so a name can be appended directly: "a/b" gives "a/", "/b" gives "/", and "b"
  // gives an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool CreateTemporaryBeside(const std::string& path, std::string& temporary, FileInfo& info, int& error) {
  // In the same folder as path, because the rename in ReplaceWith cannot cross file systems.
  std::string name = FolderOf(path) + ".quarn-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = errno;
    return false;
  }
  temporary = name;
  InspectDescriptor(fd, info);
  ::close(fd);
  return true;
}

// Mode and contents are settled before the rename, so path goes from the old file to the finished
// one in a single step. On failure the temporary file stays for the caller to remove.
bool ReplaceWith(const std::string& temporary, const std::string& path, unsigned mode, bool sync, int& error) {
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::fchmod(fd, mode) == 0 && (!sync || ::fsync(fd) == 0);
  // Taken before close can change errno; it means something only when ok is false.
  error = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) return false;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool RemoveFile(const std::string& path, int& error) {
  if (::unlink(path.c_str()) == 0) return true;
  error = errno;
  return false;
}

unsigned NewFileMode() {
  // The mask can be read only by setting it, so it is swapped for 0 and put back at once. A mask
  // of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool PlainFileName(const std::string&) { return true; }

bool LocalTime(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

bool UtcTime(std::time_t t, std::tm& out) { return gmtime_r(&t, &out) != nullptr; }

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Affinity comes first, so a process confined to 2 of 8 processors gets 2. The call fails when
  // the kernel's mask is larger than cpu_set_t; the online count then serves, or 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace quarn::cli::platform
