// quarn deflate / quarn inflate: the stream codecs over files or standard
// input and output, with the zlib wrapper, the gzip wrapper or none.
#include "cli.h"

#include <quarn/codecs.h>

#include <kiv/stream.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace {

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
// for "-" or when left out.
struct Ends {
  KivUtils::Stream in, out;
  std::string inName = "standard input";
  std::string outName = "standard output";
  std::string outPath;  // created by us; removed again when the run fails
  uint64_t inSize = 0;  // for the progress display; 0 when unknown
  CountingStream* counter = nullptr;  // owned by `in`
  uint64_t InCount() const { return counter ? counter->count : 0; }
};

int OpenEnds(Args& args, const std::vector<std::string>& names, bool refuseTerminal, bool force, Ends& e) {
  const std::string in = names.size() > 0 ? names[0] : "-";
  const std::string out = names.size() > 1 ? names[1] : "-";
  if (in != "-" && out != "-") {
    std::error_code ec;
    if (std::filesystem::equivalent(in, out, ec))
      return UsageError(args, "input and output are the same file: " + in);
  }
  if (out == "-" && refuseTerminal && !force && IsTerminal(stdout))
    return UsageError(args, "compressed data is not written to a terminal (name an output file, redirect, or --force)");

  if (in == "-") {
    e.in = KivUtils::FileStream::CreateEx(0, false, L"standard input");
  } else {
    e.inName = in;
    e.in = KivUtils::FileStream::OpenForRead(Wide(in).c_str());
  }
  if (!e.in) return Fail(args, "cannot open " + e.inName);
  e.inSize = e.in.GetSize();
  e.counter = new CountingStream(e.in);
  e.in = KivUtils::Stream(e.counter, false);

  if (out == "-") {
    e.out = KivUtils::FileStream::CreateEx(1, false, L"standard output");
  } else {
    e.outName = out;
    e.out = KivUtils::FileStream::Create(Wide(out).c_str());
    if (e.out) e.outPath = out;
  }
  if (!e.out) return Fail(args, "cannot create " + e.outName);
  return kOk;
}

// A failed run leaves no half-written output file behind.
int FailRun(const Args& args, Ends& e, const std::string& message) {
  e.out.Release();
  if (!e.outPath.empty()) std::remove(e.outPath.c_str());
  return Fail(args, message);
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

const char kDeflateHelp[] =
    "usage: quarn deflate [options] [IN [OUT]]\n"
    "\n"
    "Compresses IN into OUT. IN and OUT default to standard input and output;\n"
    "\"-\" names them too.\n"
    "\n"
    "  --format F, -F F   zlib (default), gzip or raw (deflate without a wrapper)\n"
    "  --level N, -l N    0 (store) to 9 (smallest); -0 ... -9 too; default 6\n"
    "  --force, -f        write compressed data to a terminal all the same\n"
    "  --verbose, -v      report the sizes on standard error\n";

int RunDeflate(Args& args) {
  if (args.HelpWanted()) {
    std::fputs(kDeflateHelp, stdout);
    return kOk;
  }
  Quarn::DeflateParams params;
  std::string value;
  if (args.Option({"--format", "-F"}, value) && !FindFormat(value, false, params))
    return UsageError(args, "unknown format " + value + " (zlib, gzip or raw)");
  for (int level = 0; level <= 9; ++level) {
    const char flag[] = {'-', static_cast<char>('0' + level), '\0'};
    if (args.Flag({std::string_view(flag)})) params.level = level;
  }
  if (args.Option({"--level", "-l"}, value)) {
    int64_t level = 0;
    if (!ParseInt(value, 0, 9, level)) return UsageError(args, "level must be 0 to 9, not " + value);
    params.level = static_cast<int32_t>(level);
  }
  const bool force = args.Flag({"--force", "-f"});
  const bool verbose = args.Flag({"--verbose", "-v"});
  std::vector<std::string> names;
  if (!args.Positionals(names, 0, 2) || args.Failed()) return UsageError(args, args.Error());

  Ends e;
  if (const int status = OpenEnds(args, names, true, force, e); status != kOk) return status;

  auto c = Quarn::Compressor::Create(Quarn::Deflate);
  if (!c || !c->Begin(e.out, params)) return FailRun(args, e, "cannot start the compressor");
  std::vector<uint8_t> buf(kPiece);
  Progress progress("deflate " + e.inName, e.inSize);
  uint64_t done = 0;
  for (;;) {
    size_t got = 0;
    if (!e.in.Read(buf.data(), buf.size(), got)) return FailRun(args, e, "cannot read " + e.inName);
    if (got == 0) break;
    if (!c->Write(buf.data(), got)) return FailRun(args, e, "cannot write " + e.outName);
    done += got;
    progress.Update(done);
  }
  if (!c->End()) return FailRun(args, e, "cannot write " + e.outName);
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
    "  --verbose, -v      report the sizes on standard error\n";

int RunInflate(Args& args) {
  if (args.HelpWanted()) {
    std::fputs(kInflateHelp, stdout);
    return kOk;
  }
  Quarn::DeflateParams params;
  params.windowBits = 47;
  std::string value;
  if (args.Option({"--format", "-F"}, value) && !FindFormat(value, true, params))
    return UsageError(args, "unknown format " + value + " (auto, zlib, gzip or raw)");
  const bool verbose = args.Flag({"--verbose", "-v"});
  std::vector<std::string> names;
  if (!args.Positionals(names, 0, 2) || args.Failed()) return UsageError(args, args.Error());

  Ends e;
  if (const int status = OpenEnds(args, names, false, false, e); status != kOk) return status;

  auto d = Quarn::Decompressor::Create(Quarn::Deflate);
  if (!d || !d->Begin(e.in, params)) return FailRun(args, e, "cannot start the decompressor");
  std::vector<uint8_t> buf(kPiece);
  Progress progress("inflate " + e.inName, e.inSize);
  for (;;) {
    size_t got = 0;
    const bool ok = d->Read(buf.data(), buf.size(), got);
    if (got && !e.out.Write(buf.data(), got)) return FailRun(args, e, "cannot write " + e.outName);
    if (!ok) return FailRun(args, e, e.inName + ": the compressed data is corrupt, truncated or unreadable");
    if (got < buf.size()) break;
    progress.Update(e.InCount());
  }
  progress.Finish();
  d->End();
  if (verbose) Summary(args, e.InCount(), d->GetTotalRead(), false);
  return kOk;
}

}  // namespace

QUARN_COMMAND(deflate, 10, "deflate [--format zlib|gzip|raw] [--level N] [IN [OUT]]",
              "compress a file or standard input (zlib, gzip or raw deflate)", RunDeflate);
QUARN_COMMAND(inflate, 11, "inflate [--format auto|zlib|gzip|raw] [IN [OUT]]",
              "decompress what deflate (or zlib, gzip) made", RunInflate);
