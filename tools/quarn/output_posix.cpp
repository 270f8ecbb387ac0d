// Output files on POSIX systems: the calls output.cpp needs (see
// output_system.h), and the owner, permission bits and times of the file made.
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

#include "output_system.h"

namespace quarn::cli {
namespace {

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

}  // namespace

namespace output_system {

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

void FreeSlot(int slot) { slotUsed[slot] = 0; }

bool Look(const std::string& path, platform::FileInfo& info, std::string&) {
  int code = 0;
  (void)platform::Inspect(path, false, info, code);
  return true;
}

FILE* OpenDirectly(const std::string& path) { return std::fopen(path.c_str(), "wb"); }

bool NameTooLong(const std::string& path) {
  const size_t cut = path.rfind('/');
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  const long longest = ::pathconf(cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut).c_str(),
                                  _PC_NAME_MAX);
  return longest > 0 && last.size() > static_cast<size_t>(longest);
}

// As mkstemp does with 0600, with the permission bits given.
intptr_t CreateTemporaryIn(const std::string& folder, unsigned mode, std::string& name, int& error) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + ".quarn-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  error = errno;
  return -1;
}

FILE* FileOver(intptr_t temporary) {
  const int fd = static_cast<int>(temporary);
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int why = errno;
    ::close(fd);
    errno = why;
  }
  return f;
}

}  // namespace output_system

bool Output::GiveDetails() {
  const int fd = ::fileno(file_);
  // Given an owner, the file takes it where the system allows; a change of
  // owner clears the set-ID bits, so the mode comes after it.
  if (ownerGiven_ && ::fchown(fd, static_cast<uid_t>(user_), static_cast<gid_t>(group_)) != 0)
    (void)::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group_));
  if (::fchmod(fd, FinalMode()) != 0) return false;
  if (timesGiven_) {  // as gzip: the data matter more
    struct timespec times[2] = {};
    for (int i = 0; i < 2; ++i) {
      times[i].tv_sec = static_cast<time_t>(times_[i].seconds);
      times[i].tv_nsec = static_cast<long>(times_[i].nanoseconds);
    }
    (void)::futimens(fd, times);
  }
  return true;
}

bool Output::PutInPlace(int& error) {
  if (::rename(temporary_.c_str(), path_.c_str()) == 0) return true;
  error = errno;
  return false;
}

}  // namespace quarn::cli
