// What the tool needs from the system, for POSIX systems (platform_posix.cpp)
// and Windows (platform_windows.cpp): the command line, the terminal,
// interrupts, what is at a path, descriptors, folders and file replacement.
//
// Paths and names are UTF-8 throughout the tool, as the command line gives
// them on POSIX systems; on Windows the wide command line is turned into
// UTF-8 at start-up and every path goes back to the wide calls. Errors are
// system codes (errno values on POSIX systems, GetLastError values on
// Windows) that ErrorText puts into words.
#pragma once

#include <kiv/stream.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarn::cli::platform {

// What ends a folder's name in a path: '/' (Windows: also '\\', and the
// ':' after a drive letter).
#if defined(_WIN32)
inline constexpr char kSeparators[] = "/\\:";
#else
inline constexpr char kSeparators[] = "/";
#endif

// The arguments after the program's name, as UTF-8. On Windows they come
// from the wide command line, not from argv (which holds them in the ANSI
// code page).
std::vector<std::string> Arguments(int argc, char** argv);
// Once, before anything else: POSIX systems ignore SIGXFSZ (a write past the
// file-size limit fails like any other); Windows sets standard input and
// output to binary mode and a console's output to UTF-8.
void StartUp();

// Whether f is a terminal (on Windows, a console: not NUL or another
// character device).
bool IsTerminal(FILE* f);
// Whether the terminal on standard error takes the "erase line" escape.
bool TerminalEscapes();

// From the call on, an interrupt (POSIX: SIGINT, SIGTERM, SIGHUP; Windows:
// Ctrl-C, Ctrl-Break, closing the console) sets flag instead of ending the
// process.
void CatchInterrupts(std::atomic<bool>& flag);
// Runs f with the interrupts blocked on the threads it starts, so that they
// reach the calling thread (POSIX; on Windows interrupts come on a thread of
// their own and f just runs).
void WithInterruptsBlocked(const std::function<void()>& f);
#if defined(_WIN32)
// Called (on the thread the system runs the console handler on) when an
// interrupt arrives that CatchInterrupts did not ask for, before the process
// ends: for output.cpp's temporary files. POSIX systems take signal
// handlers for this.
void SetInterruptCleanup(void (*cleanup)());
#endif

// A system error code in words: "No such file or directory".
std::string ErrorText(int error);
// The code of the last failed call (errno; Windows: GetLastError()).
int LastError();
// Whether error says the path (or a folder on its way) is not there.
bool IsMissing(int error);

// A time as seconds and nanoseconds since 1970-01-01 UTC.
struct Time {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// Which file a path leads to: device and inode (Windows: volume serial
// number and file index).
struct FileId {
  uint64_t device = 0;
  uint64_t file = 0;
  bool operator==(const FileId& o) const { return device == o.device && file == o.file; }
};

enum class Kind { Missing, File, Folder, Link, Other };

struct FileInfo {
  Kind kind = Kind::Missing;  // Link only when links are not followed
  uint64_t size = 0;
  // Permission bits (07777). Windows has none: files show 0644 (0444 when
  // read-only), folders 0755, as a Unix system with umask 022 makes them.
  unsigned mode = 0;
  uint32_t user = 0, group = 0;  // 0 on Windows
  Time accessed, modified;
  FileId id;
  bool idKnown = true;  // Windows: false for a folder listing's plain files (FileIdOf finds it)
};

// What is at path; false with error when the system cannot tell (a missing
// path is kind Missing with true returned). follow: a link counts as what
// it leads to.
bool Inspect(const std::string& path, bool follow, FileInfo& info, int& error);
// What an open descriptor is (0 standard input, 1 standard output).
bool InspectDescriptor(int fd, FileInfo& info);
// The id of the file at path (following links); false when it cannot be had.
bool FileIdOf(const std::string& path, FileId& id);
// Whether a and b are one file: both exist and lead to the same file.
bool SameFile(const std::string& a, const std::string& b);

// std::filesystem paths from and back to UTF-8.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

// Opens an existing file for reading: a descriptor, -1 with error.
int OpenForReading(const std::string& path, int& error);
FILE* OpenFileForReading(const std::string& path);
void Close(int fd);
// Reads up to count bytes (one call's worth; interrupted calls are resumed):
// the bytes read, 0 at the end, -1 with errno set on an error.
int64_t ReadSome(int fd, void* p, size_t count);
// Writes all count bytes; false with errno set on an error.
bool WriteAll(int fd, const void* p, size_t count);
bool Rewind(int fd);
// A stream over an open descriptor (a FILE's through fileno). With
// takeOwnership the stream closes it, and the descriptor is not to be used
// or closed any more.
KivUtils::Stream StreamOver(int fd, bool takeOwnership, const std::string& name);
// An empty read-write file that goes when it is closed, in the folder for
// temporary files (named in folder): a descriptor, -1 with error.
int AnonymousTemporary(std::string& folder, int& error);

// Whether the process may open path for reading (and writing): true, or
// false with error.
bool MayOpen(const std::string& path, bool write, int& error);
// Whether files may be made in folder: true, or false with error.
bool FolderTakesFiles(const std::string& folder, int& error);

// A folder's names (without "." and ".."), in the folder's order, each with
// what it is: with follow, what a link leads to (a link to nothing is kind
// Missing), else the link itself (Link). False with error when the folder
// cannot be read (name then says which entry failed, empty for the folder
// itself); children then holds what was listed before.
struct Child {
  std::string name;
  FileInfo info;
};
bool ListFolder(const std::string& folder, bool follow, std::vector<Child>& children, std::string& name, int& error);

// The folder part of path with its last separator, to put a name after:
// "" for a bare name (Windows: "C:" for "C:name").
std::string FolderOf(const std::string& path);
// A new empty file beside path (same folder), named .quarn-XXXXXX, closed
// again: its name and info, or false with error.
bool CreateTemporaryBeside(const std::string& path, std::string& temporary, FileInfo& info, int& error);
// Puts the finished file temporary at path: gives it the permission bits
// mode (Windows: read-only when the owner may not write), with sync on disk
// first, and renames it over what is at path. False with error; path is
// then as it was.
bool ReplaceWith(const std::string& temporary, const std::string& path, unsigned mode, bool sync, int& error);
// Removes a file (on Windows also a read-only one, as POSIX systems do).
bool RemoveFile(const std::string& path, int& error);
// The permission bits of a new file: 0666 less the umask (Windows: 0644).
unsigned NewFileMode();

// Whether name (one name, no separators) makes a plain file of that name:
// always on POSIX systems; on Windows not a device's name (CON, NUL, COM1,
// also with an extension), not ending in '.' or ' ', no control characters
// and none of < > : " | ? *.
bool PlainFileName(const std::string& name);

// Local and UTC time of seconds since 1970; false when out of range.
bool LocalTime(std::time_t t, std::tm& out);
bool UtcTime(std::time_t t, std::tm& out);

// The number of processors this process may run on, at least 1.
unsigned UsableCores();

}  // namespace quarn::cli::platform
