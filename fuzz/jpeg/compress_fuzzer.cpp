// HBZCompressJPEG with parameters and pixels taken from arbitrary data, and
// HBZDecompressJPEG over what it wrote. The first 16 bytes give the
// parameters; the rest is pixel, EXIF and ICC data, reused cyclically.
#include <quarn/jpeg.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// State shared by all callbacks: compression draws input through pos and appends to out, then
// decompression reads out through readPos.
struct Job {
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint32_t rowSize;
  std::vector<uint8_t> out;
  size_t readPos;
};

// Pixel rows, EXIF and ICC share one position, so the order of the callbacks decides which bytes
// each gets. With no bytes after the header, everything is zero.
uint8_t Next(Job& j) {
  if (j.size == 0) return 0;
  const uint8_t b = j.data[j.pos % j.size];
  ++j.pos;
  return b;
}

int32_t GetRow(void* c, uint8_t* row, uint32_t) {
  auto* j = static_cast<Job*>(c);
  for (uint32_t i = 0; i < j->rowSize; ++i) row[i] = Next(*j);
  return 1;
}

int32_t Write(void* c, const uint8_t* bytes, uint64_t count) {
  auto* j = static_cast<Job*>(c);
  j->out.insert(j->out.end(), bytes, bytes + count);
  return 1;
}

int32_t Source(void* c, uint8_t* buffer, int32_t count) {
  auto* j = static_cast<Job*>(c);
  for (int32_t i = 0; i < count; ++i) buffer[i] = Next(*j);
  return count;
}

// Hands out the compressed bytes in order and returns 0 once they are used up.
int32_t Read(void* c, uint8_t* buffer, uint32_t capacity) {
  auto* j = static_cast<Job*>(c);
  uint32_t n = 0;
  while (n < capacity && j->readPos < j->out.size()) buffer[n++] = j->out[j->readPos++];
  return static_cast<int32_t>(n);
}

// Ignores the requested offset and goes back to the first compressed byte.
int32_t Rewind(void* c, int64_t, int32_t) {
  static_cast<Job*>(c)->readPos = 0;
  return 1;
}

int32_t PutRow(void*, const uint8_t*, uint32_t) {
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  JpegCompressParams p{};
  p.width = 1 + (data[0] | (data[1] & 1) << 8);  // 1..512
  p.height = 1 + (data[2] | (data[3] & 1) << 8);
  // The signed cast lets negative depths through: 0x80 becomes -128.
  p.bitsPerPixel = static_cast<int8_t>(data[4]);
  p.xResolution = static_cast<uint32_t>(data[5]) << 24 | data[6] << 8;
  p.yResolution = static_cast<uint32_t>(data[7]) << 20;
  p.progressive = data[8] & 1;
  p.quality = static_cast<int8_t>(data[9]);
  p.fullChroma = data[10] & 3;
  p.smoothing = static_cast<int8_t>(data[11]);
  p.optimize = data[8] & 2;
  // Bit 2 of byte 8 triples the length, up to 196605; bit 3 adds 60000 to the EXIF length below,
  // up to 125535.
  p.iccLength = (data[12] | data[13] << 8) * ((data[8] & 4) ? 3 : 1);
  p.exifLength = (data[14] | data[15] << 8) + ((data[8] & 8) ? 60000 : 0);
  Job job{data + 16, size - 16, 0, 0, {}, 0};
  const int components = p.bitsPerPixel == 8 ? 1 : p.bitsPerPixel / 8;
  // At 24 bits and width 100 a row is 300 bytes. Depths giving no components or more than 10 get
  // 0, so GetRow writes nothing.
  job.rowSize =
      components > 0 && components <= 10 ? p.width * static_cast<uint32_t>(components) : 0;
  p.iccContext = p.exifContext = &job;
  p.iccCallback = p.exifCallback = Source;
  // Rejected parameters are a normal outcome; only a completed image is decoded.
  if (HBZCompressJPEG(GetRow, Write, &p, &job) != 1) return 0;
  JpegImageInfo info{};
  HBZDecompressJPEG(Read, PutRow, Rewind, &info, &job);
  return 0;
}
