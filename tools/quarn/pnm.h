// Netpbm images (binary PGM, PPM and PAM with 8-bit samples), rows between
// files and the row callbacks of the image functions (the JPEG and JPEG 2000
// callbacks have the same shapes), resolutions in dots per inch, and JSON
// strings: what the image commands share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace quarn::cli {

class Args;

struct PnmHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;  // samples per pixel: 1 gray (P5), 3 RGB (P6), 1 to 4 for PAM (P7)
};

// Reads a binary PGM (P5), PPM (P6) or PAM (P7) header with 8-bit samples;
// the stream then stands at the first pixel. Width and height are 1 to
// 65500. error says what is wrong.
bool ReadPnmHeader(FILE* f, PnmHeader& h, std::string& error);
// The header of a PGM (depth 1), PPM (3) or PAM (other depths; 4 is CMYK).
std::string PnmHeaderText(uint32_t width, uint32_t height, int depth);

// A file that closes itself (but never standard input or output).
struct FileCloser {
  void operator()(FILE* f) const;
};
using File = std::unique_ptr<FILE, FileCloser>;
// A file opened for reading; "-" is standard input.
File OpenInput(const std::string& path);
// How messages name an input or an output: "-" is standard input or output.
std::string InputName(const std::string& path);
std::string OutputName(const std::string& path);

// The files of one command line, checked before anything is opened: a
// folder named where a file is wanted, an output that is one of the inputs
// (the same device and inode when both exist), two outputs naming one file,
// and standard input or output ("-") taken twice are usage errors (kUsage,
// reported through args); else kOk. Empty names are not looked at.
int CheckOperands(const Args& args, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs);

// Compression: rows of rowSize bytes read from in, coded bytes written to
// out. FeedRow and TakeBytes take one RowFeed as their context.
struct RowFeed {
  FILE* in = nullptr;
  FILE* out = nullptr;
  size_t rowSize = 0;
  bool inputShort = false;
  bool outputFailed = false;
};
int32_t FeedRow(void* context, uint8_t* row, uint32_t rowIndex);
int32_t TakeBytes(void* context, const uint8_t* bytes, uint64_t count);

// Decompression: coded bytes read from in (GiveBytes takes a ByteSource).
struct ByteSource {
  FILE* in = nullptr;
  bool failed = false;
};
int32_t GiveBytes(void* context, uint8_t* buffer, uint32_t capacity);

// Decompression: decoded rows written to out as a PGM, PPM or PAM file,
// whose header goes before the first row from the size the image record
// holds by then (the record the pointers point into).
struct RowWriter {
  FILE* out = nullptr;
  const uint32_t* width = nullptr;
  const uint32_t* height = nullptr;
  const int32_t* bitsPerPixel = nullptr;
  bool headerWritten = false;
  bool outputFailed = false;
};
int32_t WriteRow(void* context, const uint8_t* row, uint32_t rowsSoFar);

// "N" or "NxM" dots per inch (1 to 65535) as dots per kilometre.
bool ParseDpi(const std::string& text, uint32_t& x, uint32_t& y);
// Dots per kilometre as dots per inch, to two decimals at most.
std::string Dpi(uint32_t dotsPerKm);

std::string JsonString(const std::string& s);

}  // namespace quarn::cli
