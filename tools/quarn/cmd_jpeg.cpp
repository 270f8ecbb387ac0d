// quarn jpeg: JPEG compression of PGM / PPM / PAM images, decompression back
// to them, and a file's header information, through HBZCompressJPEG,
// HBZDecompressJPEG and HBZGetInfoJPEG. Pixels stream row by row between
// the files and the library; no image is held whole. Every output is an
// Output: written beside its place and renamed into it once the command has
// succeeded, or written directly when it is not a regular file.
#include "cli.h"
#include "output.h"
#include "pnm.h"

#include <quarn/jpeg.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace {

using namespace quarn::cli;

// Applies to the block without its "Exif\0\0" header, which Encode strips before comparing.
constexpr int32_t kMaxExif = 65024;
// Comes to 16450560 bytes, which fits the int32_t that iccLength takes.
constexpr int64_t kMaxIcc = 255LL * 64512;

const char kJpegUsage[] =
    "jpeg encode IN OUT.jpg [--quality N] [--progressive] [--optimize] [--full-chroma]\n"
    "                   [--smoothing N] [--dpi N|NxM] [--icc FILE] [--exif FILE] [-f]\n"
    "       quarn jpeg decode IN.jpg OUT [--scale 2|4|8] [--icc-out FILE] [--exif-out FILE] [-f]\n"
    "       quarn jpeg info IN.jpg [--json]";

void PrintHelp() {
  std::printf(
      "usage: quarn %s\n"
      "\n"
      "encode  compresses a binary PGM (gray), PPM (RGB) or PAM image (depth 1 to 4; depth 4\n"
      "        is CMYK, stored as it is) with 8-bit samples into a JPEG file.\n"
      "          --quality N     1 to 100 (default 90)\n"
      "          --progressive   progressive JPEG\n"
      "          --optimize      optimised Huffman tables\n"
      "          --full-chroma   no chroma subsampling (4:4:4)\n"
      "          --smoothing N   input smoothing, 0 (default) to 100\n"
      "          --dpi N|NxM     resolution in dots per inch (default 300)\n"
      "          --icc FILE      embed this ICC profile\n"
      "          --exif FILE     embed this EXIF block (a TIFF structure, with or without\n"
      "                          the \"Exif\\0\\0\" header; at most 65024 bytes)\n"
      "          -f, --force     replace an existing OUT\n"
      "decode  decompresses a JPEG file into PGM (1 component), PPM (3) or PAM (other\n"
      "        counts; 4 components are CMYK). Damaged or incomplete data is decoded as\n"
      "        far as it goes and written, and the command succeeds; the decoder's\n"
      "        warnings go to standard error (the first, the last, and how many there\n"
      "        were when more).\n"
      "          --scale D       decode at 1/D size, D = 2, 4 or 8\n"
      "          --icc-out FILE  write the embedded ICC profile to FILE\n"
      "          --exif-out FILE write the embedded EXIF block (TIFF structure) to FILE\n"
      "          -f, --force     replace an existing OUT, --icc-out or --exif-out file\n"
      "info    shows size, components, colour space, resolution and whether an ICC\n"
      "        profile and an EXIF block are embedded.\n"
      "          --json          as a JSON object\n"
      "\n"
      "Any file named here may be - for standard input or output. An existing output\n"
      "file is replaced only with -f, and only once the command has succeeded; a\n"
      "command that fails leaves it as it was. An output may not be one of the inputs.\n",
      kJpegUsage);
}

// Reads a profile or EXIF block into memory, because its length has to be in the parameters before
// compression starts. An empty file succeeds with an empty vector, and refusing it is left to the
// caller. After a read error out may hold part of the data.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  File f = OpenInput(path);
  if (!f) {
    error = InputName(path) + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  if (std::ferror(f.get())) {
    error = InputName(path) + ": read error";
    return false;
  }
  return true;
}

// ---- Callback contexts -------------------------------------------------------

struct Block {
  // Not owned: the vector has to live, unchanged, until the compression returns.
  const std::vector<uint8_t>* bytes = nullptr;
  size_t taken = 0;
};

// Hands out the block in pieces and remembers the position in taken. A block of 10 bytes asked for
// 4 at a time gives 4, 4, 2 and then 0. The count must not be negative, since it is converted to
// size_t before the comparison.
int32_t FillFromBlock(void* context, uint8_t* buffer, int32_t count) {
  auto* b = static_cast<Block*>(context);
  const size_t n = std::min(static_cast<size_t>(count), b->bytes->size() - b->taken);
  std::memcpy(buffer, b->bytes->data() + b->taken, n);
  b->taken += n;
  return static_cast<int32_t>(n);
}

// The reader of the JPEG functions is a ByteSource (GiveBytes). Each call
// reads its input once, from where it stands when opened (a pipe too), so
// the rewind at the start has nothing to do.
int32_t AtStart(void*, int64_t, int32_t) {
  return 1;
}

// A marker sink that writes to an opened output, or only counts without one.
struct MarkerFile {
  FILE* file = nullptr;
  // Counted for both uses: Decode takes 0 to mean that the file holds no such marker, and Info
  // prints the number as the EXIF size.
  uint64_t bytes = 0;
  bool failed = false;
};

int32_t WriteToSink(void* context, const uint8_t* bytes, int32_t count) {
  auto* s = static_cast<MarkerFile*>(context);
  s->bytes += static_cast<uint64_t>(count);
  if (!s->file) return count;  // only counting
  if (std::fwrite(bytes, 1, static_cast<size_t>(count), s->file) != static_cast<size_t>(count)) {
    // Lets Decode name the marker file in its message; the 0 returned next only tells the library
    // that the bytes were not taken.
    s->failed = true;
    return 0;
  }
  return count;
}

// The one context the JPEG decompression callbacks share: the reader first
// (GiveBytes and AtStart take the context as one), then the rows.
struct DecodeContext {
  // Must stay the first member. GiveBytes and AtStart receive a pointer to the whole context, and
  // it can be used as a ByteSource only because a struct like this one and its first member share
  // an address.
  ByteSource reader;
  RowWriter rows;
};

// Unlike the reader callbacks, this one has to step from the shared context to its rows member,
// since WriteRow expects a RowWriter.
int32_t PutRow(void* context, const uint8_t* row, uint32_t rowsSoFar) {
  return WriteRow(&static_cast<DecodeContext*>(context)->rows, row, rowsSoFar);
}

// ---- Subcommands ---------------------------------------------------------------

struct EncodeOptions {
  int64_t quality = 90;
  int64_t smoothing = 0;
  bool progressive = false, optimize = false, fullChroma = false;
  // RunJpeg overwrites these only when --dpi is given, so without it the file is marked 300 dpi in
  // both directions.
  uint32_t xRes = QUARN_JPEG_DPK_300_DPI, yRes = QUARN_JPEG_DPK_300_DPI;
  // Paths of the files to embed; empty means that nothing is embedded.
  std::string icc, exif;
};

// Reads and checks the ICC and EXIF blocks first, then the image header, and opens the output
// last, so a bad input is reported before OUT is touched. The pixels then go through FeedRow and
// TakeBytes while the library runs.
int Encode(const Args& args, const std::string& inPath, const std::string& outPath,
           const EncodeOptions& o, bool force) {
  std::string error;
  std::vector<uint8_t> icc, exif;
  if (!o.icc.empty()) {
    if (!ReadWholeFile(o.icc, icc, error)) return Fail(args, error);
    // An empty file has to be an error here, because further down an empty vector means that no
    // profile was asked for. The upper limit keeps the later conversion to int32_t from losing
    // bits.
    if (icc.empty() || static_cast<int64_t>(icc.size()) > kMaxIcc)
      return Fail(args, InputName(o.icc) + ": an ICC profile must hold 1 to " +
                            std::to_string(kMaxIcc) + " bytes");
  }
  if (!o.exif.empty()) {
    if (!ReadWholeFile(o.exif, exif, error)) return Fail(args, error);
    // The size is tested first so that memcmp does not read past a shorter block. The limits below
    // apply to what remains: a file of 65030 bytes with the header comes to 65024 and passes,
    // while one holding the header alone becomes empty and is refused.
    if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0)
      exif.erase(exif.begin(), exif.begin() + 6);
    if (exif.empty() || exif.size() > static_cast<size_t>(kMaxExif))
      return Fail(args, InputName(o.exif) + ": an EXIF block must hold 1 to " +
                            std::to_string(kMaxExif) + " bytes");
  }

  const std::string inName = InputName(inPath);
  File in = OpenInput(inPath);
  if (!in) return Fail(args, inName + ": " + std::strerror(errno));
  PnmHeader h;
  if (!ReadPnmHeader(in.get(), h, error)) return Fail(args, inName + ": " + error);

  Output out;
  if (!out.Open(outPath, force, error)) return Fail(args, error);

  // Starts out all zero, so without a profile or EXIF block the matching length, context and
  // callback stay 0 or null.
  JpegCompressParams p{};
  p.width = h.width;
  p.height = h.height;
  // Depths 1 to 4 become 8, 16, 24 or 32 bits.
  p.bitsPerPixel = 8 * h.depth;
  p.xResolution = o.xRes;
  p.yResolution = o.yRes;
  p.progressive = o.progressive;
  p.quality = static_cast<int32_t>(o.quality);
  p.fullChroma = o.fullChroma ? 1 : 0;
  p.smoothing = static_cast<int32_t>(o.smoothing);
  p.optimize = o.optimize ? 1 : 0;
  // Each block has its own read position, so the library's requests for one do not move the other.
  // They point into the vectors above and have to outlive the HBZCompressJPEG call.
  Block iccBlock{&icc}, exifBlock{&exif};
  if (!icc.empty()) {
    p.iccLength = static_cast<int32_t>(icc.size());
    p.iccContext = &iccBlock;
    p.iccCallback = FillFromBlock;
  }
  if (!exif.empty()) {
    p.exifLength = static_cast<int32_t>(exif.size());
    p.exifContext = &exifBlock;
    p.exifCallback = FillFromBlock;
  }

  // One context for both directions: FeedRow reads rows from in, and TakeBytes writes the
  // compressed bytes to out.
  RowFeed ctx;
  ctx.in = in.get();
  ctx.out = out.File();
  // A row of 1000 CMYK pixels, depth 4, is 4000 bytes. Converting before multiplying keeps the
  // product in size_t.
  ctx.rowSize = static_cast<size_t>(h.width) * static_cast<size_t>(h.depth);
  if (HBZCompressJPEG(FeedRow, TakeBytes, &p, &ctx) != 1) {
    // The output is abandoned with the Output: nothing at OUT changes.
    if (ctx.inputShort) return Fail(args, inName + ": the image data ends early");
    if (ctx.outputFailed) return Fail(args, OutputName(outPath) + ": write error");
    return Fail(args, "compression failed");
  }
  // Until this succeeds the output is not in place, so a failure here has to fail the command too.
  if (!out.Commit(error)) return Fail(args, error);
  return kOk;
}

// The decoder's warnings, as a standalone decoder shows them: the first,
// the last when it says something else, and how many when not all are shown.
void ShowWarnings(const Args& args, const std::string& inName, const JpegDecodeReport& report) {
  if (report.warningCount == 0) return;
  Note(args, inName + ": warning: " + report.firstWarning);
  // Counts the lines printed. One warning gives one line. Two with the same text give one line and
  // "2 warnings in all". Two that differ give both lines and no total. Five whose first and last
  // differ give both lines and "5 warnings in all".
  uint32_t shown = 1;
  if (report.warningCount > 1 && std::strcmp(report.firstWarning, report.lastWarning) != 0) {
    Note(args, inName + ": warning: " + report.lastWarning);
    ++shown;
  }
  if (report.warningCount > shown)
    Note(args, inName + ": " + std::to_string(report.warningCount) + " warnings in all");
}

// Runs one decoding that feeds up to three outputs: PutRow writes the image, and WriteToSink
// writes the ICC and EXIF blocks as the library comes upon them. None of them is committed before
// the decoding has succeeded.
int Decode(const Args& args, const std::string& inPath, const std::string& outPath, int scale,
           const std::string& iccOut, const std::string& exifOut, bool force) {
  const std::string inName = InputName(inPath);
  File in = OpenInput(inPath);
  if (!in) return Fail(args, inName + ": " + std::strerror(errno));

  // Every output is opened before decoding, so that one refused costs no
  // work; the marker files are kept only when the file holds their marker.
  std::string error;
  Output out, iccFile, exifFile;
  if (!out.Open(outPath, force, error)) return Fail(args, error);
  if (!iccOut.empty() && !iccFile.Open(iccOut, force, error)) return Fail(args, error);
  if (!exifOut.empty() && !exifFile.Open(exifOut, force, error)) return Fail(args, error);

  MarkerFile iccSink{iccFile.File()}, exifSink{exifFile.File()};
  // Works in both directions: the scale, the two flags and the callbacks go in, and the size and
  // bits per pixel come back.
  JpegImageInfo info{};
  info.scaleDenom = scale;
  // Going in, this flag is a request, set only when --icc-out named a file; hasExif below works
  // the same way. In Info the same fields are read as answers.
  info.hasIcc = iccOut.empty() ? 0 : 1;
  info.iccContext = &iccSink;
  info.iccCallback = WriteToSink;
  info.hasExif = exifOut.empty() ? 0 : 1;
  info.exifContext = &exifSink;
  info.exifCallback = WriteToSink;

  DecodeContext ctx;
  ctx.reader.in = in.get();
  ctx.rows.out = out.File();
  // Addresses, because the size is still 0 at this point. The library fills in info during the
  // call below, and WriteRow looks at the values once rows arrive.
  ctx.rows.width = &info.width;
  ctx.rows.height = &info.height;
  ctx.rows.bitsPerPixel = &info.bitsPerPixel;
  JpegDecodeReport report;
  const bool ok =
      HBZDecompressJPEGWithReport(GiveBytes, PutRow, AtStart, &info, &ctx, &report) == 1;
  // Shown before the result is tested, so a decoding that fails still prints its warnings, ahead
  // of the error message.
  ShowWarnings(args, inName, report);
  // A callback that fails also stops the decoder, so the files' own failures are looked for first.
  // Only when none of them is set is the decoder's message given as the reason.
  if (!ok) {
    // The outputs are abandoned with their Outputs: nothing named changes.
    if (iccSink.failed) return Fail(args, OutputName(iccOut) + ": write error");
    if (exifSink.failed) return Fail(args, OutputName(exifOut) + ": write error");
    if (ctx.rows.outputFailed) return Fail(args, OutputName(outPath) + ": write error");
    if (ctx.reader.failed) return Fail(args, inName + ": read error");
    // An empty error text adds nothing; otherwise it is appended in brackets after the message.
    const std::string why = report.error[0] ? std::string(" (") + report.error + ")" : "";
    // No header means that the decoding failed before its first row, which is reported as an
    // unreadable file. After that point it counts as a failed decompression.
    if (!ctx.rows.headerWritten) return Fail(args, inName + ": not a readable JPEG file" + why);
    return Fail(args, inName + ": decompression failed" + why);
  }
  // WriteRow writes the header, so a decoding without rows would otherwise commit an output with
  // no header.
  if (!ctx.rows.headerWritten) return Fail(args, inName + ": the image has no rows");
  if (!out.Commit(error)) return Fail(args, error);
  struct Marker {
    const std::string& path;
    // A reference, so that Commit acts on the Output opened above and not on a copy. It can be
    // called through the const loop variable because const does not reach through a reference
    // member.
    Output& file;
    const MarkerFile& sink;
    const char* what;
  };
  for (const Marker& m : {Marker{iccOut, iccFile, iccSink, "ICC profile"},
                          Marker{exifOut, exifFile, exifSink, "EXIF block"}}) {
    if (m.path.empty()) continue;
    // A missing marker is not an error: a note is printed, the command still succeeds, and since
    // this Output is not committed, a file already at that path stays as it was.
    if (m.sink.bytes == 0) {
      Note(args, inName + " holds no " + m.what + "; " + OutputName(m.path) + " not written");
      continue;
    }
    if (!m.file.Commit(error)) return Fail(args, error);
  }
  return kOk;
}

const char* ColorSpaceName(int32_t code) {
  // Indexed by the colour space code, so the order matters: 1 is grayscale and 3 is YCbCr. The
  // range test below has to grow with the table; any code outside 0 to 7 is named "invalid".
  static const char* const names[] = {"unknown", "grayscale", "RGB",           "YCbCr",
                                      "CMYK",    "YCCK",      "big-gamut RGB", "big-gamut YCC"};
  return code >= 0 && code <= 7 ? names[code] : "invalid";
}

// Gets everything from HBZGetInfoJPEG, which takes no row callback, so no pixels are delivered and
// no output is opened.
int Info(const Args& args, const std::string& inPath, bool json) {
  File in = OpenInput(inPath);
  if (!in) return Fail(args, InputName(inPath) + ": " + std::strerror(errno));
  // With no rows to write, the context is a plain ByteSource, which is what GiveBytes and AtStart
  // expect.
  ByteSource reader{in.get()};
  MarkerFile exif;  // counts the EXIF bytes
  JpegImageInfo info{};
  info.exifContext = &exif;
  info.exifCallback = WriteToSink;
  // A width of 0 is treated as a failure even when the call reports success.
  if (HBZGetInfoJPEG(GiveBytes, AtStart, &info, &reader) != 1 || info.width == 0)
    return Fail(
        args, InputName(inPath) + (reader.failed ? ": read error" : ": not a readable JPEG file"));

  const int components = info.bitsPerPixel / 8;
  std::string ids, jsonIds;
  // Builds two lists from the same ids. For 1, 2, 3 the text is "1 2 3" and the JSON "1, 2, 3".
  // Ids that are letters get the character added in the text only: 82, 71, 66 become "82='R'
  // 71='G' 66='B'".
  for (int i = 0; i < info.componentCount; ++i) {
    const int id = info.componentIds[i];
    if (i > 0) {
      ids += ' ';
      jsonIds += ", ";
    }
    ids += std::to_string(id);
    // The limit comes first so that isalpha, which accepts only unsigned char values and EOF, is
    // not given a larger number.
    if (id < 128 && std::isalpha(id)) {
      ids += "='";
      ids += static_cast<char>(id);
      ids += '\'';
    }
    jsonIds += std::to_string(id);
  }
  // The component total comes from the bits per pixel, while componentCount tells how many ids are
  // listed. When there are more components than ids, the text ends in dots; the JSON list simply
  // stops.
  if (components > info.componentCount) ids += " ...";
  if (json) {
    // The id list is already joined and goes between the brackets as it is. The EXIF count is cast
    // because uint64_t need not be the type that %llu expects.
    std::printf(
        "{\"file\": %s, \"width\": %u, \"height\": %u, \"components\": %d, \"componentIds\": [%s], "
        "\"colorSpace\": %s, \"colorSpaceCode\": %d, \"xResolution\": %u, \"yResolution\": %u, "
        "\"xDpi\": %s, \"yDpi\": %s, \"icc\": %s, \"exif\": %s, \"exifBytes\": %llu}\n",
        JsonString(inPath).c_str(), info.width, info.height, components, jsonIds.c_str(),
        JsonString(ColorSpaceName(info.colorSpace)).c_str(), info.colorSpace, info.xResolution,
        info.yResolution, Dpi(info.xResolution).c_str(), Dpi(info.yResolution).c_str(),
        info.hasIcc ? "true" : "false", info.hasExif ? "true" : "false",
        static_cast<unsigned long long>(exif.bytes));
  } else {
    std::printf("file          %s\n", inPath.c_str());
    std::printf("size          %u x %u\n", info.width, info.height);
    std::printf("components    %d (ids %s)\n", components, ids.c_str());
    std::printf("colour space  %s\n", ColorSpaceName(info.colorSpace));
    std::printf("resolution    %s x %s dpi\n", Dpi(info.xResolution).c_str(),
                Dpi(info.yResolution).c_str());
    std::printf("ICC profile   %s\n", info.hasIcc ? "yes" : "no");
    if (info.hasExif)
      std::printf("EXIF          yes, %llu bytes\n", static_cast<unsigned long long>(exif.bytes));
    else
      std::printf("EXIF          no\n");
  }
  return kOk;
}

int RunJpeg(Args& args) {
  // Every option of the three subcommands is taken; which ones the
  // subcommand allows is checked once it is known.
  CLI::App app;
  // Empty means not given, for numbers and paths alike. Numbers are parsed only in the branch of
  // the subcommand that takes them.
  std::string quality, smoothing, dpi, icc, exif, scale, iccOut, exifOut;
  bool progressive = false, optimize = false, fullChroma = false, json = false, force = false;
  // The names must be spelled as in the allowed lists below, because CheckSubcommand gets both.
  const std::pair<const char*, CLI::Option*> options[] = {
      {"--quality", AddOption(app, "--quality", quality)},
      {"--smoothing", AddOption(app, "--smoothing", smoothing)},
      {"--dpi", AddOption(app, "--dpi", dpi)},
      {"--icc", AddOption(app, "--icc", icc)},
      {"--exif", AddOption(app, "--exif", exif)},
      {"--scale", AddOption(app, "--scale", scale)},
      {"--icc-out", AddOption(app, "--icc-out", iccOut)},
      {"--exif-out", AddOption(app, "--exif-out", exifOut)},
      {"--progressive", AddFlag(app, "--progressive", progressive)},
      {"--optimize", AddFlag(app, "--optimize", optimize)},
      {"--full-chroma", AddFlag(app, "--full-chroma", fullChroma)},
      {"--json", AddFlag(app, "--json", json)},
      {"-f", AddFlag(app, "-f,--force", force)},
  };
  std::vector<std::string> pos;
  const int parsed = Parse(args, app, pos, 1, 3);
  if (parsed == kHelpWanted) {
    PrintHelp();
    return kOk;
  }
  if (parsed != kOk) return parsed;
  const std::vector<std::string> given = GivenOptions(options);

  const std::string& sub = pos[0];
  std::vector<std::string> allowed;
  size_t operands = 0;
  if (sub == "encode") {
    allowed = {"--quality",     "--smoothing", "--dpi",         "--icc", "--exif",
               "--progressive", "--optimize",  "--full-chroma", "-f"};
    operands = 2;
  } else if (sub == "decode") {
    allowed = {"--scale", "--icc-out", "--exif-out", "-f"};
    operands = 2;
  } else if (sub == "info") {
    allowed = {"--json"};
    operands = 1;
  } else {
    return UsageError(args, "unknown subcommand '" + sub + "' (encode, decode or info)");
  }
  // Past this point encode and decode have pos[1] and pos[2], and info has only pos[1].
  if (const int status = CheckSubcommand(args, sub, given, allowed, operands, pos.size() - 1))
    return status;
  // Messages from here on name the subcommand: "quarn jpeg decode: ...".
  const Args named(args.Command() + " " + sub, {});

  if (sub == "encode") {
    // Starts with the defaults; an option that was not given leaves its field alone.
    EncodeOptions o;
    if (!quality.empty() && !ParseInt(quality, 1, 100, o.quality))
      return UsageError(args, "--quality takes a number from 1 to 100");
    if (!smoothing.empty() && !ParseInt(smoothing, 0, 100, o.smoothing))
      return UsageError(args, "--smoothing takes a number from 0 to 100");
    if (!dpi.empty() && !ParseDpi(dpi, o.xRes, o.yRes))
      return UsageError(args, "--dpi takes N or NxM dots per inch, each 1 to 65535");
    o.progressive = progressive;
    o.optimize = optimize;
    o.fullChroma = fullChroma;
    o.icc = icc;
    o.exif = exif;
    // The ICC and EXIF files are inputs as well, so OUT may not name one of them either. Each
    // subcommand makes this check itself because its set of files differs.
    if (const int status = CheckOperands(args, {pos[1], icc, exif}, {pos[2]})) return status;
    return Encode(named, pos[1], pos[2], o, force);
  }
  if (sub == "decode") {
    // 1 means full size and is what an absent --scale gives. ParseInt only limits the range to 1
    // to 8, so 3, 5, 6 and 7 have to be turned away by the comparisons.
    int64_t d = 1;
    if (!scale.empty() && (!ParseInt(scale, 1, 8, d) || (d != 1 && d != 2 && d != 4 && d != 8)))
      return UsageError(args, "--scale takes 2, 4 or 8");
    // The marker files are outputs too and, like OUT, may not name the input.
    if (const int status = CheckOperands(args, {pos[1]}, {pos[2], iccOut, exifOut})) return status;
    return Decode(named, pos[1], pos[2], static_cast<int>(d), iccOut, exifOut, force);
  }
  // Info writes no file, so the list of outputs is empty.
  if (const int status = CheckOperands(args, {pos[1]}, {})) return status;
  return Info(named, pos[1], json);
}

}  // namespace

QUARN_COMMAND(jpeg, 50, kJpegUsage, "JPEG: encode PGM/PPM/PAM, decode, show header information",
              RunJpeg);
