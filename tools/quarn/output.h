// Where a command writes one output file, so that a command that fails
// leaves the user's files as they were.
//
// A regular file (or a path where there is nothing yet) is written as a
// temporary file in the same folder and renamed into place by Commit; until
// then, and when the command fails, nothing at the path changes. Anything
// else (standard output for "-", a pipe, a device) is written directly and
// is never removed. An existing file is refused unless overwriting is
// asked for.
#pragma once

#include <cstdio>
#include <string>

namespace quarn::cli {

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Abandons what was not committed: the temporary file goes.
  ~Output();

  // False, with error saying why, when the output cannot be opened or the
  // file exists and overwrite is not set.
  bool Open(const std::string& path, bool overwrite, std::string& error);
  FILE* File() const { return file_; }
  // Flushes and closes the output and puts a temporary file in its place.
  // False, with error saying why, when writing failed; the path is then left
  // as it was.
  bool Commit(std::string& error);

 private:
  std::string path_;
  std::string temporary_;  // empty when writing directly
  FILE* file_ = nullptr;
  bool toStdout_ = false;
  bool replacing_ = false;  // a file is there, with these permission bits
  unsigned mode_ = 0;
};

}  // namespace quarn::cli
