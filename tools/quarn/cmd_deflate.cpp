// quarn deflate / quarn inflate: the stream codecs over files or standard
// input and output, with the zlib wrapper, the gzip wrapper or none.
#include "cli.h"
#include "output.h"
#include "platform.h"

#include <quarn/codecs.h>

#include <kiv/stream.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// ": No space left on device" after a failed write that left a reason.
std::string WriteReason() { return errno ? std::string(": ") + std::strerror(errno) : std::string(); }

using namespace quarn::cli;

constexpr size_t kPiece = 256 * 1024;

struct Format {
  const char* name;
  int32_t windowBits;
  bool raw;
};
constexpr Format kFormats[] = {
    {"zlib", 15, false},
    {"gzip", 31, false},
    {"raw", 15, true},
    {"auto", 47, false},  // inflate only: zlib or gzip, told apart by the header
};

bool FindFormat(const std::string& name, bool allowAuto, Quarn::DeflateParams& params) {
  for (const Format& f : kFormats) {
    if (name != f.name || (!allowAuto && name == "auto")) continue;
    params.windowBits = f.windowBits;
    params.raw = f.raw;
    return true;
  }
  return false;
}

// Forwards reads to another stream and counts the bytes, so that progress and
// sizes are known for pipes too.
class CountingStream final : public KivUtils::StreamBase {
 public:
  explicit CountingStream(KivUtils::Stream source) : source_(std::move(source)) {}
  uint64_t count = 0;

  HRESULT Read(void* pv, ULONG cb, ULONG* got) override {
    ULONG n = 0;
    const HRESULT hr = source_->Read(pv, cb, &n);
    count += n;
    if (got) *got = n;
    return hr;
  }

 private:
  KivUtils::Stream source_;
};

// The input and output of one run: named files, or standard input and output
// for "-" or when left out. A named output is written through Output: a
// regular file only takes the new content once the run succeeded.
struct Ends {
  Output output;  // outlives the streams
  KivUtils::Stream in, out;
  std::string inName = "standard input";
  std::string outName = "standard output";
  uint64_t inSize = 0;  // for the progress display; 0 when unknown
  CountingStream* counter = nullptr;  // owned by `in`
  uint64_t InCount() const { return counter ? counter->count : 0; }
  // Lets the output go; false, with the reason given, when it could not be
  // written to the end (the named file is then as it was).
  bool Commit(const Args& args) {
    out = KivUtils::Stream();
    std::string error;
    if (output.Commit(error)) return true;
    Fail(args, error);
    return false;
  }
};

// Whether the input file and standard output are one file (the output would
// be appended to what is being read).
bool InputIsStdout(const std::string& in) {
  platform::FileInfo a, b;
  int error = 0;
  return platform::Inspect(in, true, a, error) && a.kind != platform::Kind::Missing &&
         platform::InspectDescriptor(1, b) && b.kind == platform::Kind::File && a.idKnown && b.idKnown && a.id == b.id;
}

int OpenEnds(Args& args, const std::vector<std::string>& names, bool refuseTerminal, bool force, Ends& e) {
  const std::string in = names.size() > 0 ? names[0] : "-";
  const std::string out = names.size() > 1 ? names[1] : "-";
  if (in != "-") {
    if (out != "-" ? platform::SameFile(in, out) : InputIsStdout(in))
      return UsageError(args, in + " and " + (out == "-" ? "standard output" : out) + " are the same file -- unchanged");
  }
  if (out == "-" && refuseTerminal && !force && IsTerminal(stdout))
    return UsageError(args, "compressed data is not written to a terminal (name an output file, redirect, or --force)");

  if (in == "-") {
    e.in = platform::StreamOver(0, false, "standard input");
  } else {
    e.inName = in;
    e.in = KivUtils::FileStream::OpenForRead(Wide(in).c_str());
  }
  if (!e.in) return Fail(args, "cannot open " + e.inName);
  e.inSize = e.in.GetSize();
  e.counter = new CountingStream(e.in);
  e.in = KivUtils::Stream(e.counter, false);

  if (out != "-") e.outName = out;
  std::string error;
  if (!e.output.Open(out, force, error)) return Fail(args, error);
  e.out = platform::StreamOver(::fileno(e.output.File()), false, e.outName);
  if (!e.out) return Fail(args, "cannot create " + e.outName);
  return kOk;
}

// "N in, M out", and the compressed size as a share of the data.
void Summary(const Args& args, uint64_t in, uint64_t out, bool compressing) {
  const uint64_t packed = compressing ? out : in;
  const uint64_t plain = compressing ? in : out;
  const double share = plain ? 100.0 * static_cast<double>(packed) / static_cast<double>(plain) : 0.0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s in, %s out (compressed: %.1f%% of the data)", HumanSize(in).c_str(),
                HumanSize(out).c_str(), share);
  Note(args, buf);
}

// How both commands treat OUT, for their help texts.
#define OUTPUT_RULES                                                                  \
  "\n"                                                                                \
  "An existing OUT is replaced only with --force, and only once the new content is\n"  \
  "complete: a failed or interrupted run leaves it as it was. A symbolic link at\n"    \
  "OUT is replaced, not written through; a pipe or a device is written directly.\n"   \
  "(On Windows the devices are NUL, CON and the like, and \\\\.\\ paths such as\n"    \
  "pipes.) IN and OUT must not be the same file. Exit status: 0 done, 1 the\n"       \
  "operation failed, 2 a wrong command line (also IN and OUT the same file).\n"

const char kDeflateHelp[] =
    "usage: quarn deflate [options] [IN [OUT]]\n"
    "\n"
    "Compresses IN into OUT. IN and OUT default to standard input and output;\n"
    "\"-\" names them too.\n"
    "\n"
    "  --format F, -F F   zlib (default), gzip or raw (deflate without a wrapper)\n"
    "  --level N, -l N    0 (store) to 9 (smallest); -0 ... -9 too; default 6\n"
    "  --force, -f        overwrite an existing OUT; write compressed data to a\n"
    "                     terminal all the same\n"
    "  --verbose, -v      report the sizes on standard error\n"
    OUTPUT_RULES;

int RunDeflate(Args& args) {
  CLI::App app;
  std::string format, levelText;
  bool force = false, verbose = false;
  CLI::Option* const formatOption = AddOption(app, "--format,-F", format);
  CLI::Option* digits[10];
  for (int level = 0; level <= 9; ++level) digits[level] = AddFlag(app, "-" + std::to_string(level));
  CLI::Option* const levelOption = AddOption(app, "--level,-l", levelText);
  AddFlag(app, "--force,-f", force);
  AddFlag(app, "--verbose,-v", verbose);
  std::vector<std::string> names;
  const int parsed = Parse(args, app, names, 0, 2);
  if (parsed == kHelpWanted) {
    std::fputs(kDeflateHelp, stdout);
    return kOk;
  }
  if (parsed != kOk) return parsed;
  Quarn::DeflateParams params;
  if (formatOption->count() && !FindFormat(format, false, params))
    return UsageError(args, "unknown format " + format + " (zlib, gzip or raw)");
  // The level given last counts, whether as -N or as --level N.
  constexpr int kNone = -2, kLevelOption = -1;
  std::vector<std::pair<const CLI::Option*, int>> levels = {{levelOption, kLevelOption}};
  for (int level = 0; level <= 9; ++level) levels.emplace_back(digits[level], level);
  const int given = LastGiven(app, levels, kNone);
  if (given >= 0) params.level = given;
  if (given == kLevelOption) {
    int64_t level = 0;
    if (!ParseInt(levelText, 0, 9, level)) return UsageError(args, "level must be 0 to 9, not " + levelText);
    params.level = static_cast<int32_t>(level);
  }

  CatchInterrupts();
  Ends e;
  if (const int status = OpenEnds(args, names, true, force, e); status != kOk) return status;
  errno = 0;  // so that a failed write's reason is its own

  auto c = Quarn::Compressor::Create(Quarn::Deflate);
  if (!c || !c->Begin(e.out, params)) return Fail(args, "cannot start the compressor");
  std::vector<uint8_t> buf(kPiece);
  Progress progress("deflate " + e.inName, e.inSize);
  uint64_t done = 0;
  for (;;) {
    size_t got = 0;
    const bool read = e.in.Read(buf.data(), buf.size(), got);
    if (Interrupted()) return Fail(args, "interrupted");
    if (!read) return Fail(args, "cannot read " + e.inName);
    if (got == 0) break;
    if (!c->Write(buf.data(), got)) return Fail(args, "cannot write " + e.outName + WriteReason());
    done += got;
    progress.Update(done);
    if (Interrupted()) return Fail(args, "interrupted");
  }
  if (!c->End()) return Fail(args, "cannot write " + e.outName + WriteReason());
  if (Interrupted()) return Fail(args, "interrupted");
  if (!e.Commit(args)) return kFailed;
  progress.Finish();
  uint64_t written = 0, consumed = 0;
  c->GetStatistics(written, consumed);
  if (verbose) Summary(args, consumed, written, true);
  return kOk;
}

const char kInflateHelp[] =
    "usage: quarn inflate [options] [IN [OUT]]\n"
    "\n"
    "Decompresses IN into OUT. IN and OUT default to standard input and output;\n"
    "\"-\" names them too. Data after the end of the compressed stream is ignored\n"
    "(of a gzip file with several members, the first is read).\n"
    "\n"
    "  --format F, -F F   auto (zlib or gzip, the default), zlib, gzip or raw\n"
    "  --force, -f        overwrite an existing OUT\n"
    "  --verbose, -v      report the sizes on standard error\n"
    OUTPUT_RULES;

int RunInflate(Args& args) {
  CLI::App app;
  std::string format;
  bool force = false, verbose = false;
  CLI::Option* const formatOption = AddOption(app, "--format,-F", format);
  AddFlag(app, "--force,-f", force);
  AddFlag(app, "--verbose,-v", verbose);
  std::vector<std::string> names;
  const int parsed = Parse(args, app, names, 0, 2);
  if (parsed == kHelpWanted) {
    std::fputs(kInflateHelp, stdout);
    return kOk;
  }
  if (parsed != kOk) return parsed;
  Quarn::DeflateParams params;
  params.windowBits = 47;
  if (formatOption->count() && !FindFormat(format, true, params))
    return UsageError(args, "unknown format " + format + " (auto, zlib, gzip or raw)");

  CatchInterrupts();
  Ends e;
  if (const int status = OpenEnds(args, names, false, force, e); status != kOk) return status;
  errno = 0;  // so that a failed write's reason is its own

  auto d = Quarn::Decompressor::Create(Quarn::Deflate);
  if (!d || !d->Begin(e.in, params)) return Fail(args, "cannot start the decompressor");
  std::vector<uint8_t> buf(kPiece);
  Progress progress("inflate " + e.inName, e.inSize);
  for (;;) {
    size_t got = 0;
    const bool ok = d->Read(buf.data(), buf.size(), got);
    if (Interrupted()) return Fail(args, "interrupted");
    if (got && !e.out.Write(buf.data(), got)) return Fail(args, "cannot write " + e.outName + WriteReason());
    if (!ok) return Fail(args, e.inName + ": the compressed data is corrupt, truncated or unreadable");
    if (got < buf.size()) break;
    progress.Update(e.InCount());
    if (Interrupted()) return Fail(args, "interrupted");
  }
  d->End();
  if (Interrupted()) return Fail(args, "interrupted");
  if (!e.Commit(args)) return kFailed;
  progress.Finish();
  if (verbose) Summary(args, e.InCount(), d->GetTotalRead(), false);
  return kOk;
}

}  // namespace

QUARN_COMMAND(deflate, 10, "deflate [--format zlib|gzip|raw] [--level N] [-f] [IN [OUT]]",
              "compress a file or standard input (zlib, gzip or raw deflate)", RunDeflate);
QUARN_COMMAND(inflate, 11, "inflate [--format auto|zlib|gzip|raw] [-f] [IN [OUT]]",
              "decompress what deflate (or zlib, gzip) made", RunInflate);
