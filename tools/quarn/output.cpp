// Output files written beside their place and renamed into it.
#include "output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::cli {

Output::~Output() {
  if (file_ && !toStdout_) std::fclose(file_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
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
  if (exists && !overwrite) {
    error = path + ": already exists (-f overwrites it)";
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    error = path + ": is a folder";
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
  replacing_ = exists && S_ISREG(st.st_mode);
  mode_ = st.st_mode & 07777;
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  name += ".quarn-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = path + ": cannot write beside it: " + std::strerror(errno);
    return false;
  }
  temporary_ = name;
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
  if (toStdout_) {
    const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok) error = "standard output: write error";
    return ok;
  }
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  if (ok && !temporary_.empty()) {
    // The permission bits of the file it replaces, or those of a new file.
    unsigned mode = mode_;
    if (!replacing_) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    ok = ::fchmod(::fileno(file_), mode) == 0;
  }
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    error = path_ + ": write error";
    return false;
  }
  if (temporary_.empty()) return true;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = path_ + ": " + std::strerror(errno);
    return false;
  }
  temporary_.clear();
  return true;
}

}  // namespace quarn::cli
