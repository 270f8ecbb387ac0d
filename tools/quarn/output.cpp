// Output files written beside their place and renamed into it: what is the
// same on every system (see output.h; the system calls are in
// output_posix.cpp and output_windows.cpp).
#include "output.h"

#include <cerrno>
#include <cstring>

#include "output_system.h"

namespace quarn::cli {

Output::~Output() {
  if (file_ && !toStdout_) std::fclose(file_);
  int code = 0;
  if (!temporary_.empty()) (void)platform::RemoveFile(temporary_, code);
  if (slot_ >= 0) output_system::FreeSlot(slot_);
}

bool Output::Open(const std::string& path, bool overwrite, std::string& error) {
  path_ = path;
  if (path == "-") {
    file_ = stdout;
    toStdout_ = true;
    return true;
  }
  platform::FileInfo info;
  if (!output_system::Look(path, info, error)) return false;
  const bool exists = info.kind != platform::Kind::Missing;
  if (info.kind == platform::Kind::Folder) {
    error = path + ": is a folder";
    return false;
  }
  // Only what would be replaced needs overwrite: a pipe or a device is
  // written to, not replaced.
  const bool replaceable = info.kind == platform::Kind::File || info.kind == platform::Kind::Link;
  if (exists && !overwrite && replaceable) {
    error = path + ": already exists (-f overwrites it)";
    return false;
  }
  if (exists && !replaceable) {
    // A pipe or a device (Windows: NUL, a console): written as it is, never
    // replaced.
    file_ = output_system::OpenDirectly(path);
    if (!file_) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A name too long for its folder is refused now rather than when the
  // finished file is renamed to it.
  if (output_system::NameTooLong(path)) {
    error = path + ": " + std::strerror(ENAMETOOLONG);
    return false;
  }
  replacing_ = info.kind == platform::Kind::File;
  if (!modeGiven_) mode_ = info.mode;
  std::string name;
  int code = 0;
  const intptr_t temporary = output_system::CreateTemporaryIn(platform::FolderOf(path), modeGiven_ ? mode_ & 0777 : 0600,
                                                              name, code);
  if (temporary == -1) {
    error = path + ": cannot write beside it: " + platform::ErrorText(code);
    return false;
  }
  temporary_ = name;
  slot_ = output_system::TakeSlot(name);
  file_ = output_system::FileOver(temporary);
  if (!file_) {
    error = path + ": " + std::strerror(errno);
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
  if (ok && !temporary_.empty()) ok = GiveDetails();
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    error = path_ + ": write error" + why();
    return false;
  }
  if (temporary_.empty()) return true;
  int code = 0;
  if (!PutInPlace(code)) {
    error = path_ + ": " + platform::ErrorText(code);
    return false;
  }
  temporary_.clear();
  if (slot_ >= 0) output_system::FreeSlot(slot_);
  slot_ = -1;
  return true;
}

}  // namespace quarn::cli
