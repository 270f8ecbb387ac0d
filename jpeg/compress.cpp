// HBZCompressJPEG: rows from the caller's get-row callback through libjpeg
// into 4096-byte blocks for the caller's write callback, with the file
// header markers this library adds (EXIF, ICC profile, resolution block).
//
// File header, in order:
//   SOI
//   APP0 JFIF        libjpeg's, for gray and YCbCr output (8- and 24-bit input)
//   APP1 EXIF        "Exif\0\0" + at most 65024 bytes from the EXIF callback
//   APP2 ICC_PROFILE one marker per 64512 bytes: "ICC_PROFILE\0", index, count, data
//   APP13 + APP14    for CMYK and YCCK output (32-bit input): the resolution
//                    block, then the Adobe marker libjpeg would have written
//                    first (it is switched off there and written here, so
//                    that APP13 comes before it)
// The rest (tables, frame, scans, EOI) is libjpeg's.
#include <quarn/jpeg.h>

#include "jpeg/glue.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// The records are shared with callers built elsewhere: natural alignment,
// 32-bit integers, 64-bit pointers, fields in their declared order.
static_assert(offsetof(JpegCompressParams, componentIds) == 28 &&
              offsetof(JpegCompressParams, optimize) == 60 &&
              offsetof(JpegCompressParams, iccLength) == 64 &&
              offsetof(JpegCompressParams, iccContext) == 72 &&
              offsetof(JpegCompressParams, exifCallback) == 104 &&
              sizeof(JpegCompressParams) == 112);
static_assert(offsetof(JpegImageInfo, scaleDenom) == 44 &&
              offsetof(JpegImageInfo, iccContext) == 56 && offsetof(JpegImageInfo, hasExif) == 72 &&
              offsetof(JpegImageInfo, overrideColorSpace) == 96 && sizeof(JpegImageInfo) == 104);

namespace quarn::jpeg {
namespace {

// Marker data comes from the source callbacks in pieces of at most this size.
constexpr int32_t kSourcePiece = 16128;
constexpr int32_t kMaxExif = 65024;
constexpr int32_t kIccChunk = 64512;
constexpr int32_t kMaxIccMarkers = 255;

// libjpeg's destination manager over the caller's write callback.
struct CallbackDestination {
  jpeg_destination_mgr pub;
  void* context;
  JpegWriteProc write;
  JOCTET* buffer;
};

// Everything one compression call works on. Plain data only (see glue.h).
struct CompressJob {
  jpeg_compress_struct cinfo;
  JpegErrorTrap trap;
  JpegGetRowProc getRow;
  JpegWriteProc write;
  const JpegCompressParams* params;
  void* context;
  uint8_t* row;      // (components + 1) * width bytes, from the heap
  bool started;      // jpeg_start_compress returned
  bool rowRefused;   // the get-row callback returned 0
  bool adobeMarker;  // libjpeg asked for an Adobe marker
};

CallbackDestination* Destination(j_compress_ptr cinfo) {
  return reinterpret_cast<CallbackDestination*>(cinfo->dest);
}

void InitDestination(j_compress_ptr cinfo) {
  CallbackDestination* d = Destination(cinfo);
  d->buffer = static_cast<JOCTET*>(
      (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kBlockSize));
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBlockSize;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  CallbackDestination* d = Destination(cinfo);
  if (CallGuarded(0, d->write, d->context, static_cast<const uint8_t*>(d->buffer),
                  uint64_t{kBlockSize}) == 0)
    ERREXIT(cinfo, JERR_FILE_WRITE);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBlockSize;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  CallbackDestination* d = Destination(cinfo);
  const uint64_t pending = kBlockSize - d->pub.free_in_buffer;
  if (pending > 0 &&
      CallGuarded(0, d->write, d->context, static_cast<const uint8_t*>(d->buffer), pending) == 0)
    ERREXIT(cinfo, JERR_FILE_WRITE);
}

void WriteBytes(j_compress_ptr cinfo, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) jpeg_write_m_byte(cinfo, p[i]);
}

void Write16(j_compress_ptr cinfo, unsigned v) {
  jpeg_write_m_byte(cinfo, static_cast<int>((v >> 8) & 0xFF));
  jpeg_write_m_byte(cinfo, static_cast<int>(v & 0xFF));
}

// Copies count bytes from a marker source callback into the open marker, in
// pieces of at most kSourcePiece bytes. Whatever the callback leaves
// unfilled is written as zeros.
void WriteFromSource(j_compress_ptr cinfo, JpegMarkerSourceProc source, void* sourceContext,
                     int32_t count, uint8_t* piece) {
  while (count > 0) {
    const int32_t n = std::min(count, kSourcePiece);
    std::memset(piece, 0, static_cast<size_t>(n));
    CallGuarded(0, source, sourceContext, piece, n);
    WriteBytes(cinfo, piece, static_cast<size_t>(n));
    count -= n;
  }
}

void WriteExifMarker(CompressJob& job, uint8_t* piece) {
  const JpegCompressParams& p = *job.params;
  if (p.exifLength <= 0 || p.exifCallback == nullptr) return;
  const int32_t n = std::min(p.exifLength, kMaxExif);
  jpeg_write_m_header(&job.cinfo, JPEG_APP0 + 1, static_cast<unsigned>(n + 6));
  WriteBytes(&job.cinfo, "Exif\0\0", 6);
  WriteFromSource(&job.cinfo, p.exifCallback, p.exifContext, n, piece);
}

void WriteIccMarkers(CompressJob& job, uint8_t* piece) {
  const JpegCompressParams& p = *job.params;
  if (p.iccLength <= 0 || p.iccCallback == nullptr) return;
  const int32_t markers =
      static_cast<int32_t>((static_cast<int64_t>(p.iccLength) + kIccChunk - 1) / kIccChunk);
  if (markers > kMaxIccMarkers) return;
  int32_t remaining = p.iccLength;
  for (int32_t i = 1; i <= markers; ++i) {
    const int32_t chunk = std::min(remaining, kIccChunk);
    jpeg_write_m_header(&job.cinfo, JPEG_APP0 + 2, static_cast<unsigned>(chunk + 14));
    WriteBytes(&job.cinfo, "ICC_PROFILE", 12);  // with its terminating zero
    jpeg_write_m_byte(&job.cinfo, i);
    jpeg_write_m_byte(&job.cinfo, markers);
    WriteFromSource(&job.cinfo, p.iccCallback, p.iccContext, chunk, piece);
    remaining -= chunk;
  }
}

// APP13: a resolution resource (id 0x03ED) in an image resource block, the
// densities as 16.16 fixed point in dots per inch, units "inches".
void WriteResolutionBlock(CompressJob& job) {
  j_compress_ptr c = &job.cinfo;
  jpeg_write_m_header(c, JPEG_APP0 + 13, 42);
  WriteBytes(c, "Photoshop 3.0", 14);  // with its terminating zero
  WriteBytes(c, "8BIM", 4);
  Write16(c, 0x03ED);
  Write16(c, 0);  // empty name, padded to even length
  Write16(c, 0);  // resource size, 32 bits: 16
  Write16(c, 16);
  Write16(c, c->X_density);
  Write16(c, 0);
  Write16(c, 1);  // horizontal resolution unit: pixels per inch
  Write16(c, 1);  // width unit: inches
  Write16(c, c->Y_density);
  Write16(c, 0);
  Write16(c, 1);
  Write16(c, 1);
}

// APP14 as libjpeg writes it: version 100, no flags, the colour transform.
void WriteAdobeMarker(CompressJob& job) {
  j_compress_ptr c = &job.cinfo;
  int transform = 0;
  if (c->jpeg_color_space == JCS_YCbCr)
    transform = 1;
  else if (c->jpeg_color_space == JCS_YCCK)
    transform = 2;
  jpeg_write_m_header(c, JPEG_APP0 + 14, 12);
  WriteBytes(c, "Adobe", 5);
  Write16(c, 100);
  Write16(c, 0);
  Write16(c, 0);
  jpeg_write_m_byte(c, transform);
}

void SetUp(void* state) {
  CompressJob& job = *static_cast<CompressJob*>(state);
  const JpegCompressParams& p = *job.params;
  j_compress_ptr c = &job.cinfo;

  jpeg_create_compress(c);
  auto* d = static_cast<CallbackDestination*>((*c->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(c), JPOOL_PERMANENT, sizeof(CallbackDestination)));
  d->pub.init_destination = InitDestination;
  d->pub.empty_output_buffer = EmptyOutputBuffer;
  d->pub.term_destination = TermDestination;
  d->context = job.context;
  d->write = job.write;
  d->buffer = nullptr;
  c->dest = &d->pub;

  c->image_width = p.width;
  c->image_height = p.height;
  int components;
  switch (p.bitsPerPixel) {
    case 8:
      components = 1;
      c->in_color_space = JCS_GRAYSCALE;
      break;
    case 24:
      components = 3;
      c->in_color_space = JCS_RGB;
      break;
    case 32:
      components = 4;
      c->in_color_space = JCS_CMYK;
      break;
    default:
      components = p.bitsPerPixel / 8;
      c->in_color_space = JCS_UNKNOWN;
      break;
  }
  c->input_components = components;
  // libjpeg refuses these too, but only after the row buffer would have been
  // sized by them.
  if (p.width > JPEG_MAX_DIMENSION || p.height > JPEG_MAX_DIMENSION)
    ERREXIT1(c, JERR_IMAGE_TOO_BIG, static_cast<unsigned>(JPEG_MAX_DIMENSION));
  if (components < 1 || components > MAX_COMPONENTS)
    ERREXIT2(c, JERR_COMPONENT_COUNT, components, MAX_COMPONENTS);

  const size_t rowSize = static_cast<size_t>(components + 1) * p.width;
  job.row = static_cast<uint8_t*>(std::calloc(std::max<size_t>(rowSize, 1), 1));
  if (job.row == nullptr) ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);

  jpeg_set_defaults(c);
  jpeg_set_quality(c, p.quality, TRUE);
  c->density_unit = 1;
  c->X_density = DensityFromResolution(p.xResolution);
  c->Y_density = DensityFromResolution(p.yResolution);
  c->optimize_coding = p.optimize != 0 ? TRUE : FALSE;
  // libjpeg's range; its arithmetic is not made for values outside it.
  c->smoothing_factor = std::clamp(p.smoothing, 0, 100);
  if (p.fullChroma == 1 && c->num_components > 1) {
    c->comp_info[0].h_samp_factor = 1;
    c->comp_info[0].v_samp_factor = 1;
  }
  if (p.progressive != 0) {
    c->optimize_coding = FALSE;
    jpeg_simple_progression(c);
  }
  job.adobeMarker = c->write_Adobe_marker != FALSE;
  c->write_Adobe_marker = FALSE;

  jpeg_start_compress(c, TRUE);
  job.started = true;

  auto* piece = static_cast<uint8_t*>(
      (*c->mem->alloc_small)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE, kSourcePiece));
  WriteExifMarker(job, piece);
  WriteIccMarkers(job, piece);
  if (job.adobeMarker) {
    WriteResolutionBlock(job);
    WriteAdobeMarker(job);
  }
}

void WriteRows(void* state) {
  CompressJob& job = *static_cast<CompressJob*>(state);
  j_compress_ptr c = &job.cinfo;
  JSAMPROW rows[1] = {job.row};
  while (c->next_scanline < c->image_height) {
    if (CallGuarded(0, job.getRow, job.context, job.row, static_cast<uint32_t>(c->next_scanline)) ==
        0) {
      job.rowRefused = true;
      return;
    }
    jpeg_write_scanlines(c, rows, 1);
  }
}

void Finish(void* state) {
  jpeg_finish_compress(&static_cast<CompressJob*>(state)->cinfo);
}

void Destroy(void* state) {
  jpeg_destroy_compress(&static_cast<CompressJob*>(state)->cinfo);
}

}  // namespace
}  // namespace quarn::jpeg

int32_t HBZCompressJPEG(JpegGetRowProc getRow, JpegWriteProc write,
                        const JpegCompressParams* params, void* context) noexcept {
  using namespace quarn::jpeg;
  try {
    if (getRow == nullptr || write == nullptr) return 1;
    if (params == nullptr) return 0;
    CompressJob job{};
    InitErrorTrap(job.trap);
    job.cinfo.err = &job.trap.mgr;
    job.getRow = getRow;
    job.write = write;
    job.params = params;
    job.context = context;

    int32_t result = 1;
    if (!RunTrapped(job.trap, SetUp, &job) || !RunTrapped(job.trap, WriteRows, &job) ||
        job.rowRefused)
      result = 0;
    std::free(job.row);
    job.row = nullptr;
    // After an early stop libjpeg refuses to finish the unfinished image, so
    // no trailer and no partial block is written.
    if (job.started && !RunTrapped(job.trap, Finish, &job)) result = 0;
    RunTrapped(job.trap, Destroy, &job);
    return result;
  } catch (...) {
    return 0;
  }
}
