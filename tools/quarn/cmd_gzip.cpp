// quarn gzip / quarn gunzip: gzip files with the conventions people know from
// gzip. Named files go through the library's gzip file functions; standard
// input and output (which those functions cannot take) go through a stream:
// the deflate compressor with the gzip wrapper for gzip, and zlib's gzip
// reader for gunzip, which, like the file function, reads several members
// one after the other and passes data that is not gzip through.
#include "cli.h"

#include <quarn/codecs.h>
#include <quarn/deflate.h>

#include <kiv/stream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace quarn::cli;
namespace fs = std::filesystem;

constexpr size_t kPiece = 65536;

struct Options {
  bool keep = false;
  bool force = false;
  bool toStdout = false;
  bool verbose = false;
};

std::string ErrnoText() { return std::strerror(errno); }

// The two bytes every gzip member starts with.
bool HasGzipMagic(const uint8_t* p, size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

// The first bytes of a file; false when it cannot be read.
bool ReadHead(const std::string& path, uint8_t (&head)[2], size_t& got) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

// A regular source file with data, or a message saying why not.
bool CheckSource(const Args& args, const std::string& path, struct stat& st, const char* emptyText) {
  if (::stat(path.c_str(), &st) != 0) {
    Fail(args, path + ": " + ErrnoText());
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    Fail(args, path + " is a directory -- ignored");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(args, path + " is not a regular file -- ignored");
    return false;
  }
  if (st.st_size == 0) {
    Fail(args, path + ": " + emptyText);
    return false;
  }
  return true;
}

// Refuses to overwrite an existing destination without -f, and refuses a
// destination that is the source under another name in any case.
bool CheckDestination(const Args& args, const std::string& source, const std::string& destination,
                      const Options& o) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(destination, ec))) return true;
  if (fs::equivalent(source, destination, ec)) {
    Fail(args, destination + " is the same file as " + source + " -- unchanged");
    return false;
  }
  if (!o.force) {
    Fail(args, destination + " already exists; not overwritten (use -f to overwrite)");
    return false;
  }
  if (fs::is_directory(destination, ec)) {
    Fail(args, destination + " is a directory -- not overwritten");
    return false;
  }
  return true;
}

// gzip's habits once a file is converted: the output gets the source's
// permission bits and times, and the source goes unless it is kept.
void Finish(const Args& args, const std::string& source, const std::string& destination, const struct stat& st,
            const Options& o) {
  ::chmod(destination.c_str(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, destination.c_str(), times, 0);
  if (o.verbose) {
    struct stat out {};
    ::stat(destination.c_str(), &out);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s -> %s", HumanSize(static_cast<uint64_t>(st.st_size)).c_str(),
                  HumanSize(static_cast<uint64_t>(out.st_size)).c_str());
    Note(args, source + ": " + buf + (o.keep ? ", written to " : ", replaced with ") + destination);
  }
  if (!o.keep && ::unlink(source.c_str()) != 0) Note(args, "cannot remove " + source + ": " + ErrnoText());
}

// --- streams (standard input and output) ---

// Compresses everything the input delivers into one gzip member on the
// output. An input without data is refused, as empty files are.
bool GzipStream(KivUtils::Stream in, KivUtils::Stream out, std::string& error) {
  std::vector<uint8_t> buf(kPiece);
  size_t got = 0;
  if (!in.Read(buf.data(), buf.size(), got)) {
    error = "read error";
    return false;
  }
  if (got == 0) {
    error = "the input is empty -- nothing to compress";
    return false;
  }
  auto c = Quarn::Compressor::Create(Quarn::Deflate);
  Quarn::DeflateParams params;
  params.windowBits = 15 + 16;  // the gzip wrapper
  if (!c || !c->Begin(out, params)) {
    error = "cannot start the compressor";
    return false;
  }
  while (got != 0) {
    if (!c->Write(buf.data(), got)) {
      error = "write error";
      c->End();
      return false;
    }
    if (!in.Read(buf.data(), buf.size(), got)) {
      error = "read error";
      c->End();
      return false;
    }
  }
  if (!c->End()) {
    error = "write error";
    return false;
  }
  return true;
}

// Decompresses the gzip data read from a descriptor (several members one
// after the other) onto the output. A member cut short is an error, as in the
// library's file function. With passThrough, input that is not gzip data is
// copied unchanged; otherwise it is refused before anything is written.
bool GunzipStream(int fd, KivUtils::Stream out, bool passThrough, std::string& error) {
  const int own = ::dup(fd);
  gzFile gz = own < 0 ? nullptr : gzdopen(own, "r");
  if (!gz) {
    if (own >= 0) ::close(own);
    error = "cannot read the input";
    return false;
  }
  gzbuffer(gz, 128 * 1024);
  std::vector<uint8_t> buf(kPiece);
  bool ok = true;
  bool first = true;
  for (;;) {
    const int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int err = 0;
      std::string text = gzerror(gz, &err);  // "<fd:N>: what"
      if (const size_t colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
      error = err == Z_ERRNO ? "read error" : "corrupt gzip data (" + text + ")";
      ok = false;
      break;
    }
    if (first) {
      first = false;
      if (n == 0) {
        error = "the input is empty";
        ok = false;
        break;
      }
      if (!passThrough && gzdirect(gz)) {
        error = "not in gzip format";
        ok = false;
        break;
      }
    }
    if (n > 0 && !out.Write(buf.data(), static_cast<size_t>(n))) {
      error = "write error";
      ok = false;
      break;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      int err = Z_OK;
      gzerror(gz, &err);
      if (err != Z_OK) {
        error = "unexpected end of file (the gzip data is truncated)";
        ok = false;
      }
      break;
    }
  }
  gzclose(gz);
  return ok;
}

KivUtils::Stream StdinStream() { return KivUtils::FileStream::CreateEx(0, false, L"standard input"); }
KivUtils::Stream StdoutStream() { return KivUtils::FileStream::CreateEx(1, false, L"standard output"); }

// --- gzip ---

int GzipStdin(const Args& args, const Options& o) {
  if (!o.force && IsTerminal(stdout))
    return Fail(args, "compressed data not written to a terminal (use -f to force)");
  std::string error;
  if (!GzipStream(StdinStream(), StdoutStream(), error)) return Fail(args, "standard input: " + error);
  return kOk;
}

int GzipFile(const Args& args, const std::string& source, const Options& o) {
  if (source.size() > 3 && source.compare(source.size() - 3, 3, ".gz") == 0 && !o.force)
    return Fail(args, source + " already has .gz suffix -- unchanged");
  struct stat st {};
  if (!CheckSource(args, source, st, "the file is empty -- nothing to compress")) return kFailed;

  if (o.toStdout) {
    if (!o.force && IsTerminal(stdout))
      return Fail(args, "compressed data not written to a terminal (use -f to force)");
    std::string error;
    if (!GzipStream(KivUtils::FileStream::OpenForRead(Wide(source).c_str()), StdoutStream(), error))
      return Fail(args, source + ": " + error);
    return kOk;
  }

  const std::string destination = source + ".gz";
  if (!CheckDestination(args, source, destination, o)) return kFailed;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(args, source + ": " + ErrnoText());
  ::unlink(destination.c_str());  // only reached with -f when it exists
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const std::string why = ErrnoText();
    ::close(in);
    return Fail(args, "cannot create " + destination + ": " + why);
  }
  const int32_t result = HBZFileCompressGZIP(in, out);
  // The function closes the destination once it has started on it; it is
  // still open only after an early refusal.
  if (::fcntl(out, F_GETFD) != -1) ::close(out);
  ::close(in);
  if (result != 1) {
    ::unlink(destination.c_str());
    return Fail(args, source + ": compression failed (reading " + source + " or writing " + destination + ")");
  }
  Finish(args, source, destination, st, o);
  return kOk;
}

// --- gunzip ---

// The destination of a compressed name: "a.gz" -> "a", "a.tgz" -> "a.tar".
bool StripSuffix(const std::string& name, std::string& out) {
  auto ends = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0 && name[name.size() - n - 1] != '/';
  };
  if (ends(".gz")) {
    out = name.substr(0, name.size() - 3);
    return true;
  }
  if (ends(".tgz")) {
    out = name.substr(0, name.size() - 4) + ".tar";
    return true;
  }
  return false;
}

int GunzipStdin(const Args& args, const Options& o) {
  if (!o.force && IsTerminal(stdin)) return Fail(args, "compressed data not read from a terminal (use -f to force)");
  std::string error;
  if (!GunzipStream(0, StdoutStream(), o.force, error)) return Fail(args, "standard input: " + error);
  return kOk;
}

int GunzipFile(const Args& args, const std::string& source, const Options& o) {
  std::string destination;
  if (!o.toStdout && !StripSuffix(source, destination)) return Fail(args, source + ": unknown suffix -- ignored");
  struct stat st {};
  if (!CheckSource(args, source, st, "the file is empty -- not gzip data")) return kFailed;

  if (o.toStdout) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(args, source + ": " + ErrnoText());
    std::string error;
    const bool ok = GunzipStream(fd, StdoutStream(), o.force, error);
    ::close(fd);
    return ok ? kOk : Fail(args, source + ": " + error);
  }

  // The library copies data that is not gzip unchanged; as a command, gunzip
  // refuses it instead, before anything is made.
  uint8_t head[2];
  size_t got = 0;
  if (!ReadHead(source, head, got)) return Fail(args, source + ": " + ErrnoText());
  if (!HasGzipMagic(head, got)) return Fail(args, source + ": not in gzip format");
  if (!CheckDestination(args, source, destination, o)) return kFailed;

  const int32_t result = HBZFileDeCompressGZIP(Wide(source).c_str(), Wide(destination).c_str());
  if (result != 1) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) return Fail(args, "cannot create " + destination);
    fs::remove(destination, ec);
    // The function's 0 does not say what went wrong; reading the source
    // once more tells bad data from a destination that could not be written.
    std::string why = "cannot read the input";
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const bool readable = fd >= 0 && GunzipStream(fd, KivUtils::FileStream::Create(L"/dev/null"), false, why);
    if (fd >= 0) ::close(fd);
    if (readable) return Fail(args, "cannot write " + destination);
    return Fail(args, source + ": " + why);
  }
  Finish(args, source, destination, st, o);
  return kOk;
}

// --- commands ---

bool ParseOptions(Args& args, Options& o, std::vector<std::string>& names) {
  o.keep = args.Flag({"-k", "--keep"});
  o.force = args.Flag({"-f", "--force"});
  o.toStdout = args.Flag({"-c", "--stdout", "--to-stdout"});
  o.verbose = args.Flag({"-v", "--verbose"});
  if (o.toStdout) o.keep = true;
  return args.Positionals(names, 0, SIZE_MAX) && !args.Failed();
}

int RunAll(const std::vector<std::string>& names, int (*onStdin)(const Args&, const Options&),
           int (*onFile)(const Args&, const std::string&, const Options&), const Args& args, const Options& o) {
  if (names.empty()) return onStdin(args, o);
  int status = kOk;
  for (const std::string& name : names) {
    const int s = name == "-" ? onStdin(args, o) : onFile(args, name, o);
    if (s != kOk) status = kFailed;
  }
  return status;
}

const char kGzipHelp[] =
    "usage: quarn gzip [-k] [-f] [-c] [-v] [FILE...]\n"
    "\n"
    "Compresses each FILE into FILE.gz (zlib's default level) and removes FILE.\n"
    "Without FILE, or for \"-\", compresses standard input to standard output.\n"
    "\n"
    "  -k, --keep      keep the source files\n"
    "  -f, --force     overwrite existing .gz files; compress files that already\n"
    "                  end in .gz; write compressed data to a terminal\n"
    "  -c, --stdout    write to standard output and keep the source files\n"
    "  -v, --verbose   report each file's sizes\n"
    "\n"
    "Empty files are refused. Exit status 0 when every file was converted, 1\n"
    "when any failed, 2 for a wrong command line.\n";

const char kGunzipHelp[] =
    "usage: quarn gunzip [-k] [-f] [-c] [-v] [FILE...]\n"
    "\n"
    "Decompresses each FILE.gz into FILE (FILE.tgz into FILE.tar) and removes\n"
    "FILE.gz. Several gzip members one after the other decompress to the\n"
    "concatenation of their data. Without FILE, or for \"-\", decompresses standard\n"
    "input to standard output.\n"
    "\n"
    "  -k, --keep      keep the source files\n"
    "  -f, --force     overwrite existing files; with -c (or standard input), copy\n"
    "                  data that is not gzip unchanged; read from a terminal\n"
    "  -c, --stdout    write to standard output and keep the source files\n"
    "  -v, --verbose   report each file's sizes\n"
    "\n"
    "Input that is empty, not gzip data, corrupt or truncated is refused, and a\n"
    "half-written output file is removed. Exit status 0 when every file was\n"
    "converted, 1 when any failed, 2 for a wrong command line.\n";

int RunGzip(Args& args) {
  if (args.HelpWanted()) {
    std::fputs(kGzipHelp, stdout);
    return kOk;
  }
  Options o;
  std::vector<std::string> names;
  if (!ParseOptions(args, o, names)) return UsageError(args, args.Error());
  return RunAll(names, GzipStdin, GzipFile, args, o);
}

int RunGunzip(Args& args) {
  if (args.HelpWanted()) {
    std::fputs(kGunzipHelp, stdout);
    return kOk;
  }
  Options o;
  std::vector<std::string> names;
  if (!ParseOptions(args, o, names)) return UsageError(args, args.Error());
  return RunAll(names, GunzipStdin, GunzipFile, args, o);
}

}  // namespace

QUARN_COMMAND(gzip, 20, "gzip [-k] [-f] [-c] [-v] [FILE...]", "compress files to FILE.gz (or standard input)",
              RunGzip);
QUARN_COMMAND(gunzip, 21, "gunzip [-k] [-f] [-c] [-v] [FILE...]", "decompress FILE.gz files (or standard input)",
              RunGunzip);
