// HBZGetInfoJPEG and HBZDecompressJPEG over arbitrary data. The last byte
// picks the scale, which marker sinks are set, whether one of them refuses
// and a colour-space override; inputs of odd size go through
// HBZDecompressJPEGWithReport instead, whose texts are read whole. Every
// delivered byte is read, so that a sanitizer sees any uninitialised or
// out-of-bounds row.
#include <quarn/jpeg.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos;
  const JpegImageInfo* info;  // rows are as wide as it says
  uint32_t sum;
  int sinkCalls;
  int refuseAt;
};

int32_t Read(void* c, uint8_t* buffer, uint32_t capacity) {
  auto* in = static_cast<Input*>(c);
  size_t n = in->size - in->pos;
  if (n > capacity) n = capacity;
  if (n > 0) std::memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int32_t>(n);
}

int32_t Rewind(void* c, int64_t, int32_t) {
  static_cast<Input*>(c)->pos = 0;
  return 1;
}

int32_t Sink(void* c, const uint8_t* bytes, int32_t count) {
  auto* in = static_cast<Input*>(c);
  for (int32_t i = 0; i < count; ++i) in->sum += bytes[i];
  return in->sinkCalls++ == in->refuseAt ? 0 : count;
}

int32_t PutRow(void* c, const uint8_t* row, uint32_t) {
  auto* in = static_cast<Input*>(c);
  const size_t n =
      static_cast<size_t>(in->info->width) * static_cast<size_t>(in->info->bitsPerPixel / 8);
  for (size_t i = 0; i < n; ++i) in->sum += row[i];
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t mode = size > 0 ? data[size - 1] : 0;
  JpegImageInfo info{};
  Input in{data, size, 0, &info, 0, 0, (mode & 0x40) ? 1 : -1};
  info.exifContext = &in;
  info.exifCallback = Sink;
  if (HBZGetInfoJPEG(Read, Rewind, &info, &in) != 1) return 0;
  // Keep the work per input small: the fuzzer looks for faults, and a large
  // declared image is only slow.
  if (static_cast<uint64_t>(info.width) * info.height > (1u << 22)) return 0;
  static const int32_t scales[] = {1, 2, 4, 8};
  info.scaleDenom = scales[mode & 3];
  info.hasIcc = (mode & 0x04) != 0;
  info.iccContext = &in;
  info.iccCallback = Sink;
  info.hasExif = (mode & 0x08) != 0;
  info.overrideColorSpace = (mode & 0x80) != 0;
  info.colorSpace = (mode >> 4) & 7;
  in.sinkCalls = 0;
  if (size % 2 == 0) {
    HBZDecompressJPEG(Read, PutRow, Rewind, &info, &in);
  } else {
    JpegDecodeReport report;
    HBZDecompressJPEGWithReport(Read, PutRow, Rewind, &info, &in, &report);
    for (const char* text : {report.firstWarning, report.lastWarning, report.error})
      in.sum += static_cast<uint32_t>(std::strlen(text));
  }
  return static_cast<int>(in.sum & 0);
}
