// quarn jpeg: JPEG compression of PGM / PPM / PAM images, decompression back
// to them, and a file's header information, through HBZCompressJPEG,
// HBZDecompressJPEG and HBZGetInfoJPEG. Pixels stream row by row between
// the files and the library; no image is held whole.
#include "cli.h"
#include "pnm.h"

#include <quarn/jpeg.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

using namespace quarn::cli;

constexpr int32_t kMaxExif = 65024;
constexpr int64_t kMaxIcc = 255LL * 64512;

const char kJpegUsage[] =
    "jpeg encode IN OUT.jpg [--quality N] [--progressive] [--optimize] [--full-chroma]\n"
    "                   [--smoothing N] [--dpi N|NxM] [--icc FILE] [--exif FILE]\n"
    "       quarn jpeg decode IN.jpg OUT [--scale 2|4|8] [--icc-out FILE] [--exif-out FILE]\n"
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
      "decode  decompresses a JPEG file into PGM (1 component), PPM (3) or PAM (other\n"
      "        counts; 4 components are CMYK).\n"
      "          --scale D       decode at 1/D size, D = 2, 4 or 8\n"
      "          --icc-out FILE  write the embedded ICC profile to FILE\n"
      "          --exif-out FILE write the embedded EXIF block (TIFF structure) to FILE\n"
      "info    shows size, components, colour space, resolution and whether an ICC\n"
      "        profile and an EXIF block are embedded.\n"
      "          --json          as a JSON object\n",
      kJpegUsage);
}

File OpenFile(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode));
}

std::string ErrnoText() {
  return std::strerror(errno);
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  File f = OpenFile(path, "rb");
  if (!f) {
    error = path + ": " + ErrnoText();
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.insert(out.end(), buf, buf + n);
  if (std::ferror(f.get())) {
    error = path + ": read error";
    return false;
  }
  return true;
}

// ---- Callback contexts -------------------------------------------------------

struct Block {
  const std::vector<uint8_t>* bytes = nullptr;
  size_t taken = 0;
};

int32_t FillFromBlock(void* context, uint8_t* buffer, int32_t count) {
  auto* b = static_cast<Block*>(context);
  const size_t n = std::min(static_cast<size_t>(count), b->bytes->size() - b->taken);
  std::memcpy(buffer, b->bytes->data() + b->taken, n);
  b->taken += n;
  return static_cast<int32_t>(n);
}

// The reader of the JPEG functions is a ByteSource (GiveBytes) that can
// start again.
int32_t RewindJpeg(void* context, int64_t, int32_t) {
  auto* r = static_cast<ByteSource*>(context);
  return std::fseek(r->in, 0, SEEK_SET) == 0 ? 1 : 0;
}

// A marker sink that writes to a file it opens on the first bytes.
struct FileSink {
  std::string path;
  File file;
  uint64_t bytes = 0;
  bool failed = false;
};

int32_t WriteToSink(void* context, const uint8_t* bytes, int32_t count) {
  auto* s = static_cast<FileSink*>(context);
  s->bytes += static_cast<uint64_t>(count);
  if (s->path.empty()) return count;  // only counting
  if (!s->file) s->file = OpenFile(s->path, "wb");
  if (!s->file || std::fwrite(bytes, 1, static_cast<size_t>(count), s->file.get()) !=
                      static_cast<size_t>(count)) {
    s->failed = true;
    return 0;
  }
  return count;
}

// The one context the JPEG decompression callbacks share: the reader first
// (GiveBytes and RewindJpeg take the context as one), then the rows.
struct DecodeContext {
  ByteSource reader;
  RowWriter rows;
};

int32_t PutRow(void* context, const uint8_t* row, uint32_t rowsSoFar) {
  return WriteRow(&static_cast<DecodeContext*>(context)->rows, row, rowsSoFar);
}

// ---- Subcommands ---------------------------------------------------------------

struct EncodeOptions {
  int64_t quality = 90;
  int64_t smoothing = 0;
  bool progressive = false, optimize = false, fullChroma = false;
  uint32_t xRes = QUARN_JPEG_DPK_300_DPI, yRes = QUARN_JPEG_DPK_300_DPI;
  std::string icc, exif;
};

int Encode(Args& args, const std::string& inPath, const std::string& outPath,
           const EncodeOptions& o) {
  std::string error;
  std::vector<uint8_t> icc, exif;
  if (!o.icc.empty()) {
    if (!ReadWholeFile(o.icc, icc, error)) return Fail(args, error);
    if (icc.empty() || static_cast<int64_t>(icc.size()) > kMaxIcc)
      return Fail(args,
                  o.icc + ": an ICC profile must hold 1 to " + std::to_string(kMaxIcc) + " bytes");
  }
  if (!o.exif.empty()) {
    if (!ReadWholeFile(o.exif, exif, error)) return Fail(args, error);
    if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0)
      exif.erase(exif.begin(), exif.begin() + 6);
    if (exif.empty() || exif.size() > static_cast<size_t>(kMaxExif))
      return Fail(args,
                  o.exif + ": an EXIF block must hold 1 to " + std::to_string(kMaxExif) + " bytes");
  }

  File in = OpenFile(inPath, "rb");
  if (!in) return Fail(args, inPath + ": " + ErrnoText());
  PnmHeader h;
  if (!ReadPnmHeader(in.get(), h, error)) return Fail(args, inPath + ": " + error);

  File out = OpenFile(outPath, "wb");
  if (!out) return Fail(args, outPath + ": " + ErrnoText());

  JpegCompressParams p{};
  p.width = h.width;
  p.height = h.height;
  p.bitsPerPixel = 8 * h.depth;
  p.xResolution = o.xRes;
  p.yResolution = o.yRes;
  p.progressive = o.progressive;
  p.quality = static_cast<int32_t>(o.quality);
  p.fullChroma = o.fullChroma ? 1 : 0;
  p.smoothing = static_cast<int32_t>(o.smoothing);
  p.optimize = o.optimize ? 1 : 0;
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

  RowFeed ctx;
  ctx.in = in.get();
  ctx.out = out.get();
  ctx.rowSize = static_cast<size_t>(h.width) * static_cast<size_t>(h.depth);
  const bool ok = HBZCompressJPEG(FeedRow, TakeBytes, &p, &ctx) == 1;
  const bool closed = std::fclose(out.release()) == 0;
  if (!ok || !closed) {
    std::remove(outPath.c_str());
    if (ctx.inputShort) return Fail(args, inPath + ": the image data ends early");
    if (ctx.outputFailed || !closed) return Fail(args, outPath + ": write error");
    return Fail(args, "compression failed");
  }
  return kOk;
}

int Decode(Args& args, const std::string& inPath, const std::string& outPath, int scale,
           const std::string& iccOut, const std::string& exifOut) {
  File in = OpenFile(inPath, "rb");
  if (!in) return Fail(args, inPath + ": " + ErrnoText());
  DecodeContext ctx;
  ctx.reader.in = in.get();

  // The header first: it tells which markers there are to extract.
  JpegImageInfo info{};
  if (HBZGetInfoJPEG(GiveBytes, RewindJpeg, &info, &ctx.reader) != 1 || info.width == 0)
    return Fail(args, inPath + ": not a readable JPEG file");
  if (!iccOut.empty() && !info.hasIcc)
    Note(args, inPath + " holds no ICC profile; " + iccOut + " not written");
  if (!exifOut.empty() && !info.hasExif)
    Note(args, inPath + " holds no EXIF block; " + exifOut + " not written");

  FileSink iccSink{iccOut, nullptr, 0, false}, exifSink{exifOut, nullptr, 0, false};
  info.scaleDenom = scale;
  info.hasIcc = info.hasIcc && !iccOut.empty();
  info.iccContext = &iccSink;
  info.iccCallback = WriteToSink;
  info.hasExif = info.hasExif && !exifOut.empty();
  info.exifContext = &exifSink;
  info.exifCallback = WriteToSink;

  File out = OpenFile(outPath, "wb");
  if (!out) return Fail(args, outPath + ": " + ErrnoText());
  ctx.rows.out = out.get();
  ctx.rows.width = &info.width;
  ctx.rows.height = &info.height;
  ctx.rows.bitsPerPixel = &info.bitsPerPixel;
  const bool ok = HBZDecompressJPEG(GiveBytes, PutRow, RewindJpeg, &info, &ctx) == 1;
  const bool closed = std::fclose(out.release()) == 0;
  const bool iccClosed = !iccSink.file || std::fclose(iccSink.file.release()) == 0;
  const bool exifClosed = !exifSink.file || std::fclose(exifSink.file.release()) == 0;
  if (!ok || !closed || !iccClosed || !exifClosed) {
    std::remove(outPath.c_str());
    if (iccSink.bytes > 0) std::remove(iccOut.c_str());
    if (exifSink.bytes > 0) std::remove(exifOut.c_str());
    if (iccSink.failed || !iccClosed) return Fail(args, iccOut + ": write error");
    if (exifSink.failed || !exifClosed) return Fail(args, exifOut + ": write error");
    if (ctx.rows.outputFailed || !closed) return Fail(args, outPath + ": write error");
    if (ctx.reader.failed) return Fail(args, inPath + ": read error");
    return Fail(args,
                inPath + ": decompression failed (damaged data or an unsupported colour space)");
  }
  return kOk;
}

const char* ColorSpaceName(int32_t code) {
  static const char* const names[] = {"unknown", "grayscale", "RGB",           "YCbCr",
                                      "CMYK",    "YCCK",      "big-gamut RGB", "big-gamut YCC"};
  return code >= 0 && code <= 7 ? names[code] : "invalid";
}

int Info(Args& args, const std::string& inPath, bool json) {
  File in = OpenFile(inPath, "rb");
  if (!in) return Fail(args, inPath + ": " + ErrnoText());
  ByteSource reader{in.get()};
  FileSink exif;  // counts the EXIF bytes
  JpegImageInfo info{};
  info.exifContext = &exif;
  info.exifCallback = WriteToSink;
  if (HBZGetInfoJPEG(GiveBytes, RewindJpeg, &info, &reader) != 1 || info.width == 0)
    return Fail(args, inPath + ": not a readable JPEG file");

  const int components = info.bitsPerPixel / 8;
  std::string ids, jsonIds;
  for (int i = 0; i < info.componentCount; ++i) {
    const int id = info.componentIds[i];
    if (i > 0) {
      ids += ' ';
      jsonIds += ", ";
    }
    ids += std::to_string(id);
    if (id < 128 && std::isalpha(id)) {
      ids += "='";
      ids += static_cast<char>(id);
      ids += '\'';
    }
    jsonIds += std::to_string(id);
  }
  if (components > info.componentCount) ids += " ...";
  if (json) {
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
  if (args.HelpWanted()) {
    PrintHelp();
    return kOk;
  }
  // Every option of the three subcommands is taken first; which ones the
  // subcommand allows is checked once it is known.
  std::string quality, smoothing, dpi, icc, exif, scale, iccOut, exifOut;
  std::vector<std::string> given;
  auto option = [&](const char* name, std::string& value) {
    if (args.Option({name}, value)) given.push_back(name);
  };
  auto flag = [&](const char* name) {
    const bool on = args.Flag({name});
    if (on) given.push_back(name);
    return on;
  };
  option("--quality", quality);
  option("--smoothing", smoothing);
  option("--dpi", dpi);
  option("--icc", icc);
  option("--exif", exif);
  option("--scale", scale);
  option("--icc-out", iccOut);
  option("--exif-out", exifOut);
  const bool progressive = flag("--progressive");
  const bool optimize = flag("--optimize");
  const bool fullChroma = flag("--full-chroma");
  const bool json = flag("--json");
  std::vector<std::string> pos;
  if (!args.Positionals(pos, 1, 3)) return UsageError(args, args.Error());

  const std::string& sub = pos[0];
  std::vector<std::string> allowed;
  size_t operands = 0;
  if (sub == "encode") {
    allowed = {"--quality", "--smoothing",   "--dpi",      "--icc",
               "--exif",    "--progressive", "--optimize", "--full-chroma"};
    operands = 2;
  } else if (sub == "decode") {
    allowed = {"--scale", "--icc-out", "--exif-out"};
    operands = 2;
  } else if (sub == "info") {
    allowed = {"--json"};
    operands = 1;
  } else {
    return UsageError(args, "unknown subcommand '" + sub + "' (encode, decode or info)");
  }
  if (const int status = CheckSubcommand(args, sub, given, allowed, operands, pos.size() - 1))
    return status;

  if (sub == "encode") {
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
    return Encode(args, pos[1], pos[2], o);
  }
  if (sub == "decode") {
    int64_t d = 1;
    if (!scale.empty() && (!ParseInt(scale, 1, 8, d) || (d != 1 && d != 2 && d != 4 && d != 8)))
      return UsageError(args, "--scale takes 2, 4 or 8");
    return Decode(args, pos[1], pos[2], static_cast<int>(d), iccOut, exifOut);
  }
  return Info(args, pos[1], json);
}

}  // namespace

QUARN_COMMAND(jpeg, 50, kJpegUsage, "JPEG: encode PGM/PPM/PAM, decode, show header information",
              RunJpeg);
