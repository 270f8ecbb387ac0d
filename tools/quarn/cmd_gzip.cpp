// quarn gzip / quarn gunzip: gzip files with the conventions people know from
// gzip. Compression goes through the library's deflate compressor (raw
// deflate) inside a gzip member written here, so that the member can carry
// the original name and time and any level can be asked for (with -p, the
// block deflate of parallel_gzip.h on several threads instead); reading goes
// through zlib's inflate member by member, so that the data after the last
// member can be told apart from another member. Files and standard input
// and output take the same paths; an output file is written through Output
// (a temporary file renamed into place once all went well).
#include "cli.h"
#include "output.h"
#include "parallel_gzip.h"
#include "platform.h"
#include "zip_text.h"

#include <quarn/codecs.h>

#include <kiv/stream.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace quarn::cli;
using platform::FileInfo;
using platform::Kind;

constexpr size_t kPiece = 65536;
// The most threads -p takes (each holds a few blocks in memory).
constexpr int64_t kMaxThreads = 256;
// A file a folder walk passes over (already compressed, or not compressed).
constexpr int kSkipped = -1;

struct Options {
  bool decompress = false;
  bool keep = false;
  bool force = false;
  bool toStdout = false;
  bool verbose = false;
  bool quiet = false;
  bool test = false;
  bool list = false;
  bool recursive = false;
  bool saveName = true;      // gzip: store the name and time (-N, the default; -n not)
  bool restoreName = false;  // gunzip: take the stored name and time (-N; -n, the default, not)
  int level = 6;
  unsigned threads = 0;  // gzip: compress in blocks on this many threads (-p; the cores); 0: one deflate stream (--one-stream)
};

// What a run did, for the exit status and the closing summary.
struct Tally {
  uint64_t done = 0;
  uint64_t failed = 0;
  bool usage = false;  // an operand was a folder without -r
  bool stop = false;   // interrupted: leave the other files alone
  // gzip -l: the totals line.
  uint64_t listed = 0, listedIn = 0, listedOut = 0, listedPacked = 0;
};

std::string ErrnoText() { return std::strerror(errno); }

// What a failed write says, with the system's reason when the write left
// one (the callers clear errno before they start writing).
std::string WriteErrorText() { return errno ? "write error: " + ErrnoText() : std::string("write error"); }

bool HasGzipMagic(const uint8_t* p, size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

// Whether two descriptors are the same regular file (output appended to its
// own input would grow without end).
bool SameRegularFile(int a, int b) {
  FileInfo sa, sb;
  return platform::InspectDescriptor(a, sa) && platform::InspectDescriptor(b, sb) && sa.kind == Kind::File &&
         sa.idKnown && sb.idKnown && sa.id == sb.id;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of(platform::kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of(platform::kSeparators);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The system the member is made on, as the header records it: Unix, or
// NTFS on Windows.
#if defined(_WIN32)
constexpr uint8_t kMadeOn = 11;
#else
constexpr uint8_t kMadeOn = 3;
#endif

// --- compressing ---

struct MemberHeader {
  std::string name;  // empty: none stored
  uint32_t mtime = 0;
};

// The member header the command writes: the name (when not empty) and time,
// the level's extra flags, the system it is made on.
std::vector<uint8_t> GzipHeader(const MemberHeader& h, int level) {
  std::vector<uint8_t> header = {0x1f, 0x8b, 8, static_cast<uint8_t>(h.name.empty() ? 0 : 0x08)};
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(h.mtime >> (8 * i)));
  header.push_back(level == 9 ? 2 : level == 1 ? 4 : 0);  // extra flags: slowest, fastest
  header.push_back(kMadeOn);
  if (!h.name.empty()) {
    header.insert(header.end(), h.name.begin(), h.name.end());
    header.push_back(0);
  }
  return header;
}

// The member trailer: the CRC-32 and the length (modulo 2^32) of the data.
void GzipTrailer(uint32_t crc, uint64_t total, uint8_t (&trailer)[8]) {
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<uint8_t>(crc >> (8 * i));
    trailer[4 + i] = static_cast<uint8_t>(total >> (8 * i));
  }
}

// One gzip member of everything the descriptor delivers, onto out.
bool CompressMember(int fd, KivUtils::Stream out, const MemberHeader& h, int level, Progress& progress,
                    uint64_t& consumed, uint64_t& written, std::string& error) {
  errno = 0;
  const std::vector<uint8_t> header = GzipHeader(h, level);
  if (!out.Write(header.data(), header.size())) {
    error = WriteErrorText();
    return false;
  }
  auto c = Quarn::Compressor::Create(Quarn::Deflate);
  Quarn::DeflateParams params;
  params.level = level;
  params.raw = true;
  if (!c || !c->Begin(out, params)) {
    error = "cannot start the compressor";
    return false;
  }
  std::vector<uint8_t> buf(kPiece);
  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    const int64_t n = ReadFull(fd, buf.data(), buf.size());
    if (n < 0) {
      error = "read error: " + ErrnoText();
      c->End();
      return false;
    }
    if (n == 0) break;
    crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    total += static_cast<uint64_t>(n);
    if (!c->Write(buf.data(), static_cast<size_t>(n))) {
      error = WriteErrorText();
      c->End();
      return false;
    }
    progress.Update(total);
    if (Interrupted()) {
      error = "interrupted";
      c->End();
      return false;
    }
  }
  if (!c->End()) {
    error = WriteErrorText();
    return false;
  }
  uint64_t packed = 0, taken = 0;
  c->GetStatistics(packed, taken);
  uint8_t trailer[8];
  GzipTrailer(static_cast<uint32_t>(crc), total, trailer);
  if (taken != total || !out.Write(trailer, sizeof trailer)) {
    error = WriteErrorText();
    return false;
  }
  consumed = total;
  written = header.size() + packed + sizeof trailer;
  return true;
}

// gzip -p: the same member around the block deflate of ParallelDeflate on
// threads threads (the same bytes for any number of them).
bool CompressMemberInBlocks(int fd, KivUtils::Stream out, const MemberHeader& h, int level, unsigned threads,
                            Progress& progress, uint64_t& consumed, uint64_t& written, std::string& error) {
  errno = 0;
  const std::vector<uint8_t> header = GzipHeader(h, level);
  if (!out.Write(header.data(), header.size())) {
    error = WriteErrorText();
    return false;
  }
  ParallelDeflateResult r;
  const bool ok = ParallelDeflate(
      fd, level, threads, [&](const uint8_t* p, size_t n) { return out.Write(p, n); },
      [&](uint64_t done) { progress.Update(done); }, InterruptFlag(), r);
  if (!ok) {
    error = r.error;
    return false;
  }
  uint8_t trailer[8];
  GzipTrailer(r.crc, r.consumed, trailer);
  errno = 0;
  if (!out.Write(trailer, sizeof trailer)) {
    error = WriteErrorText();
    return false;
  }
  consumed = r.consumed;
  written = header.size() + r.written + sizeof trailer;
  return true;
}

// --- decompressing ---

struct DecodeReport {
  uint64_t in = 0;        // bytes read
  uint64_t out = 0;       // bytes produced
  uint64_t overhead = 0;  // member headers and trailers
  uint32_t members = 0;
  bool trailing = false;  // data after the last member, ignored
  bool passed = false;    // not gzip data, copied unchanged
  MemberHeader first;     // of the first member (name empty when none, or too long)
  std::string error;      // empty after a failure: onHeader said why already
};

// Decodes the gzip members the descriptor delivers, one after the other,
// onto out (when given). Data after a member that does not start another
// member ends the decoding with trailing set, unless it is all zero bytes
// (padding, as a tape or a block device leaves). onHeader is called once the
// header of the first member is read, before any data reach out; it may
// refuse (false) after saying why. With passThrough, data that is not gzip is
// copied unchanged (onHeader is then called with an empty header).
bool Decode(int fd, bool passThrough, const std::function<bool(const MemberHeader&)>& onHeader,
            KivUtils::Stream* out, Progress& progress, DecodeReport& r) {
  errno = 0;
  std::vector<uint8_t> in(kPiece), buf(kPiece);
  size_t have = 0, at = 0;  // the input not yet given to zlib: in[at, at + have)
  bool eof = false;
  // Tops the unused input up to at least want bytes, unless the data end.
  auto fill = [&](size_t want) -> bool {
    if (have >= want || eof) return true;
    std::memmove(in.data(), in.data() + at, have);
    at = 0;
    while (have < want && !eof) {
      const int64_t n = platform::ReadSome(fd, in.data() + have, in.size() - have);
      if (n < 0) {
        r.error = "read error: " + ErrnoText();
        return false;
      }
      if (n == 0) eof = true;
      have += static_cast<size_t>(n);
      r.in += static_cast<uint64_t>(n);
    }
    return true;
  };
  auto emit = [&](const uint8_t* p, size_t n) -> bool {
    r.out += n;
    if (out && n && !out->Write(p, n)) {
      r.error = WriteErrorText();
      return false;
    }
    return true;
  };

  if (!fill(2)) return false;
  if (have == 0) {
    r.error = "the input is empty";
    return false;
  }
  if (!HasGzipMagic(in.data() + at, have)) {
    if (!passThrough) {
      r.error = "not in gzip format";
      return false;
    }
    r.passed = true;
    if (!onHeader(MemberHeader{})) return false;
    for (;;) {
      if (!emit(in.data() + at, have)) return false;
      have = 0;
      if (eof) return true;
      if (!fill(in.size())) return false;
      progress.Update(r.in);
      if (Interrupted()) {
        r.error = "interrupted";
        return false;
      }
    }
  }

  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    r.error = "cannot start the decompressor";
    return false;
  }
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
  } closer{&zs};
  gz_header head{};
  std::vector<Bytef> name(4097);
  bool inHeader = true;
  uint64_t headerBytes = 0;
  auto watchHeader = [&] {
    head = gz_header{};
    std::fill(name.begin(), name.end(), 0);
    head.name = name.data();
    head.name_max = static_cast<uInt>(name.size() - 1);
    inflateGetHeader(&zs, &head);
    inHeader = true;
    headerBytes = 0;
  };
  watchHeader();

  for (;;) {
    if (have == 0) {
      if (!fill(1)) return false;
      if (have == 0) {
        r.error = "unexpected end of file (the gzip data is truncated)";
        return false;
      }
    }
    // The header goes in byte by byte, so that its length is known.
    const size_t give = inHeader ? 1 : std::min<size_t>(have, UINT32_MAX);
    zs.next_in = in.data() + at;
    zs.avail_in = static_cast<uInt>(give);
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t used = give - zs.avail_in;
    at += used;
    have -= used;
    if (inHeader) {
      headerBytes += used;
      if (head.done == 1) {
        inHeader = false;
        r.overhead += headerBytes + 8;
        if (r.members == 0) {
          if (name[name.size() - 2] == 0) r.first.name = reinterpret_cast<const char*>(name.data());
          r.first.mtime = static_cast<uint32_t>(head.time);
          if (!onHeader(r.first)) return false;
        }
      }
    }
    if (!emit(buf.data(), buf.size() - zs.avail_out)) return false;
    if (rc == Z_STREAM_END) {
      ++r.members;
      if (!fill(2)) return false;
      if (have == 0) return true;
      if (HasGzipMagic(in.data() + at, have)) {
        inflateReset(&zs);
        watchHeader();
        continue;
      }
      // What follows is not a member: zero bytes are padding, anything else
      // is garbage to warn about.
      for (;;) {
        if (std::any_of(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + have),
                        [](uint8_t b) { return b != 0; })) {
          r.trailing = true;
          return true;
        }
        have = 0;
        if (eof) return true;
        if (!fill(in.size())) return false;
      }
    }
    if (rc == Z_DATA_ERROR) {
      r.error = std::string("corrupt gzip data (") + (zs.msg ? zs.msg : "bad data") + ")";
      return false;
    }
    if (rc == Z_MEM_ERROR) {
      r.error = "out of memory";
      return false;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      r.error = "corrupt gzip data";
      return false;
    }
    progress.Update(r.in);
    if (Interrupted()) {
      r.error = "interrupted";
      return false;
    }
  }
}

// --- checks shared by both directions ---

// A regular source file, or a message saying why not. A folder is a wrong
// operand (status 2) unless -r walks into it (handled before this).
int CheckSource(const Args& args, const std::string& path, FileInfo& st) {
  int error = 0;
  if (!platform::Inspect(path, true, st, error) || st.kind == Kind::Missing)
    return Fail(args, path + ": " + platform::ErrorText(error));
  if (st.kind == Kind::Folder) return Fail(args, path + " is a directory -- ignored (-r goes into folders)", kUsage);
  if (st.kind != Kind::File) return Fail(args, path + " is not a regular file -- ignored");
  return kOk;
}

// Refuses a destination that is the source under another name in any case,
// and an existing destination without -f.
int CheckDestination(const Args& args, const std::string& source, const std::string& destination,
                     const Options& o) {
  FileInfo there;
  int error = 0;
  if (!platform::Inspect(destination, false, there, error) || there.kind == Kind::Missing) return kOk;
  if (platform::SameFile(source, destination))
    return Fail(args, source + " and " + destination + " are the same file -- unchanged", kUsage);
  if (!o.force) return Fail(args, destination + " already exists; not overwritten (use -f to overwrite)");
  if (there.kind == Kind::Folder)
    return Fail(args, destination + " is a directory -- not overwritten");
  return kOk;
}

// Standard output for -c and for standard input: not a terminal unless
// forced, and not the file being read.
int CheckStdout(const Args& args, int inFd, const std::string& inName, const Options& o, bool compressed) {
  if (compressed && !o.force && IsTerminal(stdout))
    return Fail(args, "compressed data not written to a terminal (use -f to force)");
  if (SameRegularFile(inFd, 1)) return Fail(args, inName + " and standard output are the same file -- unchanged", kUsage);
  return kOk;
}

KivUtils::Stream StreamOver(const Output& out, const std::string& name) {
  return platform::StreamOver(::fileno(out.File()), false, name);
}

std::string Percent(uint64_t packed, uint64_t plain) {
  const double share = plain ? 100.0 * (static_cast<double>(plain) - static_cast<double>(packed)) /
                                   static_cast<double>(plain)
                             : 0.0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5.1f%%", share);
  return buf;
}

// The source goes once its converted copy is in place, unless kept.
void RemoveSource(const Args& args, const std::string& source, const Options& o) {
  int error = 0;
  if (!o.keep && !platform::RemoveFile(source, error))
    Note(args, "cannot remove " + source + ": " + platform::ErrorText(error));
}

// --- gzip ---

int GzipOne(const Args& args, const std::string& source, const Options& o, bool walked) {
  const bool fromStdin = source == "-";
  const std::string inName = fromStdin ? "standard input" : source;
  FileInfo st;
  int fd = 0;
  if (!fromStdin) {
    if (source.size() > 3 && source.compare(source.size() - 3, 3, ".gz") == 0 && !o.force) {
      if (walked) return kSkipped;
      return Fail(args, source + " already has .gz suffix -- unchanged");
    }
    if (const int s = CheckSource(args, source, st); s != kOk) return s;
    int error = 0;
    fd = platform::OpenForReading(source, error);
    if (fd < 0) return Fail(args, source + ": " + platform::ErrorText(error));
  } else {
    platform::InspectDescriptor(0, st);
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd > 0) platform::Close(fd);
    }
  } closer{fd};

  const bool toStdout = fromStdin || o.toStdout;
  const std::string destination = toStdout ? "-" : source + ".gz";
  Output out;
  std::string error;
  if (toStdout) {
    if (const int s = CheckStdout(args, fd, inName, o, true); s != kOk) return s;
  } else {
    if (const int s = CheckDestination(args, source, destination, o); s != kOk) return s;
    out.SetMode(st.mode);
    out.SetOwner(st.user, st.group);
    out.SetTimes(st.accessed, st.modified);
  }
  if (!out.Open(destination, o.force, error)) return Fail(args, error);

  MemberHeader h;
  if (o.saveName && !fromStdin) {
    h.name = BaseName(source);
    if (st.modified.seconds > 0 && st.modified.seconds <= static_cast<int64_t>(UINT32_MAX))
      h.mtime = static_cast<uint32_t>(st.modified.seconds);
  }
  Progress progress("gzip " + inName, st.kind == Kind::File ? st.size : 0);
  uint64_t consumed = 0, written = 0;
  const bool compressed =
      o.threads ? CompressMemberInBlocks(fd, StreamOver(out, destination), h, o.level, o.threads, progress, consumed,
                                         written, error)
                : CompressMember(fd, StreamOver(out, destination), h, o.level, progress, consumed, written, error);
  if (!compressed)
    return Fail(args, inName + ": " + (Interrupted() ? "interrupted" : error));
  progress.Finish();
  if (Interrupted()) return Fail(args, inName + ": interrupted");
  if (!out.Commit(error)) return Fail(args, error);
  if (o.verbose) {
    std::string saved = Percent(written, consumed);
    saved.erase(0, saved.find_first_not_of(' '));
    Note(args, inName + ": " + HumanSize(consumed) + " -> " + HumanSize(written) + ", " + saved + " saved" +
                   (toStdout ? "" : (o.keep ? ", written to " : ", replaced with ") + destination));
  }
  if (!toStdout) RemoveSource(args, source, o);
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

// A stored name usable as a file name in the source's folder: its last
// component, not "." or "..", and (Windows) not a device's name or one the
// file system would change.
bool UsableStoredName(const std::string& stored, std::string& name) {
  name = BaseName(stored);
  return !name.empty() && name != "." && name != ".." && platform::PlainFileName(name);
}

int GunzipOne(const Args& args, const std::string& source, const Options& o, bool walked, Tally& tally) {
  const bool fromStdin = source == "-";
  const std::string inName = fromStdin ? "standard input" : source;
  const bool writes = !o.test && !o.list;
  const bool toStdout = writes && (fromStdin || o.toStdout);
  std::string destination = toStdout ? "-" : "";
  std::string stripped;
  const bool known = !fromStdin && StripSuffix(source, stripped);
  if (walked && !known) return kSkipped;
  FileInfo st;
  int fd = 0;
  if (!fromStdin) {
    if (const int s = CheckSource(args, source, st); s != kOk) return s;
    if (writes && !toStdout && !known) return Fail(args, source + ": unknown suffix -- ignored");
    int error = 0;
    fd = platform::OpenForReading(source, error);
    if (fd < 0) return Fail(args, source + ": " + platform::ErrorText(error));
  } else {
    platform::InspectDescriptor(0, st);
    if (!o.force && IsTerminal(stdin))
      return Fail(args, "compressed data not read from a terminal (use -f to force)");
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd > 0) platform::Close(fd);
    }
  } closer{fd};
  if (toStdout)
    if (const int s = CheckStdout(args, fd, inName, o, false); s != kOk) return s;

  // The output is opened once the first header is read: with -N it holds
  // the name to give it.
  Output out;
  KivUtils::Stream stream;
  bool refused = false;
  int refusal = kFailed;
  auto onHeader = [&](const MemberHeader& h) -> bool {
    if (!writes) return true;
    std::string error;
    if (!toStdout) {
      destination = stripped;
      std::string name;
      if (o.restoreName && UsableStoredName(h.name, name)) destination = FolderOf(source) + name;
      if (const int s = CheckDestination(args, source, destination, o); s != kOk) {
        refused = true;
        refusal = s;
        return false;
      }
      out.SetMode(st.mode);
      out.SetOwner(st.user, st.group);
      if (o.restoreName && h.mtime != 0) {
        const platform::Time t = {static_cast<int64_t>(h.mtime), 0};
        out.SetTimes(t, t);
      } else {
        out.SetTimes(st.accessed, st.modified);
      }
    }
    if (!out.Open(destination, o.force, error)) {
      Fail(args, error);
      refused = true;
      return false;
    }
    stream = StreamOver(out, destination);
    return true;
  };

  Progress progress("gunzip " + inName, st.kind == Kind::File ? st.size : 0);
  DecodeReport r;
  const bool passThrough = o.force && toStdout;
  const bool ok = Decode(fd, passThrough, onHeader, writes ? &stream : nullptr, progress, r);
  stream = KivUtils::Stream();
  if (!ok) {
    if (refused) return refusal;
    if (!fromStdin && r.error == "the input is empty") r.error = "the file is empty -- not gzip data";
    if (Interrupted()) r.error = "interrupted";
    return Fail(args, inName + ": " + r.error);
  }
  progress.Finish();
  if (Interrupted()) return Fail(args, inName + ": interrupted");
  std::string error;
  if (writes && !out.Commit(error)) return Fail(args, error);
  if (r.trailing && !o.quiet) Note(args, inName + ": decompression OK, trailing garbage ignored");

  if (o.list) {
    std::string name = fromStdin ? "-" : known ? stripped : source;
    std::string stored;
    if (o.restoreName && UsableStoredName(r.first.name, stored)) name = FolderOf(source) + stored;
    const uint64_t packed = r.in > r.overhead ? r.in - r.overhead : 0;
    if (tally.listed++ == 0) std::printf("%19s %19s %6s %s\n", "compressed", "uncompressed", "ratio", "uncompressed_name");
    std::printf("%19llu %19llu %s %s\n", static_cast<unsigned long long>(r.in), static_cast<unsigned long long>(r.out),
                Percent(packed, r.out).c_str(), name.c_str());
    tally.listedIn += r.in;
    tally.listedOut += r.out;
    tally.listedPacked += packed;
    return kOk;
  }
  if (o.test) {
    if (o.verbose) Note(args, inName + ": OK");
    return kOk;
  }
  if (o.verbose)
    Note(args, inName + ": " + HumanSize(r.in) + " -> " + HumanSize(r.out) +
                   (toStdout ? "" : (o.keep ? ", written to " : ", replaced with ") + destination));
  if (!toStdout) RemoveSource(args, source, o);
  return kOk;
}

// --- commands ---

// Parses gzip's and gunzip's command line into o and names: kOk, kHelpWanted
// or kUsage (the error printed).
int ParseOptions(Args& args, Options& o, std::vector<std::string>& names) {
  CLI::App app;
  bool decompress = false;
  AddFlag(app, "-d,--decompress,--uncompress", decompress);
  AddFlag(app, "-k,--keep", o.keep);
  AddFlag(app, "-f,--force", o.force);
  AddFlag(app, "-c,--stdout,--to-stdout", o.toStdout);
  AddFlag(app, "-v,--verbose", o.verbose);
  AddFlag(app, "-q,--quiet", o.quiet);
  AddFlag(app, "-t,--test", o.test);
  AddFlag(app, "-l,--list", o.list);
  AddFlag(app, "-r,--recursive", o.recursive);
  CLI::Option* const noNameFlag = AddFlag(app, "-n,--no-name");
  CLI::Option* const nameFlag = AddFlag(app, "-N,--name");
  CLI::Option* const fast = AddFlag(app, "--fast");
  CLI::Option* const best = AddFlag(app, "--best");
  CLI::Option* digits[10] = {};
  for (int level = 1; level <= 9; ++level) digits[level] = AddFlag(app, "-" + std::to_string(level));
  std::string threads;
  CLI::Option* const threadsOption = AddOption(app, "-p,--threads", threads);
  bool oneStream = false;
  CLI::Option* const oneStreamFlag = AddFlag(app, "--one-stream", oneStream);
  if (const int parsed = Parse(args, app, names, 0, SIZE_MAX); parsed != kOk) return parsed;
  if (threadsOption->count() && oneStreamFlag->count())
    return UsageError(args, "-p and --one-stream exclude each other: --one-stream deflates on one thread");
  o.threads = oneStream ? 0 : UsableCores();
  if (threadsOption->count()) {
    int64_t n = 0;
    if (!ParseInt(threads, 0, kMaxThreads, n))
      return UsageError(args, "-p takes a number of threads from 1 to " + std::to_string(kMaxThreads) +
                                  " (0: one for each core), not " + threads);
    o.threads = n ? static_cast<unsigned>(n) : UsableCores();
  }
  o.decompress = o.decompress || decompress;
  std::vector<std::pair<const CLI::Option*, int>> levels = {{fast, 1}, {best, 9}};
  for (int level = 1; level <= 9; ++level) levels.emplace_back(digits[level], level);
  o.level = LastGiven(app, levels, o.level);
  // -n and -N: the one given last counts, as with gzip.
  switch (LastGiven(app, {{noNameFlag, 0}, {nameFlag, 1}}, -1)) {
    case 0: o.saveName = false, o.restoreName = false; break;
    case 1: o.saveName = true, o.restoreName = true; break;
    default: break;
  }
  if (o.test || o.list) o.decompress = true;
  if (o.toStdout || o.test || o.list) o.keep = true;
  if (o.verbose) o.quiet = false;
  return kOk;
}

void Handle(const Args& args, const std::string& name, const Options& o, bool walked, Tally& tally);

// Lists the regular files below folder into files; symbolic links are not
// followed. False at the first folder that cannot be read.
bool Gather(const std::string& folder, std::vector<std::string>& files, int& error) {
  std::vector<platform::Child> children;
  std::string failed;
  const bool ok = platform::ListFolder(folder, false, children, failed, error);
  const std::string prefix = folder.empty() || std::strchr(platform::kSeparators, folder.back()) ? folder : folder + "/";
  for (const platform::Child& c : children) {
    if (c.info.kind == Kind::File) files.push_back(prefix + c.name);
    else if (c.info.kind == Kind::Folder && !Gather(prefix + c.name, files, error)) return false;
  }
  return ok;
}

// The regular files below a folder, in name order; symbolic links are not
// followed.
void Walk(const Args& args, const std::string& folder, const Options& o, Tally& tally) {
  std::vector<std::string> files;
  int error = 0;
  if (!Gather(folder, files, error)) {
    Fail(args, folder + ": " + platform::ErrorText(error));
    ++tally.failed;
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    if (tally.stop) return;
    Handle(args, f, o, true, tally);
  }
}

void Handle(const Args& args, const std::string& name, const Options& o, bool walked, Tally& tally) {
  if (o.recursive && name != "-") {
    FileInfo st;
    int error = 0;
    if (platform::Inspect(name, false, st, error) && st.kind == Kind::Folder) return Walk(args, name, o, tally);
  }
  const int s = o.decompress ? GunzipOne(args, name, o, walked, tally) : GzipOne(args, name, o, walked);
  if (s == kSkipped) {
    if (o.verbose) Note(args, name + ": " + (o.decompress ? "not a .gz or .tgz file" : "already compressed") + " -- skipped");
  } else if (s == kOk) ++tally.done;
  else if (s == kUsage) tally.usage = true;
  else ++tally.failed;
  if (Interrupted()) tally.stop = true;
}

int Run(Args& args, const Options& o, const std::vector<std::string>& operands) {
  CatchInterrupts();
  Tally tally;
  const std::vector<std::string> names = operands.empty() ? std::vector<std::string>{"-"} : operands;
  for (const std::string& name : names) {
    if (tally.stop) break;
    Handle(args, name, o, false, tally);
  }
  if (tally.listed > 1)
    std::printf("%19llu %19llu %s %s\n", static_cast<unsigned long long>(tally.listedIn),
                static_cast<unsigned long long>(tally.listedOut),
                Percent(tally.listedPacked, tally.listedOut).c_str(), "(totals)");
  const uint64_t all = tally.done + tally.failed;
  const char* verb = o.list ? "listed" : o.test ? "tested" : o.decompress ? "decompressed" : "compressed";
  if (tally.failed && all > 1 && !o.quiet)
    Note(args, Count(tally.failed, "file", "files") + " of " + std::to_string(all) + " failed");
  else if (o.verbose && all > 1)
    Note(args, Count(tally.done, "file", "files") + " " + verb + (o.test ? ", all OK" : ""));
  if (tally.failed || tally.stop) return kFailed;
  return tally.usage ? kUsage : kOk;
}

const char kGzipHelp[] =
    "usage: quarn gzip [-1..-9] [-cdfklnNqrtv] [-p N] [FILE...]\n"
    "\n"
    "Compresses each FILE into FILE.gz and removes FILE; FILE.gz gets FILE's\n"
    "permission bits, owner and times. Without FILE, or for \"-\", compresses\n"
    "standard input to standard output. An empty file makes a valid empty member.\n"
    "\n"
    "  -1 .. -9        level: -1 (--fast) fastest, -9 (--best) smallest; default -6\n"
    "  -c, --stdout    write to standard output and keep the source files\n"
    "  -d, --decompress  decompress, as quarn gunzip does (-t and -l imply it)\n"
    "  -f, --force     overwrite existing .gz files; compress files that already\n"
    "                  end in .gz; write compressed data to a terminal\n"
    "  -k, --keep      keep the source files\n"
    "  -l, --list      list each gzip FILE: compressed and uncompressed size,\n"
    "                  ratio, name\n"
    "  -n, --no-name   do not store the file's name and time in the header (with\n"
    "                  -d: do not take them, the default)\n"
    "  -N, --name      store them (the default; with -d: name the output after\n"
    "                  them, as quarn gunzip -N does)\n"
    "  -p, --threads N  compress on N threads (default, and 0: one for each core\n"
    "                  this process may run on): the input is cut into blocks of\n"
    "                  128 KiB, each deflated on its own (primed with the 32 KiB\n"
    "                  before it) and ended with a sync flush. The output is the\n"
    "                  same bytes for every N, 1 included, and any gzip reader\n"
    "                  takes it. Decompression (-d) runs on one thread whatever N\n"
    "  --one-stream    compress as one deflate stream on one thread instead: the\n"
    "                  bytes zlib's own gzip writer makes, at about the same size\n"
    "  -q, --quiet     no warnings\n"
    "  -r, --recursive  compress the files in each FILE that is a folder, and in\n"
    "                  its folders (symbolic links are not followed; files that\n"
    "                  end in .gz are left alone)\n"
    "  -t, --test      check each gzip FILE, write nothing\n"
    "  -v, --verbose   report each file's sizes\n"
    "\n"
    "One-letter options may be grouped (-kv, -9c). An existing output file is\n"
    "replaced only with -f, and only once the new one is complete: a failed or\n"
    "interrupted run leaves the files as they were. Progress is shown on a\n"
    "terminal for big files.\n"
    "\n"
    "On Windows, which keeps no permission bits or owners, FILE.gz gets FILE's\n"
    "read-only attribute and times, and the header says it was made on NTFS\n"
    "(Unix elsewhere: otherwise the bytes are the same); symbolic links and\n"
    "junctions are what -r does not follow.\n"
    "\n"
    "Exit status: 0 when every file was converted, 1 when any failed, 2 for a\n"
    "wrong command line (a folder without -r; a source and destination that are\n"
    "the same file).\n";

const char kGunzipHelp[] =
    "usage: quarn gunzip [-cfklnNqrtv] [-p N] [FILE...]\n"
    "\n"
    "Decompresses each FILE.gz into FILE (FILE.tgz into FILE.tar) and removes\n"
    "FILE.gz; FILE gets FILE.gz's permission bits (from its creation on), owner\n"
    "and times. Several gzip members one after the other decompress to the\n"
    "concatenation of their data. Without FILE, or for \"-\", decompresses standard\n"
    "input to standard output.\n"
    "\n"
    "  -c, --stdout    write to standard output and keep the source files\n"
    "  -f, --force     overwrite existing files (a symbolic link there is\n"
    "                  replaced, not written through); with -c (or standard\n"
    "                  input), copy data that is not gzip unchanged; read from a\n"
    "                  terminal\n"
    "  -k, --keep      keep the source files\n"
    "  -l, --list      list each FILE: compressed and uncompressed size, ratio,\n"
    "                  name (with -N the stored name)\n"
    "  -n, --no-name   name the output after FILE and give it FILE's time (the\n"
    "                  default)\n"
    "  -N, --name      name the output after the name stored in the header (in\n"
    "                  FILE's folder) and give it the stored time\n"
    "  -p, --threads N  taken for quarn gzip's sake and without effect:\n"
    "                  decompression runs on one thread\n"
    "  -q, --quiet     no warnings\n"
    "  -r, --recursive  decompress the .gz and .tgz files in each FILE that is a\n"
    "                  folder, and in its folders (symbolic links are not followed)\n"
    "  -t, --test      check each FILE, write nothing\n"
    "  -v, --verbose   report each file's sizes (with -t: each file found OK)\n"
    "\n"
    "One-letter options may be grouped (-kf, -dc). Data after the last member\n"
    "that is not zero bytes gets the warning \"decompression OK, trailing garbage\n"
    "ignored\" and the exit status stays 0. Input that is empty, not gzip data,\n"
    "corrupt or truncated is refused. An existing output file is replaced only\n"
    "with -f, and only once the new one is complete: a failed or interrupted run\n"
    "leaves the files as they were. Progress is shown on a terminal for big files.\n"
    "\n"
    "On Windows, which keeps no permission bits or owners, FILE gets FILE.gz's\n"
    "read-only attribute and times; symbolic links and junctions are what -r does\n"
    "not follow.\n"
    "\n"
    "Exit status: 0 when every file was converted (also with the trailing garbage\n"
    "warning), 1 when any failed, 2 for a wrong command line (a folder without -r;\n"
    "a source and destination that are the same file).\n";

int RunGzip(Args& args) {
  Options o;
  std::vector<std::string> names;
  const int parsed = ParseOptions(args, o, names);
  if (parsed == kHelpWanted) {
    std::fputs(kGzipHelp, stdout);
    return kOk;
  }
  if (parsed != kOk) return parsed;
  return Run(args, o, names);
}

int RunGunzip(Args& args) {
  Options o;
  o.decompress = true;
  std::vector<std::string> names;
  const int parsed = ParseOptions(args, o, names);
  if (parsed == kHelpWanted) {
    std::fputs(kGunzipHelp, stdout);
    return kOk;
  }
  if (parsed != kOk) return parsed;
  return Run(args, o, names);
}

}  // namespace

QUARN_COMMAND(gzip, 20, "gzip [-1..-9] [-cdfklnNqrtv] [-p N] [FILE...]", "compress files to FILE.gz (or standard input)",
              RunGzip);
QUARN_COMMAND(gunzip, 21, "gunzip [-cfklnNqrtv] [-p N] [FILE...]", "decompress FILE.gz files (or standard input)",
              RunGunzip);
