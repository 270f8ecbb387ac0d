// quarn jp2: JPEG 2000 compression of PGM / PPM images, decompression back
// to them, and a file's size, components and resolution, through
// HBZCompressJP2, HBZGetJP2ImageInfo and HBZDecompressJP2. The coding is
// done by the codec module that libquarn loads at run time; without it the
// command says so. Pixels stream row by row between the files and the
// library.
#include "cli.h"
#include "output.h"
#include "pnm.h"

#include <quarn/jp2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

using namespace quarn::cli;

// The first line has no "quarn" because the help text prints "usage: quarn " before it. The later
// lines spell it out, indented by the seven columns of "usage: ".
const char kJp2Usage[] =
    "jp2 encode IN OUT.jp2 [--level N] [--dpi N|NxM] [-f]\n"
    "       quarn jp2 decode IN.jp2 OUT [-f]\n"
    "       quarn jp2 info IN.jp2 [--json]";

void PrintHelp() {
  std::printf(
      "usage: quarn %s\n"
      "\n"
      "encode  compresses a binary PGM (grey) or PPM (RGB) image with 8-bit samples into a\n"
      "        JP2 file.\n"
      "          --level N   1 (about a seventh of the raw size, the best quality) to 100\n"
      "                      (about 500 bytes); default 50\n"
      "          --dpi N|NxM resolution in dots per inch, written into the file\n"
      "decode  decompresses a JP2 file or a JPEG 2000 codestream into PGM (1 component)\n"
      "        or PPM (3 components).\n"
      "info    shows size, components and resolution.\n"
      "          --json      as a JSON object\n"
      "\n"
      "IN and OUT may be - for standard input and output. An existing OUT is replaced\n"
      "only with -f, and only once the command has succeeded; a command that fails\n"
      "leaves it as it was. OUT may not be IN.\n"
      "The coding is done by the JPEG 2000 codec module liblwf_jp2.so, installed beside\n"
      "libquarn.so.\n",
      kJp2Usage);
}

std::string NoModule() {
  return "the JPEG 2000 codec module (liblwf_jp2.so beside libquarn.so) cannot be loaded";
}

// ---- Subcommands ---------------------------------------------------------------

int Encode(const Args& args, const std::string& inPath, const std::string& outPath, int32_t level,
           uint32_t xRes, uint32_t yRes, bool force) {
  // Checked before any file is opened, so without the module neither the input is read nor the
  // output touched.
  if (CanSupportJP2IO() != 1) return Fail(args, NoModule());
  File in = OpenInput(inPath);
  const std::string inName = InputName(inPath);
  if (!in) return Fail(args, inName + ": " + std::strerror(errno));
  PnmHeader h;
  std::string error;
  if (!ReadPnmHeader(in.get(), h, error)) return Fail(args, inName + ": " + error);
  // Refused before the output is opened. Only depths 1 and 3 get past here, so bitsPerPixel below
  // is 8 or 24.
  if (h.depth != 1 && h.depth != 3)
    return Fail(args, inName + ": only grey (PGM) and RGB (PPM) images can be encoded");

  Output out;
  if (!out.Open(outPath, force, error)) return Fail(args, error);
  // Both resolutions are 0 when --dpi was not given.
  Jp2ImageInfo info{};
  info.width = h.width;
  info.height = h.height;
  info.bitsPerPixel = 8 * h.depth;
  info.xResolution = xRes;
  info.yResolution = yRes;
  info.level = level;
  RowFeed ctx;
  ctx.in = in.get();
  ctx.out = out.File();
  // Bytes in one row of 8-bit samples: 640 RGB pixels take 640 * 3 = 1920. Both factors are
  // widened first so that the product is computed as size_t.
  ctx.rowSize = static_cast<size_t>(h.width) * static_cast<size_t>(h.depth);
  // The callbacks go through void*, so the compiler cannot check their signatures against what the
  // library calls. Both get the same &ctx, which is why one RowFeed carries the input and the
  // output.
  const bool ok = HBZCompressJP2(reinterpret_cast<void*>(FeedRow),
                                 reinterpret_cast<void*>(TakeBytes), &info, &ctx) == 1;
  // A callback that fails also makes the compression fail, so the flags it left in ctx are looked
  // at before the general message. Returning without Commit gives the output up.
  if (!ok) {
    if (ctx.inputShort) return Fail(args, inName + ": the image data ends early");
    if (ctx.outputFailed) return Fail(args, OutputName(outPath) + ": write error");
    return Fail(args, "compression failed");
  }
  if (!out.Commit(error)) return Fail(args, error);
  return kOk;
}

// A put-row procedure that stops the decoding at once: the only way to close
// a decoder whose image is not wanted.
int32_t Stop(void*, const uint8_t*, uint32_t) {
  return 0;
}

// The decoder must not be used after this. The result is ignored, because a decoding stopped by
// its own row callback says nothing about the file.
void CloseDecoder(Jp2DecodeHandle decoder) {
  int first = 0, third = 0;
  HBZDecompressJP2(&first, reinterpret_cast<void*>(Stop), &third, nullptr, decoder);
}

// A decoder open on an input file.
struct Source {
  // Owns the stream that bytes.in points to. The library gets the address of bytes when the
  // decoder is opened and not again for decompression, so a Source has to stay in place, with its
  // file open, while the decoder is in use.
  File file;
  ByteSource bytes;
  Jp2ImageInfo info{};
  Jp2DecodeHandle decoder = nullptr;
};

// Opens the input and a decoder on it; false after reporting why not (status
// then holds the exit status).
bool OpenDecoder(const Args& args, const std::string& inPath, Source& source, int& status) {
  if (CanSupportJP2IO() != 1) {
    status = Fail(args, NoModule());
    return false;
  }
  source.file = OpenInput(inPath);
  if (!source.file) {
    status = Fail(args, InputName(inPath) + ": " + std::strerror(errno));
    return false;
  }
  source.bytes.in = source.file.get();
  if (HBZGetJP2ImageInfo(reinterpret_cast<void*>(GiveBytes), &source.info, &source.bytes,
                         &source.decoder) != 1 ||
      source.info.width == 0 || source.info.height == 0) {
    // GiveBytes has only its return value to tell the library about trouble; the failed flag is
    // what separates a read error from data that is not JPEG 2000.
    status =
        Fail(args, InputName(inPath) +
                       (source.bytes.failed ? ": read error" : ": not a readable JPEG 2000 file"));
    return false;
  }
  return true;
}

int Decode(const Args& args, const std::string& inPath, const std::string& outPath, bool force) {
  Source source;
  int status = kOk;
  if (!OpenDecoder(args, inPath, source, status)) return status;
  const Jp2ImageInfo& info = source.info;
  // From here to the decompression every early return has to close the decoder first. The message
  // counts components from the bits: 32 bits per pixel are reported as 4 components.
  if (info.bitsPerPixel != 8 && info.bitsPerPixel != 24) {
    CloseDecoder(source.decoder);
    return Fail(args, InputName(inPath) + ": " + std::to_string(info.bitsPerPixel / 8) +
                          " components; only grey and RGB images are written (PGM, PPM)");
  }
  std::string error;
  Output out;
  if (!out.Open(outPath, force, error)) {
    CloseDecoder(source.decoder);
    return Fail(args, error);
  }
  RowWriter rows;
  rows.out = out.File();
  // RowWriter takes the addresses of these fields, not their values. They lie in source, which
  // outlives the decompression.
  rows.width = &info.width;
  rows.height = &info.height;
  rows.bitsPerPixel = &info.bitsPerPixel;
  int first = 0, third = 0;  // required, not used
  // This call also uses up the decoder, whatever it returns, so no CloseDecoder follows on the
  // paths below.
  const bool ok = HBZDecompressJP2(&first, reinterpret_cast<void*>(WriteRow), &third, &rows,
                                   source.decoder) == 1;
  // A failed write or read ends the decoding too, so both flags are checked before the data is
  // blamed.
  if (!ok) {
    if (rows.outputFailed) return Fail(args, OutputName(outPath) + ": write error");
    if (source.bytes.failed) return Fail(args, InputName(inPath) + ": read error");
    return Fail(args, InputName(inPath) + ": decompression failed (damaged or unsupported data)");
  }
  // The header is written along with the rows by WriteRow. Without this check a decoding that
  // delivered no row would commit an output with no header in it.
  if (!rows.headerWritten) return Fail(args, InputName(inPath) + ": the image has no rows");
  if (!out.Commit(error)) return Fail(args, error);
  return kOk;
}

int Info(const Args& args, const std::string& inPath, bool json) {
  Source source;
  int status = kOk;
  if (!OpenDecoder(args, inPath, source, status)) return status;
  // The size and resolution were copied into source.info when the decoder was opened, so it can be
  // closed before they are printed.
  CloseDecoder(source.decoder);
  const Jp2ImageInfo& info = source.info;
  const int components = info.bitsPerPixel / 8;
  // Dots per inch are shown only when both directions are known. Otherwise the JSON has null for
  // xDpi and yDpi, while xResolution and yResolution still give the stored numbers.
  const bool resolution = info.xResolution != 0 && info.yResolution != 0;
  if (json) {
    // JsonString supplies the quotes around the file name, so the format has none. The strings
    // returned by Dpi are temporaries that live until the end of this statement, long enough for
    // printf to read them.
    std::printf(
        "{\"file\": %s, \"width\": %u, \"height\": %u, \"components\": %d, "
        "\"xResolution\": %u, \"yResolution\": %u, \"xDpi\": %s, \"yDpi\": %s}\n",
        JsonString(inPath).c_str(), info.width, info.height, components, info.xResolution,
        info.yResolution, resolution ? Dpi(info.xResolution).c_str() : "null",
        resolution ? Dpi(info.yResolution).c_str() : "null");
  } else {
    std::printf("file          %s\n", inPath.c_str());
    std::printf("size          %u x %u\n", info.width, info.height);
    std::printf("components    %d\n", components);
    if (resolution)
      std::printf("resolution    %s x %s dpi\n", Dpi(info.xResolution).c_str(),
                  Dpi(info.yResolution).c_str());
    else
      std::printf("resolution    not stated\n");
  }
  return kOk;
}

int RunJp2(Args& args) {
  // Every option of the three subcommands is taken; which ones the
  // subcommand allows is checked once it is known.
  CLI::App app;
  // Kept as text, where empty means not given; the values are parsed only after the subcommand is
  // known to take them.
  std::string level, dpi;
  bool json = false, force = false;
  // These names are compared with the allowed lists below, so the spelling must agree. "-f" stands
  // for --force as well.
  const std::pair<const char*, CLI::Option*> options[] = {
      {"--level", AddOption(app, "--level", level)},
      {"--dpi", AddOption(app, "--dpi", dpi)},
      {"--json", AddFlag(app, "--json", json)},
      {"-f", AddFlag(app, "-f,--force", force)},
  };
  std::vector<std::string> pos;
  // The subcommand is itself a positional, so 1 to 3 leaves room for at most two operands.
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
    allowed = {"--level", "--dpi", "-f"};
    operands = 2;
  } else if (sub == "decode") {
    allowed = {"-f"};
    operands = 2;
  } else if (sub == "info") {
    allowed = {"--json"};
    operands = 1;
  } else {
    return UsageError(args, "unknown subcommand '" + sub + "' (encode, decode or info)");
  }
  // The 1 taken off is the subcommand. The uses of pos[1] and pos[2] below rely on this check of
  // the operand count.
  if (const int status = CheckSubcommand(args, sub, given, allowed, operands, pos.size() - 1))
    return status;
  // The inputs come first, then the outputs. For info an empty string takes the place of the
  // output, and pos[2], which does not exist then, is not touched.
  if (const int status = CheckOperands(args, {pos[1]}, {sub == "info" ? "" : pos[2]}))
    return status;
  // Messages from here on name the subcommand: "quarn jp2 decode: ...".
  const Args named(args.Command() + " " + sub, {});

  if (sub == "encode") {
    int64_t n = 50;
    if (!level.empty() && !ParseInt(level, 1, 100, n))
      return UsageError(args, "--level takes a number from 1 to 100");
    // 0 means no resolution was given. It cannot be confused with a value from the user, since
    // --dpi starts at 1, and Info shows a zero as "not stated".
    uint32_t x = 0, y = 0;
    if (!dpi.empty() && !ParseDpi(dpi, x, y))
      return UsageError(args, "--dpi takes N or NxM dots per inch, each 1 to 65535");
    return Encode(named, pos[1], pos[2], static_cast<int32_t>(n), x, y, force);
  }
  if (sub == "decode") return Decode(named, pos[1], pos[2], force);
  // Only info is left here, because unknown names were refused above.
  return Info(named, pos[1], json);
}

}  // namespace

QUARN_COMMAND(jp2, 55, kJp2Usage, "JPEG 2000: encode PGM/PPM, decode, show size and resolution",
              RunJp2);
