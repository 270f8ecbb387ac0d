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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "zip_text.h"
#include "zip_write.h"

namespace quarn::cli {

bool UsableArchive(const Args& args, const std::string& path, const struct stat& st, bool toChange) {
  std::string why;
  if (S_ISDIR(st.st_mode))
    why = "is a folder, not an archive";
  else if (toChange && !S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (::access(path.c_str(), toChange ? R_OK | W_OK : R_OK) != 0)
    why = std::strerror(errno);
  if (why.empty()) return true;
  Fail(args, path + ": " + why);
  return false;
}

bool OpenArchive(const Args& args, const std::string& path, ZipFile& zip, ZipFile::OpenMode mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Fail(args, path + ": " + std::strerror(errno));
    return false;
  }
  if (!UsableArchive(args, path, st, mode != ZipFile::ReadOnly)) return false;
  zip = ZipFile::Open(Wide(path).c_str(), mode);
  if (!zip) {
    Fail(args, path + ": not a ZIP archive, or a damaged one (no readable central directory)");
    return false;
  }
  return true;
}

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

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

timespec FileTimeToTimespec(uint64_t fileTime) {
  timespec ts{};
  if (fileTime >= kUnixEpochAsFileTime) {
    const uint64_t ticks = fileTime - kUnixEpochAsFileTime;
    ts.tv_sec = static_cast<time_t>(ticks / 10000000);
    ts.tv_nsec = static_cast<long>(ticks % 10000000 * 100);
  }
  return ts;
}

// "2026-12-31 06:29" in local time, as unzip -l shows it.
std::string FormatTime(uint64_t fileTime) {
  const timespec ts = FileTimeToTimespec(fileTime);
  std::tm tm{};
  if (fileTime == 0 || !localtime_r(&ts.tv_sec, &tm)) return "----------  -----";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// FormatTime with the last answer kept: entries in a row mostly share the
// minute they were made in.
class TimeText {
 public:
  const std::string& Of(uint64_t fileTime) {
    const uint64_t minute = fileTime / (60 * 10000000ull);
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

void AppendRight(std::string& out, uint64_t value, size_t width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const size_t n = static_cast<size_t>(end - digits);
  if (n < width) out.append(width - n, ' ');
  out.append(digits, n);
}

void AppendHex8(std::string& out, uint32_t value) {
  static const char hex[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

std::string IsoTime(uint64_t fileTime) {
  const timespec ts = FileTimeToTimespec(fileTime);
  std::tm tm{};
  if (fileTime == 0 || !gmtime_r(&ts.tv_sec, &tm)) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string Name(KivStringViewT<wchar_t> name) { return KivPlatform::ToNarrow(name); }

// A JSON string from an entry name. Bytes that were not UTF-8 in the archive
// arrive as U+DC80..U+DCFF and are written as such escapes.
std::string JsonString(KivStringViewT<wchar_t> text) {
  std::string out = "\"";
  for (wchar_t c : text) {
    const uint32_t u = static_cast<uint32_t>(c);
    char esc[8];
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u < 0x20 || (u >= 0xD800 && u <= 0xDFFF)) {
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += KivPlatform::ToNarrow(KivStringViewT<wchar_t>(&c, 1));
    }
  }
  return out + "\"";
}

const char* MethodName(uint16_t method) {
  switch (method) {
    case 0: return "Stored";
    case 8: return "Defl";
    default: return "Other";
  }
}

int Ratio(uint64_t compressed, uint64_t size) {
  if (size == 0) return 0;
  const double saved = 100.0 * (1.0 - static_cast<double>(compressed) / static_cast<double>(size));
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
  crc = 0;
  size = 0;
  for (;;) {
    size_t got = 0;
    if (!stream.Read(buffer.data(), buffer.size(), got)) return false;
    if (got == 0) return true;
    crc = static_cast<uint32_t>(crc32(crc, buffer.data(), static_cast<uInt>(got)));
    size += got;
    if (copyTo && std::fwrite(buffer.data(), 1, got, copyTo) != got) return false;
    if (progress) progress->Update(progressBase + size);
  }
}

std::string CrcMismatch(uint32_t computed, uint32_t recorded) {
  char text[64];
  std::snprintf(text, sizeof text, "bad CRC-32 %08x (the archive says %08x)", computed, recorded);
  return text;
}


// --- list ---------------------------------------------------------------

int RunList(Args& args) {
  if (args.HelpWanted()) {
    std::printf(
        "usage: quarn zip list ARCHIVE [REGEX] [-v] [--json]\n"
        "\n"
        "Lists the entries of ARCHIVE: size, compressed size, ratio, date and name,\n"
        "like unzip -l. REGEX (ECMAScript, case-sensitive, whole name) keeps only\n"
        "the names it matches.\n"
        "  -v       also the method, CRC-32 and attributes of each entry\n"
        "  --json   one JSON document for scripts\n");
    return kOk;
  }
  const bool verbose = args.Flag({"-v", "--verbose"});
  const bool json = args.Flag({"--json"});
  std::vector<std::string> pos;
  if (!args.Positionals(pos, 1, 2)) return UsageError(args, args.Error());
  const std::string pattern = pos.size() > 1 ? pos[1] : std::string();
  int status = kOk;
  if (!CheckPattern(args, pattern, status)) return status;
  ZipFile zip;
  if (!OpenArchive(args, pos[0], zip)) return kFailed;
  const std::wstring widePattern = Wide(pattern);
  const wchar_t* filter = pattern.empty() ? nullptr : widePattern.c_str();

  // Output is built by hand and written in large pieces: with archives of a
  // hundred thousand entries, formatting is most of the work.
  std::string out;
  out.reserve(1 << 16);
  auto flush = [&out](bool always) {
    if (always || out.size() >= (1 << 16) - 1024) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  };
  uint64_t totalSize = 0, totalCompressed = 0;
  size_t count = 0;

  if (json) {
    out += "{\"archive\": " + JsonString(Wide(pos[0])) + ", \"entries\": [";
    zip.ForEachEntry(filter, [&](const ZipEntryView& e) {
      char numbers[160];
      std::snprintf(numbers, sizeof numbers,
                    ", \"size\": %" PRIu64 ", \"compressed\": %" PRIu64 ", \"method\": %u, \"crc32\": \"%08x\", ",
                    e.uncompressedSize, e.compressedSize, e.method, e.crc);
      out += count ? ",\n  {\"name\": " : "\n  {\"name\": ";
      out += JsonString(e.name);
      out += numbers;
      out += "\"modified\": \"" + IsoTime(e.modifiedTime) + "\", \"attributes\": " + std::to_string(e.attributes);
      out += (!e.name.empty() && e.name.back() == L'/') ? ", \"folder\": true" : ", \"folder\": false";
      out += ", \"comment\": " + JsonString(e.comment) + "}";
      totalSize += e.uncompressedSize;
      totalCompressed += e.compressedSize;
      ++count;
      flush(false);
    });
    out += count ? "\n]" : "]";
    out += ", \"files\": " + std::to_string(count) + ", \"size\": " + std::to_string(totalSize) +
           ", \"compressed\": " + std::to_string(totalCompressed) + "}\n";
    flush(true);
    return kOk;
  }

  out += "Archive:  " + pos[0] + "\n";
  if (verbose) {
    out += "    Length  Method        Size  Cmpr     Date  Time    CRC-32   Attr   Name\n";
    out += "----------  ------  ----------  ----  ---------- -----  --------  -----  ----\n";
  } else {
    out += "    Length        Size  Cmpr     Date  Time    Name\n";
    out += "----------  ----------  ----  ---------- -----  ----\n";
  }
  TimeText when;
  zip.ForEachEntry(filter, [&](const ZipEntryView& e) {
    AppendRight(out, e.uncompressedSize, 10);
    out += "  ";
    if (verbose) {
      out += MethodName(e.method);
      out.append(6 - std::strlen(MethodName(e.method)), ' ');
      out += "  ";
    }
    AppendRight(out, e.compressedSize, 10);
    out += "  ";
    const int ratio = Ratio(e.compressedSize, e.uncompressedSize);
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
    out += Name(e.name);
    out += '\n';
    totalSize += e.uncompressedSize;
    totalCompressed += e.compressedSize;
    ++count;
    flush(false);
  });
  flush(true);
  const int ratio = Ratio(totalCompressed, totalSize);
  const char* files = count == 1 ? "file" : "files";
  if (verbose) {
    std::printf("----------          ----------  ----                                   -------\n");
    std::printf("%10" PRIu64 "          %10" PRIu64 "  %3d%%                                   %zu %s\n", totalSize,
                totalCompressed, ratio, count, files);
  } else {
    std::printf("----------  ----------  ----                     -------\n");
    std::printf("%10" PRIu64 "  %10" PRIu64 "  %3d%%                     %zu %s\n", totalSize, totalCompressed, ratio,
                count, files);
  }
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
    default: return "failed";
  }
}

// The leave-out rule of the library, for telling which NAME operands
// matched an entry: NAME/ matches the folder and everything below it, any
// other NAME the whole name; case ignored.
bool NameMatches(KivStringViewT<wchar_t> name, KivStringViewT<wchar_t> pattern) {
  if (!pattern.empty() && pattern.back() == L'/') {
    if (pattern.size() > name.size()) return false;
    name = name.substr(0, pattern.size());
  }
  return KivStringT<wchar_t>::CompareViews(name, pattern, KivPlatform::IgnoreCase) == 0;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

int RunExtract(Args& args) {
  if (args.HelpWanted()) {
    std::printf(
        "usage: quarn zip extract ARCHIVE [-d DIR] [NAME]... [-x NAME]... [-o | -n] [-q]\n"
        "\n"
        "Extracts the entries of ARCHIVE into DIR, made if missing, like unzip, and\n"
        "checks each entry's CRC-32. Files get the exact modification time of their\n"
        "entry (the NTFS field, else the extended timestamp, else the DOS time);\n"
        "entries made on Unix get their permission bits (set-user-ID, set-group-ID\n"
        "and sticky dropped); folders get their times once everything inside them\n"
        "is written. Symbolic links made on Unix are made last, and only when their\n"
        "target stays inside DIR. An existing file is left as it is and named as an\n"
        "error, unless -o or -n says otherwise. A bad entry (damaged, encrypted,\n"
        "another method, a name or link that points outside DIR, an existing file)\n"
        "is named with the reason and the others are still extracted; the exit\n"
        "status is then 1.\n"
        "  -d DIR                extract into DIR (default: the current folder)\n"
        "  NAME                  extract only the entry NAME (any case), or the\n"
        "                        folder NAME/ and everything below it; a NAME\n"
        "                        that matches no entry is an error\n"
        "  -x, --leave-out NAME  skip the entry NAME, or the folder NAME/ and\n"
        "                        everything below it; repeatable\n"
        "  -o, --overwrite       replace existing files\n"
        "  -n, --never-overwrite\n"
        "                        never replace existing files: keep them, each\n"
        "                        named in a note\n"
        "  -q                    no summary line and no notes on kept files\n");
    return kOk;
  }
  const bool quiet = args.Flag({"-q", "--quiet"});
  const bool overwrite = args.Flag({"-o", "--overwrite"});
  const bool never = args.Flag({"-n", "--never-overwrite"});
  const std::vector<std::string> leaveOutArgs = args.Options({"--leave-out", "-x"});
  std::string folder = ".";
  args.Option({"-d", "--directory"}, folder);
  if (args.Failed()) return UsageError(args, args.Error());
  if (overwrite && never) return UsageError(args, "-o and -n exclude each other");
  if (folder.empty()) return UsageError(args, "-d needs a folder");
  std::vector<std::string> pos;
  if (!args.Positionals(pos, 1, SIZE_MAX)) return UsageError(args, args.Error());

  ZipFile zip;
  if (!OpenArchive(args, pos[0], zip)) return kFailed;

  // The target folder: made when missing, and it must take files.
  const std::wstring wideFolder = Wide(folder);
  if (!KivUtils::SystemIO::Folder::EnsureExists(wideFolder.c_str())) {
    return Fail(args, folder + ": cannot make the target folder: " + std::strerror(errno));
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Fail(args, folder + ": the target folder is not writable: " + std::strerror(errno));
  }

  // An absolute folder, so that the path of each entry is not resolved
  // against the current folder again and again.
  std::string absolute = folder;
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    absolute = real;
    std::free(real);
  }
  const std::wstring wideTarget = Wide(absolute);

  ZipExtractOptions options;
  for (size_t i = 1; i < pos.size(); ++i) options.names.push_back(KivStringT<wchar_t>(Wide(pos[i])));
  for (const auto& name : leaveOutArgs) options.leaveOut.push_back(KivStringT<wchar_t>(Wide(name)));
  options.existing = overwrite ? ZipExistingFile::Replace : never ? ZipExistingFile::Keep : ZipExistingFile::Refuse;
  options.keepGoing = true;
  options.restoreModes = options.restoreTimes = options.restoreFolderTimes = options.restoreLinks = true;

  // The total is only wanted for a progress display; skip the walk otherwise.
  uint64_t total = 0;
  if (IsTerminal(stderr)) {
    zip.ForEachEntry(nullptr, [&total](const ZipEntryView& e) { total = SaturatingAdd(total, e.uncompressedSize); });
  }
  Progress progress("extracting", total);
  uint64_t done = 0;
  uint32_t crc = 0;
  std::vector<std::string> problems;  // one line per bad entry, in order
  std::vector<std::string> keptNotes;
  size_t failedEntries = 0, badCrc = 0;
  std::vector<bool> matched(options.names.size(), false);
  auto observe = [&](const ZipExtractEvent& ev) {
    for (size_t i = 0; i < options.names.size(); ++i)
      if (!matched[i] && NameMatches(ev.name, options.names[i].view())) matched[i] = true;
    switch (ev.kind) {
      case ZipExtractEvent::Begin:
        crc = 0;
        progress.Label(DisplayName(ev.name));
        break;
      case ZipExtractEvent::Data:
        crc = static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(ev.data), static_cast<uInt>(ev.size)));
        done = SaturatingAdd(done, ev.size);
        progress.Update(done);
        break;
      case ZipExtractEvent::End: {
        const bool isFolder = !ev.name.empty() && ev.name.back() == L'/';
        if (!isFolder && crc != ev.crc) {
          problems.push_back(DisplayName(ev.name) + ": " + CrcMismatch(crc, ev.crc));
          ++badCrc;
        }
        break;
      }
      case ZipExtractEvent::Skipped:
        keptNotes.push_back(DisplayName(ev.name) + ": exists; kept");
        break;
      case ZipExtractEvent::Failed: {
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
  ZipFile::NameList extracted;
  const bool ok = zip.ExtractToDirectory(wideTarget.c_str(), options, &extracted, observe);
  progress.Finish();
  if (!quiet)
    for (const auto& k : keptNotes) Note(args, k);
  for (const auto& p : problems) Note(args, p);
  size_t unmatched = 0;
  for (size_t i = 0; i < options.names.size(); ++i) {
    if (matched[i]) continue;
    Note(args, DisplayName(options.names[i].view()) + ": no such entry");
    ++unmatched;
  }
  if (!ok && failedEntries == 0) return Fail(args, "extraction failed");
  if (failedEntries || badCrc || unmatched) {
    std::string summary;
    if (failedEntries) summary = Count(failedEntries, "entry", "entries") + " not extracted";
    if (badCrc) summary += (summary.empty() ? "" : ", ") + Count(badCrc, "bad entry", "bad entries");
    if (unmatched) summary += (summary.empty() ? "" : ", ") + Count(unmatched, "name", "names") + " not matched";
    return Fail(args, summary + " in " + pos[0] + " (" + Count(extracted.size(), "entry", "entries") + " extracted)");
  }
  if (!quiet) {
    std::printf("extracted %s (%s) into %s%s\n", Count(extracted.size(), "entry", "entries").c_str(),
                HumanSize(done).c_str(), folder.c_str(),
                keptNotes.empty() ? "" : ("; kept " + Count(keptNotes.size(), "existing file", "existing files")).c_str());
  }
  return kOk;
}

// --- cat ----------------------------------------------------------------

int RunCat(Args& args) {
  if (args.HelpWanted()) {
    std::printf(
        "usage: quarn zip cat ARCHIVE NAME\n"
        "\n"
        "Writes the entry NAME (any case) of ARCHIVE to standard output, and checks\n"
        "its CRC-32 at the end.\n");
    return kOk;
  }
  std::vector<std::string> pos;
  if (!args.Positionals(pos, 2, 2)) return UsageError(args, args.Error());
  ZipFile zip;
  if (!OpenArchive(args, pos[0], zip)) return kFailed;
  const std::wstring name = Wide(pos[1]);
  KivUtils::Stream stream = zip.OpenFile(name.c_str());
  if (!stream) return Fail(args, pos[0] + ": no entry '" + pos[1] + "' (quarn zip list shows the names)");
  uint32_t recorded = 0;
  zip.ForEachEntry(nullptr, [&](const ZipEntryView& e) {
    if (KivStringT<wchar_t>(e.name).CompareNoCase(name) == 0) recorded = e.crc;
  });
  uint32_t crc = 0;
  uint64_t size = 0;
  if (!ReadEntry(stream, crc, size, stdout, nullptr, 0)) {
    return Fail(args, pos[1] + ": " + (std::ferror(stdout) ? "cannot write to standard output"
                                                           : "the entry's data is damaged or cannot be read"));
  }
  if (std::fflush(stdout) != 0) return Fail(args, "cannot write to standard output");
  if (crc != recorded) {
    return Fail(args, pos[1] + ": " + CrcMismatch(crc, recorded));
  }
  return kOk;
}

// --- test ---------------------------------------------------------------

int RunTest(Args& args) {
  if (args.HelpWanted()) {
    std::printf(
        "usage: quarn zip test ARCHIVE [-q]\n"
        "\n"
        "Reads every entry of ARCHIVE and checks its size and CRC-32, like unzip -t.\n"
        "  -q   only the summary line\n");
    return kOk;
  }
  const bool quiet = args.Flag({"-q", "--quiet"});
  std::vector<std::string> pos;
  if (!args.Positionals(pos, 1, 1)) return UsageError(args, args.Error());
  ZipFile zip;
  if (!OpenArchive(args, pos[0], zip)) return kFailed;
  const auto entries = zip.GetEntryDetails(nullptr);
  uint64_t total = 0;
  for (const auto& e : entries) total += e.info.uncompressedSize;
  if (!quiet) std::printf("Archive:  %s\n", pos[0].c_str());
  Progress progress("testing", total);
  uint64_t done = 0;
  size_t errors = 0;
  for (const auto& e : entries) {
    const std::string name = Name(e.info.name.c_str());
    progress.Label(name);
    std::string verdict = "OK";
    KivUtils::Stream stream = zip.OpenFile(e.info.name.c_str());
    uint32_t crc = 0;
    uint64_t size = 0;
    if (!stream) {
      verdict = "cannot be opened";
    } else if (!ReadEntry(stream, crc, size, nullptr, &progress, done)) {
      verdict = "damaged data";
    } else if (size != e.info.uncompressedSize) {
      verdict = "bad size " + std::to_string(size) + " (should be " + std::to_string(e.info.uncompressedSize) + ")";
    } else if (crc != e.crc) {
      char text[64];
      std::snprintf(text, sizeof text, "bad CRC %08x (should be %08x)", crc, e.crc);
      verdict = text;
    }
    done += e.info.uncompressedSize;
    if (verdict != "OK") ++errors;
    if (!quiet || verdict != "OK") {
      progress.Finish();
      std::printf("    testing: %-40s %s\n", name.c_str(), verdict.c_str());
    }
  }
  progress.Finish();
  if (errors) {
    std::printf("At least one error was detected in %s.\n", pos[0].c_str());
    return kFailed;
  }
  std::printf("No errors detected in compressed data of %s.\n", pos[0].c_str());
  return kOk;
}

// --- dispatch -----------------------------------------------------------

int RunZip(Args& args) {
  static const struct {
    const char* name;
    Runner run;
  } subcommands[] = {{"list", RunList},     {"extract", RunExtract}, {"cat", RunCat},
                     {"test", RunTest},     {"create", RunZipCreate}, {"add", RunZipAdd},
                     {"delete", RunZipDelete}, {"copy", RunZipCopy}};
  std::string word;
  if (args.Subcommand(word)) {
    for (const auto& sub : subcommands) {
      if (word == sub.name) return sub.run(args);
    }
    return UsageError(args, "unknown subcommand '" + word + "'");
  }
  const bool help = args.HelpWanted();
  std::FILE* out = help ? stdout : stderr;
  if (!help) std::fprintf(stderr, "quarn zip: missing subcommand\n");
  std::fprintf(out,
               "usage: quarn zip list ARCHIVE [REGEX] [-v] [--json]\n"
               "       quarn zip extract ARCHIVE [-d DIR] [NAME]... [-x NAME]... [-o | -n]\n"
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

QUARN_COMMAND(zip, 30, "zip list|extract|cat|test|create|add|delete|copy ARCHIVE ...",
              "list, extract, print, test, create and change ZIP archives", RunZip);
