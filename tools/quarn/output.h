// Where a command writes one output file, so that a command that fails
// leaves the user's files as they were.
//
// A regular file (or a path where there is nothing yet) is written as a
// temporary file in the same folder and renamed into place by Commit; until
// then, and when the command fails, nothing at the path changes. A symbolic
// link there is replaced, never written through. Anything else (standard
// output for "-", a pipe, a device) is written directly and is never
// removed. An existing file or link is refused unless overwriting is asked
// for; a pipe or a device is written to either way. A signal that ends the
// process (SIGINT, SIGTERM, SIGHUP, SIGPIPE, where the command does not catch
// it) takes the temporary files along.
//
// On Windows (output_windows.cpp) the same, with what Windows has: the
// permission bits come down to the read-only attribute (set when the owner
// may not write), the owner is not changed, and an interrupt that the
// command does not catch (Ctrl-C, Ctrl-Break, closing the console) takes the
// temporary files along. A read-only file is replaced like any other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"

namespace quarn::cli {

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Abandons what was not committed: the temporary file goes.
  ~Output();

  // The permission bits (07777) of the file made, before Open. The temporary
  // file is created with them (less set-user-ID, set-group-ID and sticky, and
  // less the umask), so that it is never more open than the file it comes
  // from; Commit gives it exactly these. Without a call, a file replaced
  // keeps its bits and a new file gets 0666 less the umask.
  void SetMode(unsigned mode) {
    mode_ = mode & 07777;
    modeGiven_ = true;
  }
  // The owner and group the file made gets at Commit (as far as the system
  // lets this process give them), before Open.
  void SetOwner(uint32_t user, uint32_t group) {
    user_ = user;
    group_ = group;
    ownerGiven_ = true;
  }
  // The access and modification times the file made gets at Commit (where
  // the system refuses them, the file is committed all the same).
  void SetTimes(const platform::Time& access, const platform::Time& modification) {
    times_[0] = access;
    times_[1] = modification;
    timesGiven_ = true;
  }
  // Mode, owner and times apply only to a file made here (a temporary file
  // renamed into place), never to standard output, a pipe or a device.

  // False, with error saying why, when the output cannot be opened, when the
  // path is a folder or its last name is too long for the folder, or when a
  // file or link is there and overwrite is not set.
  bool Open(const std::string& path, bool overwrite, std::string& error);
  FILE* File() const { return file_; }
  // Flushes and closes the output and puts a temporary file in its place.
  // False, with error saying why, when writing failed; the path is then left
  // as it was.
  bool Commit(std::string& error);

 private:
  // What differs between systems (output_posix.cpp, output_windows.cpp):
  // the owner, permission bits and times given to the open temporary file
  // (false with errno set), and the temporary file put in place (false with
  // error, a system code).
  bool GiveDetails();
  bool PutInPlace(int& error);
  // The permission bits of the file made: those asked for, those of the
  // file it replaces, or those of a new file.
  unsigned FinalMode() const { return modeGiven_ || replacing_ ? mode_ : platform::NewFileMode(); }

  std::string path_;
  std::string temporary_;  // empty when writing directly
  int slot_ = -1;          // where a fatal signal finds temporary_ to remove it
  FILE* file_ = nullptr;
  bool toStdout_ = false;
  bool replacing_ = false;  // a file is there, with the permission bits mode_
  unsigned mode_ = 0;
  bool modeGiven_ = false;
  uint32_t user_ = 0;
  uint32_t group_ = 0;
  bool ownerGiven_ = false;
  platform::Time times_[2] = {};
  bool timesGiven_ = false;
};

}  // namespace quarn::cli
