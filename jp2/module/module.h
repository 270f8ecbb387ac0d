// Inside liblwf_jp2.so: the coder and decoder states behind the handles of
// lwf_jp2.h, the file layer (boxes around the codestream, the codestream's
// size marker) and the two jobs done with OpenJPEG. Nothing here is exported.
#pragma once

#include <quarn/jp2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jp2/lwf_jp2.h"

namespace lwf {

// Results of the exported functions (0 is success). README.md lists them.
enum Result : int32_t {
  kOk = 0,
  kBadArgument = 1,      // null pointer, wrong kind of handle, value out of range
  kUnknownProperty = 2,  // a property number this kind of handle does not know
  kNoMemory = 3,
  kAborted = 4,         // a row callback returned 0
  kReadFailed = 5,      // the read callback failed
  kWriteFailed = 6,     // the write callback failed
  kCorrupt = 7,         // the coded data is broken, cut short or not JPEG 2000
  kTooLarge = 8,        // beyond the module's limits
  kUnsupported = 9,     // valid, but not something the module handles
  kCodecFailed = 10,    // OpenJPEG refused or failed
  kNotReady = 11,       // a needed property was not set
  kNoResolution = 12,   // the file states no resolution of the kind asked for
  kInternalError = 13,  // an exception was caught
};

// Limits that hostile input cannot push the module past.
inline constexpr uint64_t kMaxSamples = uint64_t{1} << 31;     // width * height * components
inline constexpr uint64_t kMaxCodedBytes = uint64_t{1} << 30;  // a coded file read into memory
// OpenJPEG keeps some 5 KiB for each tile and 1 KiB for each component of a
// tile from the main header on: tiles * (components + 4) is bounded so that
// a header alone cannot claim more than about 150 MiB.
inline constexpr uint64_t kMaxTileCost = uint64_t{1} << 17;

// A resolution as the file stores it: numerator / denominator * 10^exponent
// grid points per metre.
struct StoredResolution {
  bool present = false;
  uint16_t vNum = 0, vDen = 0, hNum = 0, hDen = 0;
  int8_t vExp = 0, hExp = 0;
};

// Dots per metre as numerator, denominator 1 and exponent: exact up to
// 65535, larger values rounded to five significant digits.
void StoreResolution(uint32_t vertical, uint32_t horizontal, StoredResolution* out);
// The stored value in dots per kilometre; false when it is zero, has a zero
// denominator or does not fit 32 bits.
bool PerKilometre(uint16_t num, uint16_t den, int8_t exp, uint32_t* out);

enum { kCaptureResolution = 0, kDisplayResolution = 1 };

// What the file layer needs to write the boxes around a codestream.
struct FileFields {
  uint32_t width = 0, height = 0;
  uint16_t components = 0;
  uint8_t bitsPerComponent = 8;
  uint32_t enumeratedColour = 0;   // 16 sRGB, 17 greyscale
  StoredResolution resolution[2];  // capture, display
};

// The signature, file type and header boxes and the header of the
// contiguous codestream box for a codestream of codestreamSize bytes.
std::vector<uint8_t> FileHead(const FileFields& fields, uint64_t codestreamSize);

// What the file layer finds in a coded file.
struct FileLayout {
  bool jp2 = false;  // a JP2 file (else a bare codestream)
  const uint8_t* codestream = nullptr;
  size_t codestreamSize = 0;
  uint32_t enumeratedColour = 0;  // 0 when not enumerated
  uint32_t channels = 0;          // channels after palette mapping; 0 for the codestream's own
  StoredResolution resolution[2];
};

// Checks the box structure of a JP2 file (or takes a codestream as it is)
// and finds the codestream; kCorrupt when the data is neither.
Result ReadLayout(const uint8_t* data, size_t size, FileLayout* out);

// The image and tile grid of a codestream's size marker.
struct CodestreamSize {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t tileWidth = 0, tileHeight = 0, tileX0 = 0, tileY0 = 0;
  uint16_t components = 0;
  uint64_t tiles = 0;
};

// Reads and checks the main header's start and size marker, refusing grids,
// tile counts and sample counts beyond the limits above, and codestreams that
// do not end with their end marker.
Result ReadCodestreamSize(const uint8_t* data, size_t size, CodestreamSize* out);

// The coder behind a compression handle. Lives in the caller's memory.
struct Coder {
  uint32_t magic;
  JP2_FreeProc release;
  bool ownMemory;
  uint16_t components;
  uint32_t width, height, bits, colour;
  uint32_t x0, y0, tileWidth, tileHeight, layers;
  int32_t fileFormat;
  uint64_t targetSize;
  int32_t reversible;
  Jp2GetRowProc input;
  void* inputContext;
  Jp2WriteProc output;
  void* outputContext;
  bool resolutionSet[2];
  uint32_t vertical[2], horizontal[2];
};

// The decoder behind a decompression handle. Lives in the caller's memory;
// between calls it holds plain data only (the coded file and what was read
// from its header), so that it does not depend on any codec state surviving.
struct Decoder {
  uint32_t magic;
  JP2_FreeProc release;
  bool ownMemory;
  uint8_t* data;  // the coded file, from malloc
  size_t size;
  FileLayout layout;  // its pointers point into data
  uint32_t width, height;
  uint32_t channels;  // delivered per pixel: 1 or 3
  uint32_t colour;    // JP2_COLOUR_GREY, JP2_COLOUR_SRGB or 0
  Jp2PutRowProc putRow;
  void* putRowContext;
};

inline constexpr uint32_t kCoderMagic = 0x4A32434Fu;    // "J2CO"
inline constexpr uint32_t kDecoderMagic = 0x4A324445u;  // "J2DE"

Result Compress(const Coder& coder);
// Reads the header (OpenJPEG's view of it included) and fills width, height,
// channels and colour.
Result ReadHeader(Decoder* decoder);
Result Decompress(const Decoder& decoder);

}  // namespace lwf
