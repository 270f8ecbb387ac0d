// quarn zip list|extract|cat|test: ZIP archives from the shell.
//
// The library answers with results only, so this is where a person learns
// what happened: the command checks what it can itself (the archive exists
// and opens, the target folder is writable), checks each entry's CRC-32
// against its record, and says what went wrong in plain words.
#include <quarn/zipfile.h>

#include <kiv/regex.h>
#include <kiv/stream.h>
#include <kiv/systemio.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "platform.h"
#include "zip_text.h"
#include "zip_write.h"

namespace quarn::cli {

// Says why a path cannot serve as an archive. Each check that fails fills why, so an empty why at
// the end means the path passed. Only a change insists on a regular file: for reading, another
// kind such as a device still goes on to the MayOpen check. The caller handles a missing path
// first, because nothing here tests for it.
bool UsableArchive(const Args& args, const std::string& path, const platform::FileInfo& st, bool toChange) {
  std::string why;
  int error = 0;
  if (st.kind == platform::Kind::Folder)
    why = "is a folder, not an archive";
  else if (toChange && st.kind != platform::Kind::File)
    why = "not a regular file";
  else if (!platform::MayOpen(path, toChange, error))
    why = platform::ErrorText(error);
  // Success leaves before Fail, so a usable path prints nothing.
  if (why.empty()) return true;
  Fail(args, path + ": " + why);
  return false;
}

// Opens an archive in three steps, each with its own message: the path must exist, must pass
// UsableArchive, and must then open as a ZIP. When it returns false the message is already out, so
// callers just return a failure status. OpenInputArchive calls this without a mode, so the default
// for it lives in the declaration.
bool OpenArchive(const Args& args, const std::string& path, ZipFile& zip, ZipFile::OpenMode mode) {
  platform::FileInfo st;
  int error = 0;
  if (!platform::Inspect(path, true, st, error) || st.kind == platform::Kind::Missing) {
    Fail(args, path + ": " + platform::ErrorText(error));
    return false;
  }
  // Each mode other than ReadOnly counts as a change, so new open modes get the stricter check
  // unless this test is changed.
  if (!UsableArchive(args, path, st, mode != ZipFile::ReadOnly)) return false;
  zip = ZipFile::Open(Wide(path).c_str(), mode);
  // The path was found usable just above, so a ZipFile that tests false is reported as a fault in
  // the contents, not in the access.
  if (!zip) {
    Fail(args, path + ": not a ZIP archive, or a damaged one (no readable central directory)");
    return false;
  }
  return true;
}

// Compiles the pattern only to learn whether it is valid, then drops the result; the record walk
// gets the pattern as text. An empty pattern means no filter and passes. status is written only
// when the answer is false, so callers may read it as the exit status just then.
bool CheckPattern(const Args& args, const std::string& pattern, int& status) {
  if (pattern.empty()) return true;
  const std::wstring wide = Wide(pattern);
  KivUtils::String::RegEx re = KivUtils::String::CreateRegEx(wide.c_str(), KivUtils::String::ECMAScript);
  if (re) return true;
  status = UsageError(args, "invalid pattern '" + pattern + "': " + Narrow(std::wstring(re.GetError().c_str())));
  return false;
}

}  // namespace quarn::cli

namespace {

using namespace quarn::cli;

// 1970-01-01 counted in 100-nanosecond ticks from 1601-01-01, the zero of Windows file times:
// 11644473600 seconds times 10000000.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Turns 100-nanosecond ticks since 1601 into seconds and nanoseconds since 1970. A time 15000000
// ticks after the Unix epoch gives tv_sec 1 and tv_nsec 500000000. The subtraction is unsigned, so
// a time before 1970 must not reach it; such times come out as zero, the epoch itself.
timespec FileTimeToTimespec(uint64_t fileTime) {
  timespec ts{};
  if (fileTime >= kUnixEpochAsFileTime) {
    const uint64_t ticks = fileTime - kUnixEpochAsFileTime;
    ts.tv_sec = static_cast<time_t>(ticks / 10000000);
    // The remainder is below 10000000 ticks, so times 100 it stays below 1000000000, as tv_nsec
    // requires.
    ts.tv_nsec = static_cast<long>(ticks % 10000000 * 100);
  }
  return ts;
}

// "2026-12-31 06:29" in local time, as unzip -l shows it.
std::string FormatTime(uint64_t fileTime) {
  const timespec ts = FileTimeToTimespec(fileTime);
  std::tm tm{};
  // Zero stands for no recorded time. It has to be tested on fileTime, because after the
  // conversion it looks the same as 1970-01-01 00:00.
  if (fileTime == 0 || !platform::LocalTime(ts.tv_sec, tm)) return "----------  -----";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// FormatTime with the last answer kept: entries in a row mostly share the
// minute they were made in.
class TimeText {
 public:
  // The reference points at the kept text, so it holds only until the next call; the list appends
  // it to its output at once.
  const std::string& Of(uint64_t fileTime) {
    // 60 * 10000000 ticks make a minute, so 06:29:05 and 06:29:58 of one day give the same
    // quotient and the second costs no formatting. This works because FormatTime shows nothing
    // finer than minutes; showing seconds would need a finer key.
    const uint64_t minute = fileTime / (60 * 10000000ull);
    // valid_ is needed because 0 is a real quotient: without it, a first entry with time 0 would
    // match the initial minute_ and get the empty text_.
    if (!valid_ || minute != minute_) {
      text_ = FormatTime(fileTime);
      minute_ = minute;
      valid_ = true;
    }
    return text_;
  }

 private:
  bool valid_ = false;
  uint64_t minute_ = 0;
  std::string text_;
};

// Appends value padded on the left to width: 1234 in width 10 gets six spaces first. A longer
// number is written whole and pushes the rest of its line right, never cut. It writes straight
// into out, without a temporary string for each cell.
void AppendRight(std::string& out, uint64_t value, size_t width) {
  // The largest 64-bit value has 20 digits, so to_chars always has room and its error code need
  // not be looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const size_t n = static_cast<size_t>(end - digits);
  if (n < width) out.append(width - n, ' ');
  out.append(digits, n);
}

// Writes exactly eight lower-case digits, the highest four bits first, so 0x1a becomes 0000001a,
// the same form as %08x.
void AppendHex8(std::string& out, uint32_t value) {
  static const char hex[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

// The time for --json, in UTC so that the output does not depend on the machine's time zone,
// unlike FormatTime. An entry without a time gives an empty string, so the "modified" key is still
// present.
std::string IsoTime(uint64_t fileTime) {
  const timespec ts = FileTimeToTimespec(fileTime);
  std::tm tm{};
  if (fileTime == 0 || !platform::UtcTime(ts.tv_sec, tm)) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A JSON string from an entry name. Bytes that were not UTF-8 in the archive
// arrive as U+DC80..U+DCFF and are written as such escapes.
std::string JsonString(KivStringViewT<wchar_t> text) {
  std::string out = "\"";
  for (wchar_t c : text) {
    const uint32_t u = static_cast<uint32_t>(c);
    char esc[8];
    // Quote and backslash would end or alter the JSON string, so they get a backslash in front.
    // Both are ASCII, so the cast to char loses nothing.
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u < 0x20 || (u >= 0xD800 && u <= 0xDFFF)) {
      // The values that come here are at most 0xDFFF, so four hex digits are enough, and the six
      // characters with their final zero fit in esc. Where wchar_t has 16 bits, a character beyond
      // U+FFFF arrives as two surrogates and leaves as two escapes, which JSON reads as one
      // character.
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += KivPlatform::ToNarrow(KivStringViewT<wchar_t>(&c, 1));
    }
  }
  return out + "\"";
}

// Percent saved, rounded to the nearest whole number with halves away from zero: 25 bytes for 100
// give 75. Data that grew gives a negative number: 110 bytes for 100 give -10. The arguments are
// doubles so that the 128-bit totals can be passed as well as the sizes of one entry.
int Ratio(double compressed, double size) {
  // An empty entry would divide by zero; it counts as nothing saved.
  if (size == 0) return 0;
  const double saved = 100.0 * (1.0 - compressed / size);
  // The cast cuts toward zero, so the half must carry the sign of saved: 74.6 becomes 75.1 and
  // then 75, while -10.4 becomes -10.9 and then -10.
  return static_cast<int>(saved + (saved >= 0 ? 0.5 : -0.5));
}

// MS-DOS attribute letters from the low byte: read-only, hidden, system,
// folder, archive.
std::string Attributes(uint32_t attributes) {
  std::string out = "-----";
  if (attributes & 0x01) out[0] = 'r';
  if (attributes & 0x02) out[1] = 'h';
  if (attributes & 0x04) out[2] = 's';
  if (attributes & 0x10) out[3] = 'd';
  if (attributes & 0x20) out[4] = 'a';
  return out;
}

// The CRC-32 of an entry read to its end; false on a read fault.
bool ReadEntry(KivUtils::Stream& stream, uint32_t& crc, uint64_t& size, FILE* copyTo, Progress* progress,
               uint64_t progressBase) {
  std::vector<uint8_t> buffer(64 * 1024);
  // 0 is the CRC-32 of no data, so an empty entry gives 0 and the loop can pass the running value
  // back in for each piece.
  crc = 0;
  size = 0;
  for (;;) {
    size_t got = 0;
    if (!stream.Read(buffer.data(), buffer.size(), got)) return false;
    // A successful read of zero bytes is the end of the entry, the only way to return true.
    if (got == 0) return true;
    crc = static_cast<uint32_t>(crc32(crc, buffer.data(), static_cast<uInt>(got)));
    size += got;
    // A short write returns false just as a read fault does. A caller that passes copyTo has to
    // ask ferror on it to tell the two apart, as RunCat does.
    if (copyTo && std::fwrite(buffer.data(), 1, got, copyTo) != got) return false;
    // size counts only this entry; progressBase holds what came before it, so one bar can run over
    // several entries.
    if (progress) progress->Update(SaturatingAdd(progressBase, size));
  }
}

// Takes the computed value first and the recorded one second; swapping them would still compile
// and would blame the wrong side. Extract and cat share this wording.
std::string CrcMismatch(uint32_t computed, uint32_t recorded) {
  char text[64];
  std::snprintf(text, sizeof text, "bad CRC-32 %08x (the archive says %08x)", computed, recorded);
  return text;
}


// --- list ---------------------------------------------------------------

// Sums of entry sizes, which may pass 2^64 bytes: each term is below 2^64,
// so a 128-bit sum of fewer than 2^64 terms cannot wrap.
using WideSum = unsigned __int128;

// Digits come out lowest first and are then read backwards: 120 is stored as 0, 2, 1. The do loop
// runs at least once, so 0 gives "0" and not an empty string. A 128-bit value has at most 39
// digits, so 48 are enough.
std::string Decimal(WideSum value) {
  char digits[48];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

// Pads text on the left to width and leaves longer text uncut. It serves the totals, which exist
// as text because AppendRight takes only 64 bits.
std::string Right(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// What -v's Method column says: the method's short name, its number for one
// without a name.
std::string ListMethod(uint16_t method) {
  switch (method) {
    case 0: return "Stored";
    case 8: return "Defl";
    case 1: return "Shrunk";
    case 6: return "Implod";
    case 9: return "Def64";
    case 12: return "BZip2";
    case 14: return "LZMA";
    case 93: return "Zstd";
    case 95: return "XZ";
    case 98: return "PPMd";
    case 99: return "AES";
    // Methods 2 to 5 share one name. The names here have at most six characters and a 16-bit
    // number has at most five digits, so the six-column Method field of the list holds them.
    default: return method >= 2 && method <= 5 ? "Reduce" : std::to_string(method);
  }
}

// Why a record that the library does not read cannot be read here.
std::string ReasonOf(const ZipEntryView& e) {
  std::string reason = UnreadableReason(e.method, e.flags);
  // UnreadableReason may have nothing to say about a record that the library still refuses; the
  // fallback keeps the message from ending in an empty reason.
  return reason.empty() ? std::string("not supported") : reason;
}

// An archive named on the command line, where "-" is standard input. A ZIP
// archive is read from its end, so standard input is used as it is only
// when it is a regular file; anything else (a pipe) is first copied into an
// anonymous temporary file, which goes when the archive is closed.
bool OpenInputArchive(const Args& args, const std::string& path, ZipFile& zip) {
  if (path != "-") return OpenArchive(args, path, zip);
  platform::FileInfo st;
  if (!platform::InspectDescriptor(0, st)) {
    Fail(args, "standard input: " + platform::ErrorText(platform::LastError()));
    return false;
  }
  if (st.kind == platform::Kind::Folder) {
    Fail(args, "standard input: is a folder, not an archive");
    return false;
  }
  // Must come before any read: on a terminal the copy loop below would sit and wait for typed
  // input.
  if (IsTerminal(stdin)) {
    Fail(args, "standard input is a terminal: give an archive on it (quarn zip list - < ARCHIVE)");
    return false;
  }
  // Stays empty when no stream can be made; then zip is not opened, and the check at the end
  // reports the failure. That relies on callers passing a zip that is not open yet, as list and
  // test do.
  KivUtils::Stream stream;
  if (st.kind == platform::Kind::File) {
    // Descriptor 0 is passed with false and the temporary one with true, because standard input is
    // not this function's to close.
    stream = platform::StreamOver(0, false, "-");
  } else {
    std::string folder;
    int error = 0;
    const int fd = platform::AnonymousTemporary(folder, error);
    if (fd < 0) {
      Fail(args, "standard input: cannot make a temporary file in " + folder + ": " + platform::ErrorText(error));
      return false;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const int64_t got = platform::ReadSome(0, buffer.data(), buffer.size());
      if (got < 0) {
        Fail(args, std::string("standard input: ") + std::strerror(errno));
        // Close comes after the message: it may change errno, which the message has just read. The
        // other failures of the copy keep the same order.
        platform::Close(fd);
        return false;
      }
      // Zero bytes mean the end of the input; the copy is complete.
      if (got == 0) break;
      if (!platform::WriteAll(fd, buffer.data(), static_cast<size_t>(got))) {
        Fail(args, "standard input: cannot keep a copy in " + folder + ": " + std::strerror(errno));
        platform::Close(fd);
        return false;
      }
    }
    // Writing left the offset at the end of the copy, so it goes back to the start before a stream
    // is put over it.
    if (!platform::Rewind(fd)) {
      Fail(args, std::string("standard input: ") + std::strerror(errno));
      platform::Close(fd);
      return false;
    }
    stream = platform::StreamOver(fd, true, "-");
    // Until a stream exists, the descriptor still belongs to this function, so a failure to make
    // one has to close it here.
    if (!stream) platform::Close(fd);
  }
  if (stream) zip = ZipFile::Open(stream, ZipFile::ReadOnly);
  if (!zip) {
    Fail(args, "standard input: not a ZIP archive, or a damaged one (no readable central directory)");
    return false;
  }
  return true;
}

// The archive as messages name it.
std::string Shown(const std::string& path) { return path == "-" ? "standard input" : path; }

int RunList(Args& args) {
  CLI::App app;
  bool verbose = false, json = false;
  AddFlag(app, "-v,--verbose", verbose);
  AddFlag(app, "--json", json);
  std::vector<std::string> pos;
  // Parse gets the smallest and largest number of plain words: ARCHIVE, and perhaps REGEX. Any
  // result but kOk is returned as the exit status, except the request for help.
  const int parsed = Parse(args, app, pos, 1, 2);
  if (parsed == kHelpWanted) {
    std::printf(
        "usage: quarn zip list ARCHIVE [REGEX] [-v] [--json]\n"
        "\n"
        "Lists the entries of ARCHIVE: size, compressed size, ratio, date and name,\n"
        "like unzip -l, and the archive comment. REGEX (ECMAScript, case-sensitive,\n"
        "whole name) keeps only the names it matches. Entries that cannot be read\n"
        "here (encrypted, or compressed with another method) are listed too, marked\n"
        "with the reason. Control characters, and bytes that are not text, are\n"
        "shown escaped in names (^[, \\xff). ARCHIVE '-' reads the archive from\n"
        "standard input.\n"
        "  -v       also the method, CRC-32 and attributes of each entry\n"
        "  --json   one JSON document for scripts: names exact, the archive's\n"
        "           \"comment\", and \"readable\" (and \"reason\") for each entry\n");
    return kOk;
  }
  if (parsed != kOk) return parsed;
  const std::string pattern = pos.size() > 1 ? pos[1] : std::string();
  int status = kOk;
  // The pattern is checked before the archive is opened, so a mistyped one ends as a usage error,
  // and a pipe on standard input is not read for nothing.
  if (!CheckPattern(args, pattern, status)) return status;
  ZipFile zip;
  if (!OpenInputArchive(args, pos[0], zip)) return kFailed;
  const std::wstring widePattern = Wide(pattern);
  // filter points into widePattern, which therefore has to stay alive and unchanged through the
  // walk. Null selects every record.
  const wchar_t* filter = pattern.empty() ? nullptr : widePattern.c_str();
  const KivStringT<wchar_t> comment = zip.GetComment();

  // Output is built by hand and written in large pieces: with archives of a
  // hundred thousand entries, formatting is most of the work.
  std::string out;
  out.reserve(1 << 16);
  auto flush = [&out](bool always) {
    // Checked after each entry, so out passes the threshold by at most one entry, and 1024 bytes
    // are kept free for it. A longer entry only makes the string grow. With true, whatever is left
    // is written.
    if (always || out.size() >= (1 << 16) - 1024) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  };
  WideSum totalSize = 0, totalCompressed = 0;
  uint64_t count = 0;

  if (json) {
    out += "{\"archive\": " + JsonString(Wide(pos[0])) + ", \"comment\": " + JsonString(comment.view()) +
           ", \"entries\": [";
    // Entries are written as the walk meets them, so no list of them is held and the totals can
    // only follow the array.
    zip.ForEachRecord(filter, [&](const ZipEntryView& e, bool readable) {
      char numbers[160];
      // Only numbers go through this fixed buffer; names and comments have no bounded length and
      // are appended to out directly.
      std::snprintf(numbers, sizeof numbers,
                    ", \"size\": %" PRIu64 ", \"compressed\": %" PRIu64 ", \"method\": %u, \"crc32\": \"%08x\", ",
                    e.uncompressedSize, e.compressedSize, e.method, e.crc);
      // The comma goes in front of each entry but the first, since the walk does not know which
      // one is last.
      out += count ? ",\n  {\"name\": " : "\n  {\"name\": ";
      out += JsonString(e.name);
      out += numbers;
      out += "\"modified\": \"" + IsoTime(e.modifiedTime) + "\", \"attributes\": " + std::to_string(e.attributes);
      // A ZIP marks a folder by a slash at the end of its name. The test for an empty name has to
      // come first, because back() on an empty view is undefined.
      out += (!e.name.empty() && e.name.back() == L'/') ? ", \"folder\": true" : ", \"folder\": false";
      if (readable)
        out += ", \"readable\": true";
      else
        out += ", \"readable\": false, \"reason\": " + JsonString(Wide(ReasonOf(e)));
      out += ", \"comment\": " + JsonString(e.comment) + "}";
      totalSize += e.uncompressedSize;
      totalCompressed += e.compressedSize;
      ++count;
      flush(false);
    });
    // With no entries the array closes at once, as [], otherwise on a line of its own.
    out += count ? "\n]" : "]";
    // The sums are 128 bits wide, which std::to_string does not take, hence Decimal.
    out += ", \"files\": " + std::to_string(count) + ", \"size\": " + Decimal(totalSize) +
           ", \"compressed\": " + Decimal(totalCompressed) + "}\n";
    flush(true);
    return kOk;
  }

  out += "Archive:  " + Shown(pos[0]) + "\n";
  // The comment line by line, each escaped as a name is.
  for (size_t start = 0; start < comment.GetLength();) {
    size_t end = start;
    while (end < comment.GetLength() && comment[end] != L'\n') ++end;
    size_t stop = end;
    // Comments with CRLF line ends lose the CR here; otherwise DisplayName would be handed a
    // control character at the end of each line. "a\r\n\r\nb" gives the three lines a, an empty
    // one, and b.
    if (stop > start && comment[stop - 1] == L'\r') --stop;
    out += DisplayName(comment.view().substr(start, stop - start)) + "\n";
    // Steps over the line feed. On the last line this goes past the length, which ends the loop; a
    // line feed at the very end adds no extra empty line.
    start = end + 1;
  }
  if (verbose) {
    out += "    Length  Method        Size  Cmpr     Date  Time    CRC-32   Attr   Name\n";
    out += "----------  ------  ----------  ----  ---------- -----  --------  -----  ----\n";
  } else {
    out += "    Length        Size  Cmpr     Date  Time    Name\n";
    out += "----------  ----------  ----  ---------- -----  ----\n";
  }
  TimeText when;
  zip.ForEachRecord(filter, [&](const ZipEntryView& e, bool readable) {
    AppendRight(out, e.uncompressedSize, 10);
    out += "  ";
    if (verbose) {
      const std::string method = ListMethod(e.method);
      out += method;
      // Method names are left-aligned, so the padding follows the name. The test is needed because
      // 6 - size() is unsigned and would wrap for a longer one.
      if (method.size() < 6) out.append(6 - method.size(), ' ');
      out += "  ";
    }
    AppendRight(out, e.compressedSize, 10);
    out += "  ";
    const int ratio = Ratio(e.compressedSize, e.uncompressedSize);
    // AppendRight takes unsigned values, so the sign is written by hand to fill the same three
    // columns: -5 becomes " -5", -25 becomes "-25", and 7 becomes "  7". From -100 down the field
    // grows by a column.
    if (ratio < 0) {
      out += ratio > -10 ? " -" : "-";
      AppendRight(out, static_cast<uint64_t>(-ratio), ratio > -10 ? 1 : 2);
    } else {
      AppendRight(out, static_cast<uint64_t>(ratio), 3);
    }
    out += "%  ";
    out += when.Of(e.modifiedTime);
    out += "  ";
    if (verbose) {
      AppendHex8(out, e.crc);
      out += "  ";
      out += Attributes(e.attributes);
      out += "  ";
    }
    out += DisplayName(e.name);
    if (!readable) out += " (" + ReasonOf(e) + ": not readable here)";
    out += '\n';
    totalSize += e.uncompressedSize;
    totalCompressed += e.compressedSize;
    ++count;
    flush(false);
  });
  // Worked out from the sums, not as a mean of the entries' ratios: 100 bytes stored as 50 and 900
  // stored as 90 make 86%, where the mean would say 70%.
  const int ratio = Ratio(totalCompressed, totalSize);
  const std::string files = Count(count, "file", "files");
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", ratio);
  if (verbose) {
    out += "----------          ----------  ----                                   -------\n";
    out += Right(Decimal(totalSize), 10) + "          " + Right(Decimal(totalCompressed), 10) + "  " + percent +
           "                                   " + files + "\n";
  } else {
    out += "----------  ----------  ----                     -------\n";
    out += Right(Decimal(totalSize), 10) + "  " + Right(Decimal(totalCompressed), 10) + "  " + percent +
           "                     " + files + "\n";
  }
  flush(true);
  return kOk;
}

// --- extract ------------------------------------------------------------

const char* FailureText(ZipExtractFailure failure) {
  switch (failure) {
    case ZipExtractFailure::UnsafeName: return "refused: the name points outside the target folder";
    case ZipExtractFailure::CannotCreate: return "cannot create the file or its folder";
    case ZipExtractFailure::ReadFault: return "the entry's data is damaged or cannot be read";
    case ZipExtractFailure::WriteFault: return "writing the file failed (disk full?)";
    case ZipExtractFailure::Exists: return "exists; not replaced (-o replaces existing files, -n keeps them)";
    case ZipExtractFailure::Unreadable: return "cannot be read";
    case ZipExtractFailure::UnsafeLink:
      return "refused: a symbolic link whose target may lie outside the target folder";
    case ZipExtractFailure::Stopped: return "interrupted; the unfinished file was removed";
    case ZipExtractFailure::Overlapping:
      return "refused: its data overlaps another entry's or the directory (an archive made to expand)";
    case ZipExtractFailure::LeavesFolder:
      return "refused: a folder on its way is a symbolic link that leads outside the target folder";
    default: return "failed";
  }
}

int RunExtract(Args& args) {
  CLI::App app;
  bool quiet = false, overwrite = false, never = false;
  std::vector<std::string> leaveOutArgs;
  std::string folder = ".", threadsText;
  AddFlag(app, "-q,--quiet", quiet);
  // The option is kept so that count() can tell an absent -j from one given with an empty value,
  // which must be an error.
  CLI::Option* threadsOption = AddOption(app, "-j,--threads", threadsText);
  AddFlag(app, "-o,--overwrite", overwrite);
  AddFlag(app, "-n,--never-overwrite", never);
  AddRepeatable(app, "--leave-out,-x", leaveOutArgs, true);
  AddOption(app, "-d,--directory", folder);
  std::vector<std::string> pos;
  // There is no upper limit, because every word after ARCHIVE is the name of an entry to extract.
  const int parsed = Parse(args, app, pos, 1, SIZE_MAX);
  if (parsed == kHelpWanted) {
    std::printf(
        "usage: quarn zip extract ARCHIVE [-d DIR] [NAME]... [-x NAME...]... [-o | -n] [-j N] [-q]\n"
        "\n"
        "Extracts the entries of ARCHIVE into DIR, made if missing, like unzip, and\n"
        "checks each entry's CRC-32. Files get the exact modification time of their\n"
        "entry (the NTFS field, else the extended timestamp, else the DOS time);\n"
        "entries made on Unix get their permission bits (set-user-ID, set-group-ID\n"
        "and sticky dropped); folders get their times once everything inside them\n"
        "is written. Symbolic links made on Unix are made last, and only when their\n"
        "target stays inside DIR. An existing file is left as it is and named as an\n"
        "error, unless -o or -n says otherwise; a symbolic link already in DIR is\n"
        "never written through, and one that leads outside DIR is not followed. A\n"
        "bad entry (damaged, encrypted, another method, a name or link that points\n"
        "outside DIR, data that overlaps another entry's, as in archives made to\n"
        "expand, an existing file) is named with the reason and the others are\n"
        "still extracted; the exit\n"
        "status is then 1. An interrupt (Ctrl-C) takes the file being written away\n"
        "again and stops; what was extracted before it stays. On Windows a file\n"
        "whose permission bits deny its owner writing is made read-only (the only\n"
        "permission Windows keeps), and symbolic links are not made: a link entry\n"
        "becomes a file that holds the link's target.\n"
        "  -d DIR                extract into DIR (default: the current folder)\n"
        "  NAME                  extract only the entry NAME (any case), or the\n"
        "                        folder NAME/ and everything below it; a NAME\n"
        "                        that matches no entry is an error\n"
        "  -x, --leave-out NAME...\n"
        "                        skip the entry NAME, or the folder NAME/ and\n"
        "                        everything below it. As with unzip, every word\n"
        "                        after -x up to the next option is a NAME to\n"
        "                        skip: 'a.zip -x tmp/ notes.txt' skips both. So\n"
        "                        ARCHIVE and the NAMEs to extract go before -x,\n"
        "                        or after -- ('a.zip -x tmp/ -- notes.txt')\n"
        "  -o, --overwrite       replace existing files\n"
        "  -n, --never-overwrite\n"
        "                        never replace existing files: keep them, each\n"
        "                        named in a note\n"
        "  -j, --threads N       write files on N threads (default: as many as the\n"
        "                        cores this process may run on; -j 1 extracts on\n"
        "                        one). What is extracted, and what is refused, is\n"
        "                        the same whatever N is; only the order of the\n"
        "                        notes on bad entries may differ\n"
        "  -q                    no summary line and no notes on kept files\n");
    return kOk;
  }
  if (parsed != kOk) return parsed;
  // Refused here because the choice of options.existing below tests overwrite first and would
  // silently ignore -n.
  if (overwrite && never) return UsageError(args, "-o and -n exclude each other");
  if (folder.empty()) return UsageError(args, "-d needs a folder");
  unsigned threads = 0;  // the cores this process may run on
  if (threadsOption->count() > 0) {
    int64_t n = 0;
    if (!ParseInt(threadsText, 1, 4096, n))
      return UsageError(args, "-j takes a number of threads (1 to 4096), not '" + threadsText + "'");
    threads = static_cast<unsigned>(n);
  }

  platform::FileInfo st;
  int error = 0;
  // The same checks as OpenArchive makes, but without opening a ZipFile: ExtractArchive takes the
  // path and opens the file itself.
  if (!platform::Inspect(pos[0], true, st, error) || st.kind == platform::Kind::Missing)
    return Fail(args, pos[0] + ": " + platform::ErrorText(error));
  if (!UsableArchive(args, pos[0], st, false)) return kFailed;
  const std::wstring wideFolder = Wide(folder);

  ZipExtractOptions options;
  // Starts at 1 because pos[0] is the archive. With no further words, names stays empty.
  for (size_t i = 1; i < pos.size(); ++i) options.names.push_back(KivStringT<wchar_t>(Wide(pos[i])));
  for (const auto& name : leaveOutArgs) options.leaveOut.push_back(KivStringT<wchar_t>(Wide(name)));
  // Without -o or -n an existing file is refused, and so reported as an error; Keep reports it as
  // Skipped instead.
  options.existing = overwrite ? ZipExistingFile::Replace : never ? ZipExistingFile::Keep : ZipExistingFile::Refuse;
  // Bad entries then come in as Failed events while the others are still extracted, so the final
  // status has to be put together from the counts below.
  options.keepGoing = true;
  options.restoreModes = options.restoreTimes = options.restoreFolderTimes = options.restoreLinks = true;
  // An interrupt stops the walk within a piece of data, and takes the file
  // being written away again.
  CatchInterrupts();
  options.stop = InterruptFlag();

  // The archive is extracted straight from its file, its directory read as
  // the extraction goes: memory stays small however many entries it holds.
  // Once the directory has been read (and found sound), and before anything
  // is written, the target folder is made when missing and must take files.
  std::optional<Progress> progress;
  // Tells a file that is no ZIP from a failure later on, since ExtractArchive answers false to
  // both. ready sets it first thing, before any of its own checks can fail.
  bool readDirectory = false;
  // Keeps the status of a refusal inside ready, which itself can only answer true or false.
  int refused = kOk;
  auto ready = [&](const ZipArchiveSummary& summary) {
    readDirectory = true;
    if (!KivUtils::SystemIO::Folder::EnsureExists(wideFolder.c_str())) {
      refused = Fail(args, folder + ": cannot make the target folder: " + std::strerror(errno));
      return false;
    }
    int why = 0;
    if (!platform::FolderTakesFiles(folder, why)) {
      refused = Fail(args, folder + ": the target folder is not writable: " + platform::ErrorText(why));
      return false;
    }
    // Made only here because the total size is not known earlier. observe uses progress without a
    // check, so this must happen before the first event.
    progress.emplace("extracting", summary.uncompressedSize);
    return true;
  };
  // Bytes from Data events, for the bar and for the size in the summary line. They include pieces
  // of entries that fail later.
  uint64_t done = 0;
  std::vector<std::string> problems;  // one line per bad entry, in order
  std::vector<std::string> keptNotes;
  size_t failedEntries = 0, badCrc = 0;
  // One flag for each NAME, at the same index as options.names. A NAME for a folder may match many
  // entries; the first sets it.
  std::vector<bool> matched(options.names.size(), false);
  // Entries extracted, counted from their End events (a list of their names
  // would cost more than the records of a large archive).
  size_t extracted = 0;
  auto observe = [&](const ZipExtractEvent& ev) {
    // Every entry the walk takes up starts with Begin, Skipped or Failed; its
    // pieces of data need not be looked at again.
    if (ev.kind != ZipExtractEvent::Data)
      for (size_t i = 0; i < options.names.size(); ++i)
        if (!matched[i] && NameMatches(ev.name, options.names[i].view())) matched[i] = true;
    switch (ev.kind) {
      case ZipExtractEvent::Begin:
        progress->Label(DisplayName(ev.name));
        break;
      case ZipExtractEvent::Data:
        done = SaturatingAdd(done, ev.size);
        progress->Update(done);
        break;
      case ZipExtractEvent::End: {
        // A file that was written but has a wrong CRC-32 counts here and in badCrc too, so the
        // final line can name it as bad and still include it among those extracted.
        ++extracted;
        // The library gives the CRC-32 of what it wrote with End: nothing of
        // an entry is kept here between its events.
        const bool isFolder = !ev.name.empty() && ev.name.back() == L'/';
        // Folders have no data to check, so their recorded value is not compared.
        if (!isFolder && ev.writtenCrc != ev.crc) {
          problems.push_back(DisplayName(ev.name) + ": " + CrcMismatch(ev.writtenCrc, ev.crc));
          ++badCrc;
        }
        break;
      }
      case ZipExtractEvent::Skipped:
        // A kept file is neither extracted nor failed: -n alone does not make the exit status 1.
        keptNotes.push_back(DisplayName(ev.name) + ": exists; kept");
        break;
      case ZipExtractEvent::Failed: {
        // For an encrypted or unsupported entry the line becomes "cannot be read: " and the
        // reason; other kinds keep the fixed text.
        std::string why = FailureText(ev.failure);
        if (ev.failure == ZipExtractFailure::Unreadable) {
          const std::string reason = UnreadableReason(ev.method, ev.flags);
          why += ": " + (reason.empty() ? std::string("not supported") : reason);
        }
        problems.push_back(DisplayName(ev.name) + ": " + why);
        ++failedEntries;
        break;
      }
    }
  };
  const bool ok = ZipFile::ExtractArchive(Wide(pos[0]).c_str(), wideFolder.c_str(), options, ready, observe, threads);
  // These checks have a fixed order. progress exists only when the directory was read and ready
  // refused nothing, so both returns must come before progress->Finish().
  if (!readDirectory) return Fail(args, pos[0] + ": not a ZIP archive, or a damaged one (no readable central directory)");
  if (refused != kOk) return refused;
  // The bar is ended before the notes, so that they do not run into its line.
  progress->Finish();
  if (!quiet)
    for (const auto& k : keptNotes) Note(args, k);
  // Problems are named even with -q, which silences only the kept files and the summary.
  for (const auto& p : problems) Note(args, p);
  // Counts the NAMEs that no event matched. An entry that failed or was kept still matches its
  // NAME, so it is not also called missing.
  size_t unmatched = 0;
  for (size_t i = 0; i < options.names.size(); ++i) {
    if (matched[i]) continue;
    Note(args, DisplayName(options.names[i].view()) + ": no such entry");
    ++unmatched;
  }
  // Comes before the other verdicts: after an interrupt, the unfinished file would otherwise count
  // as an ordinary failed entry, and the user would not learn that the walk was cut short.
  if (Interrupted()) {
    return Fail(args, extracted == 0 ? std::string("interrupted; nothing was extracted")
                                     : "interrupted after " + Count(extracted, "entry", "entries") +
                                              ", which stay; nothing more was written");
  }
  // A failure that no entry accounts for still has to end with an error; without this line the
  // code could go on to print the success summary.
  if (!ok && failedEntries == 0) return Fail(args, "extraction failed");
  if (failedEntries || badCrc || unmatched) {
    // Joins only the parts that are not zero, each with a comma if something stands before it: "2
    // entries not extracted, 1 bad entry in a.zip (7 entries extracted)".
    std::string summary;
    if (failedEntries) summary = Count(failedEntries, "entry", "entries") + " not extracted";
    if (badCrc) summary += (summary.empty() ? "" : ", ") + Count(badCrc, "bad entry", "bad entries");
    if (unmatched) summary += (summary.empty() ? "" : ", ") + Count(unmatched, "name", "names") + " not matched";
    return Fail(args, summary + " in " + pos[0] + " (" + Count(extracted, "entry", "entries") + " extracted)");
  }
  if (!quiet) {
    std::printf("extracted %s (%s) into %s%s\n", Count(extracted, "entry", "entries").c_str(),
                HumanSize(done).c_str(), folder.c_str(),
                keptNotes.empty() ? "" : ("; kept " + Count(keptNotes.size(), "existing file", "existing files")).c_str());
  }
  return kOk;
}

// --- cat ----------------------------------------------------------------

// One record as cat and test need it.
struct Record {
  // A copy, since records outlive the walk that hands out the views.
  std::wstring name;
  bool readable = false;
  size_t position = 0;  // for OpenEntry; readable ones only
  uint64_t size = 0;
  uint32_t crc = 0;
  std::string reason;  // unreadable ones only
};

// Copies out of the view what is needed later. The caller supplies position, since a view does not
// carry its own place among the readable entries.
Record RecordOf(const ZipEntryView& e, bool readable, size_t position) {
  Record r;
  r.name.assign(e.name.data(), e.name.size());
  r.readable = readable;
  r.position = position;
  r.size = e.uncompressedSize;
  r.crc = e.crc;
  if (!readable) r.reason = ReasonOf(e);
  return r;
}

int RunCat(Args& args) {
  CLI::App app;
  std::vector<std::string> pos;
  const int parsed = Parse(args, app, pos, 2, 2);
  if (parsed == kHelpWanted) {
    std::printf(
        "usage: quarn zip cat ARCHIVE NAME\n"
        "\n"
        "Writes the entry NAME of ARCHIVE to standard output, and checks its CRC-32\n"
        "at the end. The entry of exactly that name is taken (the last one, when\n"
        "several have it); failing that, the one entry whose name matches NAME\n"
        "ignoring case. Several entries that match only ignoring case are named\n"
        "and nothing is written. An entry that cannot be read here (encrypted, or\n"
        "compressed with another method) is named with the reason.\n");
    return kOk;
  }
  if (parsed != kOk) return parsed;
  ZipFile zip;
  // Unlike list and test, cat goes straight to OpenArchive, so "-" is taken here as an ordinary
  // file name.
  if (!OpenArchive(args, pos[0], zip)) return kFailed;
  const std::wstring wanted = Wide(pos[1]);

  // One walk over the records: the last of exactly that name, and those of
  // that name ignoring case.
  bool haveExact = false;
  Record exact;
  std::vector<Record> alike;
  size_t position = 0;
  zip.ForEachRecord(nullptr, [&](const ZipEntryView& e, bool readable) {
    // OpenEntry counts readable records only, so an unreadable one must not move the counter. With
    // a readable, an encrypted and another readable entry, the third has position 1, not 2.
    const size_t at = readable ? position++ : 0;
    if (e.name == KivStringViewT<wchar_t>(wanted)) {
      // Each further exact match replaces the one before, so the last wins, even when it is
      // unreadable and an earlier one is not.
      exact = RecordOf(e, readable, at);
      haveExact = true;
    } else if (!haveExact &&
               KivStringT<wchar_t>::CompareViews(e.name, wanted, KivPlatform::IgnoreCase) == 0) {
      // Once an exact name has turned up, near matches no longer matter and are not kept; those
      // gathered before it are ignored.
      alike.push_back(RecordOf(e, readable, at));
    }
  });
  if (!haveExact) {
    if (alike.empty())
      return Fail(args, pos[0] + ": no entry '" + DisplayName(wanted) + "' (quarn zip list shows the names)");
    // Several records of one name (that differs from NAME in case only)
    // are that name's, as if it had been given exactly.
    std::vector<std::wstring> names;  // in archive order
    // Only finds repeats; names keeps the order of the archive, which a std::set would lose.
    std::set<std::wstring> seen;
    for (const Record& r : alike)
      if (seen.insert(r.name).second) names.push_back(r.name);
    if (names.size() > 1) {
      std::string message = pos[0] + ": no entry is named exactly '" + DisplayName(wanted) +
                            "', and several match it ignoring case:";
      for (const std::wstring& n : names) message += "\n  " + DisplayName(n);
      return Fail(args, message);
    }
    // At this point alike is not empty and its records all bear one name; the last is taken, as
    // for an exact match.
    exact = alike.back();
  }
  const std::string shown = DisplayName(exact.name);
  if (!exact.readable) return Fail(args, shown + ": " + exact.reason + ", cannot be read here");
  KivUtils::Stream stream = zip.OpenEntry(exact.position);
  if (!stream) return Fail(args, shown + ": cannot be opened (its local header is damaged or missing)");
  uint32_t crc = 0;
  uint64_t size = 0;
  // The data goes out as it is read, so when damage shows up, part of the entry has already been
  // written. Only the exit status and the message tell that the output is bad.
  if (!ReadEntry(stream, crc, size, stdout, nullptr, 0)) {
    return Fail(args, shown + ": " + (std::ferror(stdout) ? "cannot write to standard output"
                                                          : "the entry's data is damaged or cannot be read"));
  }
  // The last piece may still sit in the stdio buffer, where fwrite could not yet report a full
  // disk or a closed pipe. Without this flush the command could claim success for output that was
  // lost.
  if (std::fflush(stdout) != 0) return Fail(args, "cannot write to standard output");
  // Checked last because the CRC-32 is known only at the end of the data.
  if (crc != exact.crc) return Fail(args, shown + ": " + CrcMismatch(crc, exact.crc));
  return kOk;
}

// --- test ---------------------------------------------------------------

int RunTest(Args& args) {
  CLI::App app;
  bool quiet = false;
  AddFlag(app, "-q,--quiet", quiet);
  std::vector<std::string> pos;
  const int parsed = Parse(args, app, pos, 1, 1);
  if (parsed == kHelpWanted) {
    std::printf(
        "usage: quarn zip test ARCHIVE [-q]\n"
        "\n"
        "Reads every entry of ARCHIVE and checks its size and CRC-32, like unzip -t;\n"
        "each entry from its own record, so entries whose names differ only in case\n"
        "are each tested. Entries that cannot be read here (encrypted, or compressed\n"
        "with another method) are named as skipped, with the reason; then, as with\n"
        "an error, the exit status is 1. ARCHIVE '-' reads the archive from\n"
        "standard input.\n"
        "  -q   only the summary line, the errors and the entries skipped\n");
    return kOk;
  }
  if (parsed != kOk) return parsed;
  ZipFile zip;
  // Only the reading commands list and test go through here; a piped archive is copied to a
  // temporary file before the first entry is tested.
  if (!OpenInputArchive(args, pos[0], zip)) return kFailed;
  const std::string archive = Shown(pos[0]);
  // All records are gathered before the first entry is read, because the progress bar needs the
  // total size at its start.
  std::vector<Record> records;
  uint64_t total = 0;  // for the progress display only: saturates rather than wraps
  size_t position = 0;
  zip.ForEachRecord(nullptr, [&](const ZipEntryView& e, bool readable) {
    // Only readable records move position, to match the numbering of OpenEntry; the 0 given to the
    // others is not used.
    records.push_back(RecordOf(e, readable, readable ? position++ : 0));
    if (readable) total = SaturatingAdd(total, e.uncompressedSize);
  });
  if (!quiet) std::printf("Archive:  %s\n", archive.c_str());
  Progress progress("testing", total);
  uint64_t done = 0;
  size_t errors = 0, skipped = 0;
  for (const Record& e : records) {
    const std::string name = DisplayName(e.name);
    if (!e.readable) {
      ++skipped;
      // Ends the bar before a line is printed, so the two do not mix. The next Label or Update may
      // show it again, which is why Finish is called in several places.
      progress.Finish();
      std::printf("   skipping: %-40s %s\n", name.c_str(), e.reason.c_str());
      continue;
    }
    progress.Label(name);
    std::string verdict = "OK";
    KivUtils::Stream stream = zip.OpenEntry(e.position);
    uint32_t crc = 0;
    uint64_t size = 0;
    // The checks run from the coarsest fault to the finest and the first one found is reported.
    // The size is compared before the CRC-32, since data of the wrong length would nearly always
    // fail both and the size says more.
    if (!stream) {
      verdict = "cannot be opened";
    } else if (!ReadEntry(stream, crc, size, nullptr, &progress, done)) {
      verdict = "damaged data";
    } else if (size != e.size) {
      verdict = "bad size " + std::to_string(size) + " (should be " + std::to_string(e.size) + ")";
    } else if (crc != e.crc) {
      char text[64];
      std::snprintf(text, sizeof text, "bad CRC %08x (should be %08x)", crc, e.crc);
      verdict = text;
    }
    // Adds the recorded size, not the bytes read, because total was summed from the recorded ones.
    // After a damaged entry the bar thus goes on from the right place.
    done = SaturatingAdd(done, e.size);
    if (verdict != "OK") ++errors;
    // With -q only the faulty entries get a line; skipped ones were printed above in either case.
    if (!quiet || verdict != "OK") {
      progress.Finish();
      std::printf("    testing: %-40s %s\n", name.c_str(), verdict.c_str());
    }
  }
  progress.Finish();
  if (errors) std::printf("At least one error was detected in %s.\n", archive.c_str());
  if (skipped) {
    std::printf("%s skipped because of unsupported compression or encryption.\n",
                Count(skipped, "entry", "entries").c_str());
  }
  // A skipped entry was not checked, so the archive cannot be reported as free of errors. The
  // closing line below is printed even with -q.
  if (errors || skipped) return kFailed;
  std::printf("No errors detected in compressed data of %s.\n", archive.c_str());
  return kOk;
}

// --- dispatch -----------------------------------------------------------

int RunZip(Args& args) {
  // Maps each word to its function; all share the signature Runner. A new subcommand needs a row
  // here, a line in the usage text below and its word in the QUARN_COMMAND text at the end.
  static const struct {
    const char* name;
    Runner run;
  } subcommands[] = {{"list", RunList},     {"extract", RunExtract}, {"cat", RunCat},
                     {"test", RunTest},     {"create", RunZipCreate}, {"add", RunZipAdd},
                     {"delete", RunZipDelete}, {"copy", RunZipCopy}};
  std::string word;
  if (args.Subcommand(word)) {
    for (const auto& sub : subcommands) {
      // Exact comparison: neither abbreviations nor other letter case are accepted.
      if (word == sub.name) return sub.run(args);
    }
    return UsageError(args, "unknown subcommand '" + word + "'");
  }
  // No subcommand: help when asked for (whatever else is there), else the
  // list of subcommands as the error.
  CLI::App app;
  std::vector<std::string> words;
  bool help = false;
  // Parses only to find out whether help was asked for. Any number of words is allowed, so that
  // extra ones do not turn a request for help into another error.
  ParseWords(app, args.Words(), words, 0, SIZE_MAX, help);
  // Help that was asked for is the command's output and goes to stdout with status kOk; the same
  // text after a missing subcommand is an error message and goes to stderr with kUsage.
  std::FILE* out = help ? stdout : stderr;
  if (!help) std::fprintf(stderr, "quarn zip: missing subcommand\n");
  std::fprintf(out,
               "usage: quarn zip list ARCHIVE [REGEX] [-v] [--json]\n"
               "       quarn zip extract ARCHIVE [-d DIR] [NAME]... [-x NAME...]... [-o | -n] [-j N]\n"
               "       quarn zip cat ARCHIVE NAME\n"
               "       quarn zip test ARCHIVE [-q]\n"
               "       quarn zip create ARCHIVE PATH... [-0..-9] [--leave-out NAME]... [-f]\n"
               "       quarn zip add ARCHIVE PATH... [-0..-9] [--leave-out NAME]...\n"
               "       quarn zip delete ARCHIVE [NAME]... [--folder NAME/]... [--regex PATTERN]...\n"
               "       quarn zip copy SOURCE TARGET [--leave-out NAME]... [-f]\n"
               "\n"
               "'quarn zip SUBCOMMAND --help' tells more about each.\n");
  return help ? kOk : kUsage;
}

}  // namespace

// RunZip is in the unnamed namespace and cannot be named from other files, so it is handed over to
// the command table here.
QUARN_COMMAND(zip, 30, "zip list|extract|cat|test|create|add|delete|copy ARCHIVE ...",
              "list, extract, print, test, create and change ZIP archives", RunZip);
