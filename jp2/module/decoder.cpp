// Decompression: the coded file, held in memory, is checked by the file
// layer, then read by OpenJPEG (strictly: a file cut short is an error), and
// its components are turned into rows of 8-bit grey or RGB.
#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "jp2/module/module.h"
#include "jp2/module/opj.h"

namespace lwf {
namespace {

// The read cursor that the three callbacks below share. It borrows the bytes, and pos stays
// between 0 and size because reads are cut to what is left and skips and seeks past either end are
// refused; size - pos therefore cannot wrap.
struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// With size 10, pos 8 and count 4 this returns 2; the next call returns -1, which is how OpenJPEG
// is told of the end of the data.
OPJ_SIZE_T SourceRead(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* s = static_cast<Source*>(user);
  if (s->pos >= s->size) return OPJ_SIZE_T(-1);
  const size_t n = std::min<size_t>(count, s->size - s->pos);
  std::memcpy(buffer, s->data + s->pos, n);
  s->pos += n;
  return n;
}

// A skip that would leave the buffer is refused whole, with the cursor unmoved, rather than cut
// short.
OPJ_OFF_T SourceSkip(OPJ_OFF_T count, void* user) {
  auto* s = static_cast<Source*>(user);
  if (count < 0 ? size_t(-count) > s->pos : size_t(count) > s->size - s->pos) return -1;
  s->pos += count;
  return count;
}

// A position equal to size is accepted; the read after it reports the end.
OPJ_BOOL SourceSeek(OPJ_OFF_T pos, void* user) {
  auto* s = static_cast<Source*>(user);
  if (pos < 0 || size_t(pos) > s->size) return OPJ_FALSE;
  s->pos = size_t(pos);
  return OPJ_TRUE;
}

// An OpenJPEG decoder over the file in memory, its header read.
struct Session {
  // The stream keeps this member's address, so a Session must stay where it is once opened.
  // Members are destroyed in reverse order, so source outlives the stream.
  Source source{};
  std::unique_ptr<opj_codec_t, CodecDeleter> codec;
  std::unique_ptr<opj_stream_t, StreamDeleter> stream;
  std::unique_ptr<opj_image_t, ImageDeleter> image;
};

// Needs d.layout filled in by ReadLayout. After a failure the Session still owns, and frees,
// whatever was created.
Result Open(const Decoder& d, bool threads, Session* s) {
  // A JP2 file goes to OpenJPEG whole, for its palette and channel
  // definitions; a bare codestream as it is.
  s->source = Source{d.data, d.size, 0};
  s->codec.reset(opj_create_decompress(d.layout.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!s->codec) return kNoMemory;
  Silence(s->codec.get());
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  if (!opj_setup_decoder(s->codec.get(), &p)) return kCodecFailed;
  opj_decoder_set_strict_mode(s->codec.get(), OPJ_TRUE);
  // OpenJPEG wants the thread count after the decoder is set up and before the header is read.
  if (threads) opj_codec_set_threads(s->codec.get(), std::max(1, opj_get_num_cpus()));

  s->stream.reset(opj_stream_create(1 << 20, OPJ_TRUE));
  if (!s->stream) return kNoMemory;
  opj_stream_set_user_data(s->stream.get(), &s->source, nullptr);
  opj_stream_set_user_data_length(s->stream.get(), d.size);
  opj_stream_set_read_function(s->stream.get(), SourceRead);
  opj_stream_set_skip_function(s->stream.get(), SourceSkip);
  opj_stream_set_seek_function(s->stream.get(), SourceSeek);

  opj_image_t* image = nullptr;
  const bool read = opj_read_header(s->stream.get(), s->codec.get(), &image);
  // Ownership is taken before the tests, so an image handed back by a failed read is freed too.
  s->image.reset(image);
  if (!read || !image || image->numcomps == 0 || image->x1 <= image->x0 || image->y1 <= image->y0)
    return kCorrupt;
  return kOk;
}

// Samples of one component on the image grid: the sample that covers each
// column and row (so that subsampled components are repeated), scaled from
// the component's precision to 8 bits.
struct Plane {
  const OPJ_INT32* data = nullptr;
  uint32_t stride = 0;
  std::vector<uint32_t> column, row;
  // offset moves signed samples up to start at zero: at 8 bits it is 128, so -128 becomes 0 and
  // 127 becomes 255.
  int64_t offset = 0, max = 255;
};

// Call only after opj_decode, which supplies the samples. The Plane points into the image and must
// not outlive it.
Result MakePlane(const opj_image_t& image, const opj_image_comp_t& c, Plane* p) {
  if (!c.data || c.w == 0 || c.h == 0 || c.dx == 0 || c.dy == 0 || c.prec == 0 || c.prec > 31)
    return kUnsupported;
  p->data = c.data;
  p->stride = c.w;
  p->offset = c.sgnd ? int64_t{1} << (c.prec - 1) : 0;
  p->max = (int64_t{1} << c.prec) - 1;
  const uint32_t width = image.x1 - image.x0, height = image.y1 - image.y0;
  p->column.resize(width);
  p->row.resize(height);
  for (uint32_t x = 0; x < width; ++x) {
    // The sum is 64-bit so that it cannot wrap. With image.x0 = 3, dx = 2 and c.x0 = 2, column 0
    // gives 3 / 2 - 2 = -1, which the clamp turns into sample 0.
    const int64_t at = int64_t((uint64_t(image.x0) + x) / c.dx) - c.x0;
    p->column[x] = uint32_t(std::clamp<int64_t>(at, 0, c.w - 1));
  }
  for (uint32_t y = 0; y < height; ++y) {
    const int64_t at = int64_t((uint64_t(image.y0) + y) / c.dy) - c.y0;
    p->row[y] = uint32_t(std::clamp<int64_t>(at, 0, c.h - 1));
  }
  return kOk;
}

inline int Sample(const Plane& p, const OPJ_INT32* line, uint32_t x) {
  const int64_t v = std::clamp<int64_t>(int64_t(line[p.column[x]]) + p.offset, 0, p.max);
  // Scales with rounding: at 12 bits, 2048 gives (2048 * 255 + 2047) / 4095 = 128.
  return p.max == 255 ? int(v) : int((v * 255 + p.max / 2) / p.max);
}

uint8_t Clamp8(double v) {
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// Whether three components hold luma and chroma rather than RGB: the file
// says so, or (without a colour box) the chroma is subsampled as only luma
// and chroma ever are.
bool IsLumaChroma(const Decoder& d, const opj_image_t& image) {
  if (d.layout.enumeratedColour == 18) return true;
  // Any other enumerated colour space rules out luma and chroma, even when components are
  // subsampled.
  if (d.layout.enumeratedColour != 0 || image.numcomps < 3) return false;
  const opj_image_comp_t* c = image.comps;
  return c[0].dx == 1 && c[0].dy == 1 && (c[1].dx > 1 || c[1].dy > 1 || c[2].dx > 1 || c[2].dy > 1);
}

}  // namespace

// The size marker is checked against the module's limits before OpenJPEG sees the data. The
// session ends here, and Decompress opens its own.
Result ReadHeader(Decoder* d) {
  if (Result r = ReadLayout(d->data, d->size, &d->layout); r != kOk) return r;
  CodestreamSize size;
  if (Result r = ReadCodestreamSize(d->layout.codestream, d->layout.codestreamSize, &size);
      r != kOk)
    return r;
  Session s;
  if (Result r = Open(*d, false, &s); r != kOk) return r;
  const opj_image_t& image = *s.image;
  if (image.x1 - image.x0 != size.x1 - size.x0 || image.y1 - image.y0 != size.y1 - size.y0)
    return kCorrupt;
  d->width = image.x1 - image.x0;
  d->height = image.y1 - image.y0;
  // A palette can turn one coded component into three channels, so the layout's count comes before
  // the codestream's.
  const uint32_t channels = d->layout.channels ? d->layout.channels : image.numcomps;
  // Two channels deliver only the first, as grey; a fourth and later are dropped.
  d->channels = channels >= 3 ? 3 : 1;
  d->colour = d->layout.enumeratedColour == 16   ? uint32_t(JP2_COLOUR_SRGB)
              : d->layout.enumeratedColour == 17 ? uint32_t(JP2_COLOUR_GREY)
                                                 : 0;
  return kOk;
}

Result Decompress(const Decoder& d) {
  if (!d.putRow) return kNotReady;
  Session s;
  if (Result r = Open(d, true, &s); r != kOk) return r;
  if (!opj_decode(s.codec.get(), s.stream.get(), s.image.get()) ||
      !opj_end_decompress(s.codec.get(), s.stream.get()))
    return kCorrupt;
  const opj_image_t& image = *s.image;
  // Rows must have the shape ReadHeader announced. The component count is compared only now, after
  // decoding, when a palette has been applied.
  if (image.x1 - image.x0 != d.width || image.y1 - image.y0 != d.height ||
      (image.numcomps >= 3 ? 3u : 1u) != d.channels)
    return kCorrupt;

  Plane planes[3];
  for (uint32_t k = 0; k < d.channels; ++k) {
    if (Result r = MakePlane(image, image.comps[k], &planes[k]); r != kOk) return r;
  }
  const bool lumaChroma = d.channels == 3 && IsLumaChroma(d, image);

  // One buffer serves all rows, so its contents hold for the callback only until it returns.
  std::vector<uint8_t> row(size_t(d.width) * d.channels);
  for (uint32_t y = 0; y < d.height; ++y) {
    const OPJ_INT32* lines[3];
    for (uint32_t k = 0; k < d.channels; ++k)
      lines[k] = planes[k].data + size_t(planes[k].row[y]) * planes[k].stride;
    uint8_t* out = row.data();
    if (d.channels == 1) {
      for (uint32_t x = 0; x < d.width; ++x) out[x] = uint8_t(Sample(planes[0], lines[0], x));
    } else if (!lumaChroma) {
      for (uint32_t x = 0; x < d.width; ++x, out += 3) {
        for (int k = 0; k < 3; ++k) out[k] = uint8_t(Sample(planes[k], lines[k], x));
      }
    } else {
      for (uint32_t x = 0; x < d.width; ++x, out += 3) {
        const double luma = Sample(planes[0], lines[0], x);
        const double cb = Sample(planes[1], lines[1], x) - 128.0;
        const double cr = Sample(planes[2], lines[2], x) - 128.0;
        // Luma 100, cb 0 and cr 100 give 240.2, 28.59 and 100, stored as 240, 29 and 100. Strong
        // chroma can overshoot 0 to 255, hence Clamp8.
        out[0] = Clamp8(luma + 1.402 * cr);
        out[1] = Clamp8(luma - 0.344136 * cb - 0.714136 * cr);
        out[2] = Clamp8(luma + 1.772 * cb);
      }
    }
    // The callback gets row numbers counted from 1, so the last call passes the height.
    if (!d.putRow(d.putRowContext, row.data(), y + 1)) return kAborted;
  }
  return kOk;
}

}  // namespace lwf
