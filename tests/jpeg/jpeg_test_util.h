// Helpers of the JPEG tests: seeded test images, the three functions driven
// over byte vectors, PSNR, and a marker walker of the tests' own that reads
// a JPEG file's header segments independently of libjpeg.
#pragma once

#include <quarn/jpeg.h>

#include <gtest/gtest.h>

#include "image_util.h"
#include "test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quarn::jpeg_test {

using quarn::test::Image;
using quarn::test::PhotoLike;
using quarn::test::ToPnm;

inline double Psnr(const Image& a, const Image& b) {
  EXPECT_EQ(a.pixels.size(), b.pixels.size());
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.pixels.size())));
}

inline JpegCompressParams Params(const Image& img, int quality = 90) {
  JpegCompressParams p{};
  p.width = img.width;
  p.height = img.height;
  p.bitsPerPixel = img.components * 8;
  p.xResolution = QUARN_JPEG_DPK_300_DPI;
  p.yResolution = QUARN_JPEG_DPK_300_DPI;
  p.quality = quality;
  return p;
}

// A byte block handed out by a marker source callback.
struct MarkerSource {
  MarkerSource() = default;
  explicit MarkerSource(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
  size_t taken = 0;
  std::vector<int32_t> requests;

  static int32_t Fill(void* context, uint8_t* buffer, int32_t count) {
    auto* s = static_cast<MarkerSource*>(context);
    s->requests.push_back(count);
    for (int32_t i = 0; i < count; ++i)
      buffer[i] = s->taken < s->bytes.size() ? s->bytes[s->taken++] : 0xEE;
    return count;
  }
};

// One compression over callbacks that record what they saw.
struct CompressRun {
  const Image* image = nullptr;
  std::vector<uint8_t> out;
  std::vector<uint64_t> blocks;  // sizes handed to the write callback
  uint32_t rowCalls = 0;
  std::vector<uint32_t> rowIndexes;
  int64_t failRowAt = -1;      // get-row returns 0 for this row index
  int64_t refuseWriteAt = -1;  // the write callback refuses this block (0-based)
  int32_t result = -1;

  static int32_t GetRow(void* context, uint8_t* row, uint32_t index) {
    auto* r = static_cast<CompressRun*>(context);
    ++r->rowCalls;
    r->rowIndexes.push_back(index);
    if (static_cast<int64_t>(index) == r->failRowAt) return 0;
    if (index < r->image->height) std::memcpy(row, r->image->Row(index), r->image->RowSize());
    return 1;
  }
  static int32_t Write(void* context, const uint8_t* bytes, uint64_t count) {
    auto* r = static_cast<CompressRun*>(context);
    if (static_cast<int64_t>(r->blocks.size()) == r->refuseWriteAt) return 0;
    r->blocks.push_back(count);
    r->out.insert(r->out.end(), bytes, bytes + count);
    return 1;
  }
};

inline CompressRun Compress(const Image& img, const JpegCompressParams& p) {
  CompressRun run;
  run.image = &img;
  run.result = HBZCompressJPEG(CompressRun::GetRow, CompressRun::Write, &p, &run);
  return run;
}

inline std::vector<uint8_t> Encode(const Image& img, int quality = 90) {
  CompressRun run = Compress(img, Params(img, quality));
  EXPECT_EQ(run.result, 1);
  return run.out;
}

// Collects what a marker sink receives.
struct MarkerSink {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> calls;
  int64_t refuseAt = -1;  // this call (0-based) takes one byte less

  static int32_t Take(void* context, const uint8_t* bytes, int32_t count) {
    auto* s = static_cast<MarkerSink*>(context);
    if (static_cast<int64_t>(s->calls.size()) == s->refuseAt) return count - 1;
    s->calls.push_back(count);
    s->bytes.insert(s->bytes.end(), bytes, bytes + count);
    return count;
  }
};

// JPEG data served in reads of a chosen size (at most the capacity).
struct DataSource {
  const std::vector<uint8_t>* data = nullptr;
  size_t pos = 0;
  size_t readSize = 4096;
  int rewinds = 0;
  std::vector<uint32_t> capacities;

  static int32_t Read(void* context, uint8_t* buffer, uint32_t capacity) {
    auto* s = static_cast<DataSource*>(context);
    s->capacities.push_back(capacity);
    const size_t n =
        std::min({static_cast<size_t>(capacity), s->readSize, s->data->size() - s->pos});
    if (n > 0) std::memcpy(buffer, s->data->data() + s->pos, n);
    s->pos += n;
    return static_cast<int32_t>(n);
  }
  static int32_t Rewind(void* context, int64_t offset, int32_t origin) {
    auto* s = static_cast<DataSource*>(context);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(origin, 0);
    ++s->rewinds;
    s->pos = 0;
    return 1;
  }
};

struct DecompressRun {
  DataSource source;
  JpegImageInfo info{};
  Image image;
  std::vector<uint32_t> rowCounts;  // third argument of each put-row call
  int64_t refuseRowAt = -1;         // put-row returns 0 for this call (0-based)
  int32_t result = -1;

  static int32_t PutRow(void* context, const uint8_t* row, uint32_t rowsSoFar) {
    auto* r = static_cast<DecompressRun*>(context);
    if (static_cast<int64_t>(r->rowCounts.size()) == r->refuseRowAt) return 0;
    r->rowCounts.push_back(rowsSoFar);
    if (r->image.pixels.empty()) {
      r->image.width = r->info.width;
      r->image.height = r->info.height;
      r->image.components = r->info.bitsPerPixel / 8;
    }
    r->image.pixels.insert(r->image.pixels.end(), row, row + r->image.RowSize());
    return 1;
  }
};

// Decompresses data; the caller may prepare the record through setup.
inline DecompressRun Decompress(const std::vector<uint8_t>& data,
                                const std::function<void(JpegImageInfo&)>& setup = nullptr) {
  DecompressRun run;
  run.source.data = &data;
  if (setup) setup(run.info);
  run.result = HBZDecompressJPEG(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                                 &run.info, &run);
  return run;
}

inline Image Decode(const std::vector<uint8_t>& data) {
  DecompressRun run = Decompress(data);
  EXPECT_EQ(run.result, 1);
  return run.image;
}

struct InfoRun {
  DataSource source;
  JpegImageInfo info{};
  int32_t result = -1;
};

inline InfoRun GetInfo(const std::vector<uint8_t>& data,
                       const std::function<void(JpegImageInfo&)>& setup = nullptr) {
  InfoRun run;
  run.source.data = &data;
  if (setup) setup(run.info);
  run.result = HBZGetInfoJPEG(DataSource::Read, DataSource::Rewind, &run.info, &run.source);
  return run;
}

// ---- Marker walker -------------------------------------------------------

// One header segment: marker code (0xE0 for APP0, ...), where its marker
// starts in the file, its length field and its data (after the length).
struct Segment {
  uint8_t marker = 0;
  size_t offset = 0;
  unsigned length = 0;
  std::vector<uint8_t> data;
};

// The segments from SOI up to and including the first SOS. Fails the test
// (and returns what it has) on anything that does not parse.
inline std::vector<Segment> WalkMarkers(const std::vector<uint8_t>& file) {
  std::vector<Segment> out;
  if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) {
    ADD_FAILURE() << "no SOI";
    return out;
  }
  out.push_back(Segment{0xD8, 0, 0, {}});
  size_t pos = 2;
  while (pos + 4 <= file.size()) {
    if (file[pos] != 0xFF) {
      ADD_FAILURE() << "no marker at offset " << pos;
      return out;
    }
    Segment s;
    s.marker = file[pos + 1];
    s.offset = pos;
    s.length = (file[pos + 2] << 8) | file[pos + 3];
    if (s.length < 2 || pos + 2 + s.length > file.size()) {
      ADD_FAILURE() << "bad length at offset " << pos;
      return out;
    }
    s.data.assign(file.begin() + static_cast<long>(pos + 4),
                  file.begin() + static_cast<long>(pos + 2 + s.length));
    pos += 2 + s.length;
    out.push_back(std::move(s));
    if (out.back().marker == 0xDA) return out;
  }
  ADD_FAILURE() << "no SOS";
  return out;
}

inline std::vector<uint8_t> MarkerCodes(const std::vector<Segment>& segments) {
  std::vector<uint8_t> codes;
  for (const Segment& s : segments) codes.push_back(s.marker);
  return codes;
}

inline const Segment* FindMarker(const std::vector<Segment>& segments, uint8_t marker,
                                 size_t nth = 0) {
  for (const Segment& s : segments)
    if (s.marker == marker && nth-- == 0) return &s;
  return nullptr;
}

inline unsigned Be16(const std::vector<uint8_t>& d, size_t at) {
  return (d.at(at) << 8) | d.at(at + 1);
}

// A marker segment with the given data, ready to splice into a file.
inline std::vector<uint8_t> MarkerBytes(uint8_t marker, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> m(4 + data.size());
  m[0] = 0xFF;
  m[1] = marker;
  m[2] = static_cast<uint8_t>((data.size() + 2) >> 8);
  m[3] = static_cast<uint8_t>((data.size() + 2) & 0xFF);
  std::copy(data.begin(), data.end(), m.begin() + 4);
  return m;
}

// The file with a segment removed and / or bytes inserted at an offset.
inline std::vector<uint8_t> Without(const std::vector<uint8_t>& file, const Segment& s) {
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<long>(s.offset));
  out.insert(out.end(), file.begin() + static_cast<long>(s.offset + 2 + s.length), file.end());
  return out;
}
inline std::vector<uint8_t> Inserted(const std::vector<uint8_t>& file, size_t at,
                                     const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<long>(at));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), file.begin() + static_cast<long>(at), file.end());
  return out;
}

// The file with its first scan repeated times more before EOI: a
// progressive file stays decodable up to the decoder's scan limit, a
// single-scan file has data its decoder does not expect.
inline std::vector<uint8_t> ScanRepeated(const std::vector<uint8_t>& file, int times) {
  const Segment sos = WalkMarkers(file).back();
  size_t end = sos.offset + 2 + sos.length;
  while (end + 1 < file.size() && !(file[end] == 0xFF && file[end + 1] != 0 &&
                                    (file[end + 1] < 0xD0 || file[end + 1] > 0xD7)))
    ++end;
  std::vector<uint8_t> out(file.begin(), file.end() - 2);
  for (int i = 0; i < times; ++i)
    out.insert(out.end(), file.begin() + static_cast<long>(sos.offset),
               file.begin() + static_cast<long>(end));
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace quarn::jpeg_test
