// Output files written beside their place and renamed into it (POSIX).
#include "output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::cli {
namespace {

// Creates a new file ".quarn-XXXXXX" in folder (which is empty or ends in
// '/') with the given permission bits, as mkstemp does with 0600.
int CreateTemporary(const std::string& folder, unsigned mode, std::string& name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + ".quarn-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The temporary files alive now, for a signal that ends the process before
// their Output can take them away. A slot is filled before it is marked used
// and marked free before it is reused, so the handler sees whole names only.
constexpr int kSlots = 8;
char slotPath[kSlots][PATH_MAX];
volatile std::sig_atomic_t slotUsed[kSlots];

extern "C" void RemoveTemporariesAndDie(int signal) {
  for (int i = 0; i < kSlots; ++i)
    if (slotUsed[i]) ::unlink(slotPath[i]);
  // Ended by the signal as the shell expects (status 128 + signal).
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Signals that would end the process with their default action; those a
// command catches itself (CatchInterrupts) or that were ignored when the
// program started are left as they are.
void ArmCleanup() {
  static bool armed = false;
  if (armed) return;
  armed = true;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

int TakeSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i]) continue;
    std::memcpy(slotPath[i], path.c_str(), path.size() + 1);
    slotUsed[i] = 1;
    ArmCleanup();
    return i;
  }
  return -1;  // more temporary files than slots: those go only the usual way
}

}  // namespace

Output::~Output() {
  if (file_ && !toStdout_) std::fclose(file_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  if (slot_ >= 0) slotUsed[slot_] = 0;
}

bool Output::Open(const std::string& path, bool overwrite, std::string& error) {
  path_ = path;
  if (path == "-") {
    file_ = stdout;
    toStdout_ = true;
    return true;
  }
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    error = path + ": is a folder";
    return false;
  }
  // Only what would be replaced needs overwrite: a pipe or a device is
  // written to, not replaced.
  if (exists && !overwrite && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    error = path + ": already exists (-f overwrites it)";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    // A pipe or a device: written as it is, never replaced.
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A name too long for its folder is refused now rather than when the
  // finished file is renamed to it.
  const size_t cut = path.rfind('/');
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  const long longest = ::pathconf(cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut).c_str(),
                                  _PC_NAME_MAX);
  if (longest > 0 && last.size() > static_cast<size_t>(longest)) {
    error = path + ": " + std::strerror(ENAMETOOLONG);
    return false;
  }
  replacing_ = exists && S_ISREG(st.st_mode);
  if (!modeGiven_) mode_ = st.st_mode & 07777;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name;
  const int fd = CreateTemporary(folder, modeGiven_ ? mode_ & 0777 : 0600, name);
  if (fd < 0) {
    error = path + ": cannot write beside it: " + std::strerror(errno);
    return false;
  }
  temporary_ = name;
  slot_ = TakeSlot(name);
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    error = path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  return true;
}

bool Output::Commit(std::string& error) {
  if (!file_) return false;
  // A reason left by the writes themselves is kept; otherwise only what
  // follows may give one.
  if (!std::ferror(file_)) errno = 0;
  auto why = [] { return errno ? std::string(": ") + std::strerror(errno) : std::string(); };
  if (toStdout_) {
    const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok) error = "standard output: write error" + why();
    return ok;
  }
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  if (ok && !temporary_.empty()) {
    const int fd = ::fileno(file_);
    // Given an owner, the file takes it where the system allows; a change of
    // owner clears the set-ID bits, so the mode comes after it.
    if (ownerGiven_ && ::fchown(fd, static_cast<uid_t>(user_), static_cast<gid_t>(group_)) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group_));
    // The permission bits asked for, those of the file it replaces, or those
    // of a new file.
    unsigned mode = mode_;
    if (!modeGiven_ && !replacing_) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    ok = ::fchmod(fd, mode) == 0;
    if (ok && timesGiven_) {  // as gzip: the data matter more
      struct timespec times[2] = {};
      for (int i = 0; i < 2; ++i) {
        times[i].tv_sec = static_cast<time_t>(times_[i].seconds);
        times[i].tv_nsec = static_cast<long>(times_[i].nanoseconds);
      }
      (void)::futimens(fd, times);
    }
  }
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    error = path_ + ": write error" + why();
    return false;
  }
  if (temporary_.empty()) return true;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = path_ + ": " + std::strerror(errno);
    return false;
  }
  temporary_.clear();
  if (slot_ >= 0) slotUsed[slot_] = 0;
  slot_ = -1;
  return true;
}

}  // namespace quarn::cli
