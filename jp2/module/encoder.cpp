// Compression: the rows are gathered into an OpenJPEG image, coded into a
// codestream in memory and handed to the caller, inside the JP2 boxes when a
// file is asked for.
#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "jp2/module/module.h"
#include "jp2/module/opj.h"

namespace lwf {
namespace {

// The codestream as OpenJPEG writes it.
struct Sink {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

OPJ_SIZE_T SinkWrite(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  try {
    if (sink->pos + count > sink->bytes.size()) sink->bytes.resize(sink->pos + count);
    std::memcpy(sink->bytes.data() + sink->pos, buffer, count);
    sink->pos += count;
    return count;
  } catch (...) {
    return OPJ_SIZE_T(-1);
  }
}

OPJ_OFF_T SinkSkip(OPJ_OFF_T count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (count < 0 && size_t(-count) > sink->pos) return -1;
  sink->pos += count;
  return count;
}

OPJ_BOOL SinkSeek(OPJ_OFF_T pos, void* user) {
  if (pos < 0) return OPJ_FALSE;
  static_cast<Sink*>(user)->pos = size_t(pos);
  return OPJ_TRUE;
}

// Whether the span [begin, end) of the grid keeps at least one sample at
// each of the first levels resolutions.
bool KeepsSamples(uint64_t begin, uint64_t end, int levels) {
  for (int k = 0; k < levels; ++k) {
    const uint64_t step = uint64_t{1} << k;
    if ((end + step - 1) / step <= (begin + step - 1) / step) return false;
  }
  return true;
}

// Resolution levels: OpenJPEG's default of six, fewer where a tile is too
// small for them. OpenJPEG wants a tile at least 2^(levels - 1) wide and
// high, and a tile with an empty resolution does not come back exactly from
// its lossless coding, so every tile, the narrow ones at the right and
// bottom edges too, must keep samples at every level.
int Levels(const Coder& c, uint32_t tileWidth, uint32_t tileHeight) {
  auto fits = [](uint64_t origin, uint64_t size, uint64_t tile, int levels) {
    const uint64_t end = origin + size;
    const uint64_t last = origin + (size - 1) / tile * tile;
    return KeepsSamples(origin, std::min(end, origin + tile), levels) &&
           KeepsSamples(last, end, levels);
  };
  int levels = 6;
  while (levels > 1 &&
         !((std::min(tileWidth, tileHeight) >> (levels - 1)) > 0 &&
           fits(c.x0, c.width, tileWidth, levels) && fits(c.y0, c.height, tileHeight, levels)))
    --levels;
  return levels;
}

// One coding pass over the image; ratio is the compression ratio of the
// last layer (0: as good as the wavelet allows).
Result EncodeOnce(const Coder& c, opj_image_t* image, double ratio, std::vector<uint8_t>* out) {
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  const uint32_t tileWidth = c.tileWidth ? std::min(c.tileWidth, c.width) : c.width;
  const uint32_t tileHeight = c.tileHeight ? std::min(c.tileHeight, c.height) : c.height;
  if (tileWidth < c.width || tileHeight < c.height || c.x0 || c.y0) {
    // The tile grid starts where the image does.
    p.tile_size_on = OPJ_TRUE;
    p.cp_tx0 = int(c.x0);
    p.cp_ty0 = int(c.y0);
    p.cp_tdx = int(tileWidth);
    p.cp_tdy = int(tileHeight);
  }
  p.numresolution = Levels(c, tileWidth, tileHeight);
  p.irreversible = c.reversible ? 0 : 1;
  p.tcp_mct = c.components == 3 ? 1 : 0;
  p.cp_disto_alloc = 1;
  p.tcp_numlayers = int(c.layers);
  // Layers from coarse to fine, each twice the size of the one before.
  for (uint32_t i = 0; i < c.layers; ++i) {
    const double step = std::ldexp(1.0, int(c.layers - 1 - i));
    p.tcp_rates[i] = ratio > 0 ? float(ratio * step) : (i + 1 == c.layers ? 0.0f : float(step * 4));
  }

  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_compress(OPJ_CODEC_J2K));
  if (!codec) return kNoMemory;
  Silence(codec.get());
  if (!opj_setup_encoder(codec.get(), &p, image)) return kCodecFailed;
  opj_codec_set_threads(codec.get(), std::max(1, opj_get_num_cpus()));

  Sink sink;
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(1 << 20, OPJ_FALSE));
  if (!stream) return kNoMemory;
  opj_stream_set_user_data(stream.get(), &sink, nullptr);
  opj_stream_set_write_function(stream.get(), SinkWrite);
  opj_stream_set_skip_function(stream.get(), SinkSkip);
  opj_stream_set_seek_function(stream.get(), SinkSeek);
  if (!opj_start_compress(codec.get(), image, stream.get()) ||
      !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get()))
    return kCodecFailed;
  stream.reset();  // flushes what is left into the sink
  *out = std::move(sink.bytes);
  return kOk;
}

// An OpenJPEG image of the packed rows.
std::unique_ptr<opj_image_t, ImageDeleter> MakeImage(const Coder& c,
                                                     const std::vector<uint8_t>& pixels) {
  opj_image_cmptparm_t parms[3];
  std::memset(parms, 0, sizeof parms);
  for (uint16_t k = 0; k < c.components; ++k) {
    parms[k].dx = parms[k].dy = 1;
    parms[k].w = c.width;
    parms[k].h = c.height;
    parms[k].x0 = c.x0;
    parms[k].y0 = c.y0;
    parms[k].prec = 8;
    parms[k].sgnd = 0;
  }
  std::unique_ptr<opj_image_t, ImageDeleter> image(
      opj_image_create(c.components, parms, c.components == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!image) return image;
  image->x0 = c.x0;
  image->y0 = c.y0;
  image->x1 = c.x0 + c.width;
  image->y1 = c.y0 + c.height;
  const size_t count = size_t(c.width) * c.height;
  for (uint16_t k = 0; k < c.components; ++k) {
    OPJ_INT32* to = image->comps[k].data;
    const uint8_t* from = pixels.data() + k;
    for (size_t i = 0; i < count; ++i) to[i] = from[i * c.components];
  }
  return image;
}

bool Send(const Coder& c, const uint8_t* bytes, uint64_t count) {
  return count == 0 || c.output(c.outputContext, bytes, count) != 0;
}

}  // namespace

Result Compress(const Coder& c) {
  if (!c.input || !c.output || c.width == 0 || c.height == 0) return kNotReady;
  if (c.bits != 8) return kUnsupported;
  if (c.colour != (c.components == 1 ? JP2_COLOUR_GREY : JP2_COLOUR_SRGB)) return kBadArgument;
  if (uint64_t(c.width) * c.height > kMaxSamples / c.components) return kTooLarge;
  if (uint64_t(c.x0) + c.width > 0xFFFFFFFFu || uint64_t(c.y0) + c.height > 0xFFFFFFFFu)
    return kBadArgument;

  const size_t rowBytes = size_t(c.width) * c.components;
  std::vector<uint8_t> pixels(rowBytes * c.height);
  for (uint32_t y = 0; y < c.height; ++y) {
    if (!c.input(c.inputContext, pixels.data() + rowBytes * y, y)) return kAborted;
  }

  // The rate control works from an estimate of the headers, so a codestream
  // may come out a little above its target; it is coded again, tighter,
  // until it fits (or gives up after a few tries and keeps the smallest).
  const uint64_t raw = uint64_t(rowBytes) * c.height;
  const bool limited = c.targetSize > 0 && c.targetSize < raw;
  double ratio = limited ? double(raw) / double(c.targetSize) : 0.0;
  std::vector<uint8_t> codestream;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // OpenJPEG takes the samples of the image it codes, so each pass makes
    // its own.
    auto image = MakeImage(c, pixels);
    if (!image) return kNoMemory;
    std::vector<uint8_t> coded;
    if (Result r = EncodeOnce(c, image.get(), ratio, &coded); r != kOk) return r;
    if (codestream.empty() || coded.size() < codestream.size()) codestream = std::move(coded);
    if (!limited || codestream.size() <= c.targetSize) break;
    ratio *= double(codestream.size()) / double(c.targetSize) * 1.02;
  }
  pixels = {};

  if (c.fileFormat == 1) {
    FileFields f;
    f.width = c.width;
    f.height = c.height;
    f.components = c.components;
    f.bitsPerComponent = 8;
    f.enumeratedColour = c.components == 1 ? 17 : 16;
    for (int kind : {kCaptureResolution, kDisplayResolution}) {
      if (c.resolutionSet[kind])
        StoreResolution(c.vertical[kind], c.horizontal[kind], &f.resolution[kind]);
    }
    const std::vector<uint8_t> head = FileHead(f, codestream.size());
    if (!Send(c, head.data(), head.size())) return kWriteFailed;
  }
  if (!Send(c, codestream.data(), codestream.size())) return kWriteFailed;
  return kOk;
}

}  // namespace lwf
