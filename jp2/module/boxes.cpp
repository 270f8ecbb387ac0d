// The file layer: the boxes of a JP2 file around the codestream, written by
// the coder and checked by the decoder, and the codestream's size marker,
// read before OpenJPEG sees a byte so that hostile sizes are refused early.
#include <cmath>
#include <cstring>

#include "jp2/module/module.h"

namespace lwf {
namespace {

// Packs four characters with the first in the highest byte, the order Get32 reads, so box types
// compare as plain integers: "ftyp" becomes 0x66747970. The array of 5 is four characters and the
// terminator, so a tag of another length does not compile.
constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kSignature = Tag("jP  ");
constexpr uint32_t kFileType = Tag("ftyp");
constexpr uint32_t kHeader = Tag("jp2h");
constexpr uint32_t kImageHeader = Tag("ihdr");
constexpr uint32_t kColour = Tag("colr");
constexpr uint32_t kPalette = Tag("pclr");
constexpr uint32_t kComponentMapping = Tag("cmap");
constexpr uint32_t kResolution = Tag("res ");
constexpr uint32_t kCaptureBox = Tag("resc");
constexpr uint32_t kDisplayBox = Tag("resd");
constexpr uint32_t kCodestream = Tag("jp2c");
constexpr uint32_t kBrand = Tag("jp2 ");
constexpr uint32_t kSignatureBody = 0x0D0A870Au;

// The Get helpers read big-endian values byte by byte, so p needs no alignment. They check no
// bounds; callers must have tested the length.
uint16_t Get16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t Get64(const uint8_t* p) {
  return uint64_t(Get32(p)) << 32 | Get32(p + 4);
}

// Writes the low 16 bits and drops the rest. Put32 relies on that for its second half: 0x00010002
// goes out as 0x0001, then 0x0002.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x >> 16);
  Put16(v, x);
}

// One box of a sequence: its type and body.
struct Box {
  // The body points into the data being parsed and is not a copy, so it is valid only as long as
  // that data.
  uint32_t type = 0;
  const uint8_t* body = nullptr;
  size_t size = 0;
};

// Reads the box at *pos of data[0, end) and moves *pos past it. A box whose
// length is 0 runs to end. False when the box does not fit.
bool NextBox(const uint8_t* data, size_t end, size_t* pos, Box* box) {
  // *pos must not lie beyond end, or this subtraction wraps. The loops that call this test it
  // first.
  const size_t left = end - *pos;
  if (left < 8) return false;
  const uint8_t* p = data + *pos;
  uint64_t length = Get32(p);
  size_t head = 8;
  // A length of 1 says that the real length follows the type as a 64-bit value, which makes the
  // header 16 bytes instead of 8.
  if (length == 1) {
    if (left < 16) return false;
    length = Get64(p + 8);
    head = 16;
  } else if (length == 0) {
    length = left;
  }
  // The length includes the header, so 2 to 7 are impossible. A box of length 22 has a body of 14
  // bytes. The test also ensures that every success moves *pos by at least 8, so loops over boxes
  // end; on failure *pos and *box are unchanged.
  if (length < head || length > left) return false;
  box->type = Get32(p + 4);
  box->body = p + head;
  box->size = size_t(length) - head;
  *pos += size_t(length);
  return true;
}

void PutResolutionBox(std::vector<uint8_t>& v, uint32_t type, const StoredResolution& r) {
  // 18 is the 8-byte header and a 10-byte body: four 16-bit numbers and two exponent bytes,
  // vertical before horizontal. ReadResolutionBox expects the same order.
  Put32(v, 18);
  Put32(v, type);
  Put16(v, r.vNum);
  Put16(v, r.vDen);
  Put16(v, r.hNum);
  Put16(v, r.hDen);
  v.push_back(uint8_t(r.vExp));
  v.push_back(uint8_t(r.hExp));
}

bool ReadResolutionBox(const Box& box, StoredResolution* out) {
  // Only the size is checked here. Zero numerators or denominators pass and are refused by
  // PerKilometre when the resolution is asked for.
  if (box.size != 10) return false;
  const uint8_t* p = box.body;
  out->present = true;
  out->vNum = Get16(p);
  out->vDen = Get16(p + 2);
  out->hNum = Get16(p + 4);
  out->hDen = Get16(p + 6);
  out->vExp = int8_t(p[8]);
  out->hExp = int8_t(p[9]);
  return true;
}

// The children of the JP2 header box.
Result ReadHeaderBox(const Box& header, FileLayout* out) {
  size_t pos = 0;
  bool first = true, colourSeen = false;
  while (pos < header.size) {
    Box box;
    if (!NextBox(header.body, header.size, &pos, &box)) return kCorrupt;
    // One comparison covers two faults: a first box that is not the image header, and an image
    // header that turns up later.
    if (first != (box.type == kImageHeader)) return kCorrupt;  // the image header comes first
    first = false;
    if (box.type == kImageHeader) {
      if (box.size != 14) return kCorrupt;
    } else if (box.type == kColour) {
      if (box.size < 3) return kCorrupt;
      // Only the first colour box counts. If it does not use method 1, enumeratedColour keeps its
      // default even when a later box would supply one.
      if (!colourSeen && box.body[0] == 1) {
        if (box.size < 7) return kCorrupt;
        out->enumeratedColour = Get32(box.body + 3);
      }
      colourSeen = true;
    } else if (box.type == kPalette) {
      if (box.size < 3) return kCorrupt;
    } else if (box.type == kComponentMapping) {
      // Each channel takes 4 bytes, so a 12-byte body means 3 channels.
      if (box.size == 0 || box.size % 4 != 0) return kCorrupt;
      out->channels = uint32_t(box.size / 4);
    } else if (box.type == kResolution) {
      size_t inner = 0;
      // Inner boxes of other types are skipped, and a repeated one overwrites the values before
      // it.
      while (inner < box.size) {
        Box r;
        if (!NextBox(box.body, box.size, &inner, &r)) return kCorrupt;
        if (r.type == kCaptureBox && !ReadResolutionBox(r, &out->resolution[kCaptureResolution]))
          return kCorrupt;
        if (r.type == kDisplayBox && !ReadResolutionBox(r, &out->resolution[kDisplayResolution]))
          return kCorrupt;
      }
    }
  }
  // first is still true only when the header box was empty, and so had no image header.
  return first ? kCorrupt : kOk;
}

}  // namespace

// Fits 32-bit densities into 16-bit numerators by dividing by powers of ten, with rounding; the
// denominator is 1. 11811 stays as it is with exponent 0, while 123456 becomes 12346 with exponent
// 1 and reads back as 123460.
void StoreResolution(uint32_t vertical, uint32_t horizontal, StoredResolution* out) {
  auto store = [](uint32_t value, uint16_t* num, uint16_t* den, int8_t* exp) {
    uint64_t scale = 1;
    int8_t e = 0;
    // The rounded quotient is tested, not the plain one: 655355 / 10 rounds to 65536, which no
    // longer fits, so it is scaled by 100 instead. The 64-bit scale keeps the sum from wrapping.
    while ((value + scale / 2) / scale > 65535) {
      scale *= 10;
      ++e;
    }
    *num = uint16_t((value + scale / 2) / scale);
    *den = 1;
    *exp = e;
  };
  out->present = true;
  store(vertical, &out->vNum, &out->vDen, &out->vExp);
  store(horizontal, &out->hNum, &out->hDen, &out->hExp);
}

bool PerKilometre(uint16_t num, uint16_t den, int8_t exp, uint32_t* out) {
  if (num == 0 || den == 0) return false;
  // The stored value is per metre; the 3 added to the exponent makes it per kilometre.
  const double value = double(num) / double(den) * std::pow(10.0, double(exp) + 3.0);
  // From 0.5 up the value rounds to at least 1, so success never yields 0, which the bridge uses
  // for a file without a resolution.
  if (!(value >= 0.5) || value > 4294967295.0) return false;
  *out = uint32_t(std::llround(value));
  return true;
}

// Builds everything that precedes the codestream, which must follow directly. The codestream's
// exact size has to be known beforehand, as it goes into the length of the last box.
std::vector<uint8_t> FileHead(const FileFields& f, uint64_t codestreamSize) {
  std::vector<uint8_t> v;
  v.reserve(128);
  Put32(v, 12);
  Put32(v, kSignature);
  Put32(v, kSignatureBody);

  Put32(v, 20);
  Put32(v, kFileType);
  Put32(v, kBrand);
  Put32(v, 0);  // minor version
  Put32(v, kBrand);

  const bool capture = f.resolution[kCaptureResolution].present;
  const bool display = f.resolution[kDisplayResolution].present;
  // An outer header of 8 bytes and 18 for each resolution present: 26 for one, 44 for both. With
  // neither, the box is left out.
  const uint32_t resolutionSize = (capture || display) ? 8 + 18 * (capture + display) : 0;
  // Must equal what is written below: header 8, image header 22, colour 15, then the resolution
  // box. That is 45 without a resolution and 71 with one.
  Put32(v, 8 + 22 + 15 + resolutionSize);
  Put32(v, kHeader);

  Put32(v, 22);
  Put32(v, kImageHeader);
  Put32(v, f.height);
  Put32(v, f.width);
  Put16(v, f.components);
  // Stored as the depth minus one, so 8 bits are written as 7.
  v.push_back(uint8_t(f.bitsPerComponent - 1));  // unsigned
  v.push_back(7);                                // compressed with JPEG 2000
  v.push_back(0);                                // colour space known
  v.push_back(0);                                // no intellectual property box

  Put32(v, 15);
  Put32(v, kColour);
  v.push_back(1);  // enumerated
  v.push_back(0);
  v.push_back(0);
  Put32(v, f.enumeratedColour);

  if (resolutionSize) {
    Put32(v, resolutionSize);
    Put32(v, kResolution);
    if (capture) PutResolutionBox(v, kCaptureBox, f.resolution[kCaptureResolution]);
    if (display) PutResolutionBox(v, kDisplayBox, f.resolution[kDisplayResolution]);
  }

  // The length covers the box header too. Up to 4294967287 codestream bytes the 32-bit form fits;
  // beyond that a length of 1 announces the 64-bit form, whose header is 16 bytes.
  if (codestreamSize + 8 <= 0xFFFFFFFFu) {
    Put32(v, uint32_t(codestreamSize + 8));
    Put32(v, kCodestream);
  } else {
    Put32(v, 1);
    Put32(v, kCodestream);
    Put32(v, uint32_t((codestreamSize + 16) >> 32));
    Put32(v, uint32_t(codestreamSize + 16));
  }
  return v;
}

Result ReadLayout(const uint8_t* data, size_t size, FileLayout* out) {
  *out = FileLayout{};
  // A bare codestream starts with its own marker and has no boxes. The layout then keeps jp2 false
  // and covers the whole input.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0x4F) {
    out->codestream = data;
    out->codestreamSize = size;
    return kOk;
  }
  if (size < 12 || Get32(data) != 12 || Get32(data + 4) != kSignature ||
      Get32(data + 8) != kSignatureBody)
    return kCorrupt;
  out->jp2 = true;
  size_t pos = 12;
  Box box;
  // The file type box must come second. Its first 8 bytes are the brand and the minor version, and
  // the rest is a list of 4-byte compatible brands.
  if (!NextBox(data, size, &pos, &box) || box.type != kFileType || box.size < 8 ||
      box.size % 4 != 0)
    return kCorrupt;
  bool compatible = false;
  // The list decides, not the main brand in front of it, so a file of another brand is accepted if
  // it lists this one.
  for (size_t i = 8; i < box.size; i += 4) compatible |= Get32(box.body + i) == kBrand;
  if (!compatible) return kUnsupported;

  bool header = false;
  // The walk goes on to the end of the file even after the codestream is found, so a damaged box
  // behind it still fails the file. Further codestream boxes and unknown types are skipped.
  while (pos < size) {
    if (!NextBox(data, size, &pos, &box)) return kCorrupt;
    if (box.type == kHeader) {
      if (header) return kCorrupt;
      header = true;
      if (Result r = ReadHeaderBox(box, out); r != kOk) return r;
    } else if (box.type == kCodestream && !out->codestream) {
      // The header box must precede the codestream.
      if (!header) return kCorrupt;
      // Points into data, which must therefore outlive the layout.
      out->codestream = box.body;
      out->codestreamSize = box.size;
    }
  }
  return out->codestream ? kOk : kCorrupt;
}

Result ReadCodestreamSize(const uint8_t* data, size_t size, CodestreamSize* out) {
  // Start of codestream, then the size marker: its length, capabilities,
  // the grid (eight 32-bit values), the component count and three bytes per
  // component.
  if (size < 4 + 38 + 3 || Get16(data) != 0xFF4F || Get16(data + 2) != 0xFF51) return kCorrupt;
  const uint8_t* p = data + 4;
  const uint32_t length = Get16(p);
  // The marker's length counts itself but not the two marker bytes: 38 fixed bytes and 3 per
  // component, so 41 for one component and 47 for three.
  if (length < 41 || (length - 38) % 3 != 0 || size < 4 + size_t(length)) return kCorrupt;
  const uint32_t components = Get16(p + 36);
  if (components == 0 || components > 16384 || components != (length - 38) / 3) return kCorrupt;
  out->x1 = Get32(p + 4);
  out->y1 = Get32(p + 8);
  out->x0 = Get32(p + 12);
  out->y0 = Get32(p + 16);
  out->tileWidth = Get32(p + 20);
  out->tileHeight = Get32(p + 24);
  out->tileX0 = Get32(p + 28);
  out->tileY0 = Get32(p + 32);
  out->components = uint16_t(components);
  // The image must not be empty, and the first tile must start at or before its origin and reach
  // past it. The sums are taken in 64 bits because they can exceed 32. The subtractions below rely
  // on these tests.
  if (out->x1 <= out->x0 || out->y1 <= out->y0 || out->tileWidth == 0 || out->tileHeight == 0 ||
      out->tileX0 > out->x0 || out->tileY0 > out->y0 ||
      uint64_t(out->tileX0) + out->tileWidth <= out->x0 ||
      uint64_t(out->tileY0) + out->tileHeight <= out->y0)
    return kCorrupt;
  for (uint32_t i = 0; i < components; ++i) {
    const uint8_t* c = p + 38 + 3 * i;
    // The top bit of the first byte is the sign flag and is masked off; the rest is the depth
    // minus one. The other two are the sampling steps, which may not be zero.
    if ((c[0] & 0x7F) + 1 > 38 || c[1] == 0 || c[2] == 0) return kCorrupt;
  }
  // Rounded up to count a partly covered last tile: a right edge of 1000 with tiles of 256 from 0
  // gives (1000 + 255) / 256 = 4.
  const uint64_t across = (uint64_t(out->x1) - out->tileX0 + out->tileWidth - 1) / out->tileWidth;
  const uint64_t down = (uint64_t(out->y1) - out->tileY0 + out->tileHeight - 1) / out->tileHeight;
  out->tiles = across * down;
  const uint64_t pixels = uint64_t(out->x1 - out->x0) * (out->y1 - out->y0);
  // The limits are divided rather than the counts multiplied, so no product can overflow. Every
  // component is counted at full size, whatever its sampling steps.
  if (out->tiles > kMaxTileCost / (components + 4) || pixels > kMaxSamples / components)
    return kTooLarge;
  // A codestream cut short loses its end marker.
  if (Get16(data + size - 2) != 0xFFD9) return kCorrupt;
  return kOk;
}

}  // namespace lwf
