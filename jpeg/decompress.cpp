// HBZDecompressJPEG, HBZDecompressJPEGWithReport and HBZGetInfoJPEG: JPEG
// data from the caller's read callback in 4096-byte reads, through libjpeg,
// into rows for the put-row callback or into a JpegImageInfo. The reporting
// variant attaches its report to the error trap, which writes libjpeg's
// warnings and fatal error into it.
//
// Both install handlers of their own for APP1 ("Exif\0") and APP2
// ("ICC_PROFILE\0") markers; libjpeg keeps its handling of APP0 (JFIF) and
// APP14 (Adobe) and skips the rest. A handler hands the marker's data (after
// its identifier, and for ICC after the index and count bytes) to the sink
// the caller set, straight from the source buffer in pieces of at most 4096
// bytes, so a profile split over several markers arrives as the
// concatenation of their data in file order. A sink that takes fewer bytes
// than offered stops header reading at that marker.
#include <quarn/jpeg.h>

#include "jpeg/glue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quarn::jpeg {
namespace {

// libjpeg's source manager over the caller's read callback. The rewind
// callback is kept here but called by the exported functions, not by the
// manager.
struct CallbackSource {
  jpeg_source_mgr pub;
  JpegReadProc read;
  JpegRewindProc rewind;
  void* context;
  JOCTET* buffer;
  bool startOfFile;
};

struct MarkerSink {
  void* context;
  JpegMarkerSinkProc callback;
  bool Set() const { return context != nullptr && callback != nullptr; }
};

// Everything one call works on. Plain data only (see glue.h).
struct DecompressJob {
  jpeg_decompress_struct cinfo;
  JpegErrorTrap trap;
  jpeg_progress_mgr progress;
  JpegReadProc read;
  JpegRewindProc rewind;
  JpegPutRowProc putRow;
  JpegImageInfo* info;
  void* context;
  // For the marker handlers: what was seen and where the data goes.
  bool iccSeen;
  bool exifSeen;
  MarkerSink iccSink;
  MarkerSink exifSink;
  int headerResult;  // jpeg_read_header's answer
  uint8_t* row;      // output_width * components bytes, from the heap
  bool rowsFailed;   // no row came, or the put-row callback refused one
};

DecompressJob& Job(j_decompress_ptr cinfo) {
  return *static_cast<DecompressJob*>(cinfo->client_data);
}

CallbackSource* Source(j_decompress_ptr cinfo) {
  return reinterpret_cast<CallbackSource*>(cinfo->src);
}

void InitSource(j_decompress_ptr cinfo) {
  Source(cinfo)->startOfFile = true;
}

// Never suspends. At the end of the data an EOI marker is supplied, so that
// libjpeg completes a short file the way it completes a damaged one.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
  CallbackSource* s = Source(cinfo);
  int32_t n =
      CallGuarded(-1, s->read, s->context, static_cast<uint8_t*>(s->buffer), uint32_t{kBlockSize});
  // A count the buffer cannot hold, or a negative one, is a read failure.
  if (n < 0 || static_cast<uint32_t>(n) > kBlockSize) ERREXIT(cinfo, JERR_FILE_READ);
  if (n == 0) {
    if (s->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = static_cast<size_t>(n);
  s->startOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (*src->fill_input_buffer)(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) {}

void UseCallbackSource(DecompressJob& job) {
  j_decompress_ptr c = &job.cinfo;
  auto* s = static_cast<CallbackSource*>((*c->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(c), JPOOL_PERMANENT, sizeof(CallbackSource)));
  s->buffer = static_cast<JOCTET*>(
      (*c->mem->alloc_small)(reinterpret_cast<j_common_ptr>(c), JPOOL_PERMANENT, kBlockSize));
  s->pub.init_source = InitSource;
  s->pub.fill_input_buffer = FillInputBuffer;
  s->pub.skip_input_data = SkipInputData;
  s->pub.resync_to_restart = jpeg_resync_to_restart;
  s->pub.term_source = TermSource;
  s->pub.bytes_in_buffer = 0;
  s->pub.next_input_byte = nullptr;
  s->read = job.read;
  s->rewind = job.rewind;
  s->context = job.context;
  s->startOfFile = true;
  c->src = &s->pub;
}

void Refill(j_decompress_ptr cinfo) {
  if (cinfo->src->bytes_in_buffer == 0) (*cinfo->src->fill_input_buffer)(cinfo);
}

unsigned ReadByte(j_decompress_ptr cinfo) {
  Refill(cinfo);
  --cinfo->src->bytes_in_buffer;
  return *cinfo->src->next_input_byte++;
}

void ReadBytes(j_decompress_ptr cinfo, uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(ReadByte(cinfo));
}

// Hands the next count bytes of the marker to the sink; false if it refused.
bool Deliver(j_decompress_ptr cinfo, long count, const MarkerSink& sink) {
  jpeg_source_mgr* src = cinfo->src;
  while (count > 0) {
    Refill(cinfo);
    const size_t piece = std::min(src->bytes_in_buffer, static_cast<size_t>(count));
    const int32_t n = static_cast<int32_t>(piece);
    if (CallGuarded(-1, sink.callback, sink.context,
                    static_cast<const uint8_t*>(src->next_input_byte), n) != n)
      return false;
    src->next_input_byte += piece;
    src->bytes_in_buffer -= piece;
    count -= static_cast<long>(piece);
  }
  return true;
}

// The APP1 and APP2 handlers: read the identifier; if it matches, note the
// marker and hand the data to the sink, else skip the marker. Returning
// FALSE makes libjpeg stop reading the header here (it counts as a
// suspension, which this source never causes otherwise).
boolean ReadIdentifiedMarker(j_decompress_ptr cinfo, const char* identifier, size_t compared,
                             size_t headerSize, bool& seen, const MarkerSink& sink) {
  const unsigned hi = ReadByte(cinfo);
  long remaining = static_cast<long>((hi << 8) | ReadByte(cinfo)) - 2;
  if (remaining >= static_cast<long>(headerSize)) {
    uint8_t header[16];
    ReadBytes(cinfo, header, headerSize);
    remaining -= static_cast<long>(headerSize);
    if (std::memcmp(header, identifier, compared) == 0) {
      seen = true;
      if (sink.Set()) return Deliver(cinfo, remaining, sink) ? TRUE : FALSE;
    }
  }
  (*cinfo->src->skip_input_data)(cinfo, remaining);
  return TRUE;
}

boolean ReadExifMarker(j_decompress_ptr cinfo) {
  DecompressJob& job = Job(cinfo);
  // "Exif", a zero, and a sixth byte that is not looked at.
  return ReadIdentifiedMarker(cinfo, "Exif", 5, 6, job.exifSeen, job.exifSink);
}

boolean ReadIccMarker(j_decompress_ptr cinfo) {
  DecompressJob& job = Job(cinfo);
  // "ICC_PROFILE", a zero, then index and count, read but not looked at.
  return ReadIdentifiedMarker(cinfo, "ICC_PROFILE", 12, 14, job.iccSeen, job.iccSink);
}

void ReadHeader(void* state) {
  DecompressJob& job = *static_cast<DecompressJob*>(state);
  j_decompress_ptr c = &job.cinfo;
  jpeg_create_decompress(c);
  c->mem->max_memory_to_use = kDecodeMemoryLimit;
  jpeg_set_marker_processor(c, JPEG_APP0 + 1, ReadExifMarker);
  jpeg_set_marker_processor(c, JPEG_APP0 + 2, ReadIccMarker);
  UseCallbackSource(job);
  job.headerResult = jpeg_read_header(c, TRUE);
}

// The colour space of a file, by the rules of the header reader the record's
// codes come from. It differs from this libjpeg's for three-component files:
// the component identifiers decide first, and two of them name the
// big-gamut spaces this libjpeg does not have (its own reader would take
// those files for YCbCr and deliver wrong colours).
int32_t FileColorSpace(j_decompress_ptr cinfo) {
  if (cinfo->num_components != 3) return cinfo->jpeg_color_space;
  const int id0 = cinfo->comp_info[0].component_id;
  const int id1 = cinfo->comp_info[1].component_id;
  const int id2 = cinfo->comp_info[2].component_id;
  if (id0 == 1 && id1 == 2 && id2 == 3) return QUARN_JPEG_CS_YCBCR;
  if (id0 == 1 && id1 == 0x22 && id2 == 0x23) return QUARN_JPEG_CS_BG_YCC;
  if (id0 == 'R' && id1 == 'G' && id2 == 'B') return QUARN_JPEG_CS_RGB;
  if (id0 == 'r' && id1 == 'g' && id2 == 'b') return QUARN_JPEG_CS_BG_RGB;
  if (cinfo->saw_JFIF_marker) return QUARN_JPEG_CS_YCBCR;
  if (cinfo->saw_Adobe_marker)
    return cinfo->Adobe_transform == 0 ? QUARN_JPEG_CS_RGB : QUARN_JPEG_CS_YCBCR;
  return QUARN_JPEG_CS_YCBCR;
}

void StopAfterTooManyScans(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kDecodeScanLimit)
    ERREXIT1(cinfo, kTooManyScans, kDecodeScanLimit);
}

void StartDecompress(void* state) {
  DecompressJob& job = *static_cast<DecompressJob*>(state);
  j_decompress_ptr c = &job.cinfo;
  JpegImageInfo& info = *job.info;

  // A header stopped early (a sink refused) leaves libjpeg in the header
  // state, where starting is out of sequence: a libjpeg error.
  if (job.headerResult == JPEG_HEADER_OK) {
    int32_t space = FileColorSpace(c);
    if (info.overrideColorSpace != 0) space = info.colorSpace;
    // 6 and 7 are the big-gamut spaces; this libjpeg would read its own
    // extended output spaces into those numbers.
    if (space < QUARN_JPEG_CS_UNKNOWN || space > QUARN_JPEG_CS_YCCK)
      ERREXIT(c, JERR_CONVERSION_NOTIMPL);
    c->jpeg_color_space = static_cast<J_COLOR_SPACE>(space);
    switch (c->num_components) {
      case 1:
        c->out_color_space = JCS_GRAYSCALE;
        break;
      case 3:
        c->out_color_space = JCS_RGB;
        break;
      case 4:
        c->out_color_space = JCS_CMYK;
        break;
      default:
        break;
    }
    c->scale_num = 1;
    c->scale_denom = (info.scaleDenom == 2 || info.scaleDenom == 4 || info.scaleDenom == 8)
                         ? static_cast<unsigned>(info.scaleDenom)
                         : 1u;
  }
  job.progress.progress_monitor = StopAfterTooManyScans;
  c->progress = &job.progress;
  jpeg_start_decompress(c);

  const size_t rowSize =
      static_cast<size_t>(c->output_width) * static_cast<size_t>(c->output_components);
  job.row = static_cast<uint8_t*>(std::malloc(std::max<size_t>(rowSize, 1)));
  if (job.row == nullptr) ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
  info.width = c->output_width;
  info.height = c->output_height;
  info.bitsPerPixel = 8 * c->num_components;
  info.xResolution = ResolutionFromDensity(c->density_unit, c->X_density);
  info.yResolution = ResolutionFromDensity(c->density_unit, c->Y_density);
}

void ReadRows(void* state) {
  DecompressJob& job = *static_cast<DecompressJob*>(state);
  j_decompress_ptr c = &job.cinfo;
  JSAMPROW rows[1] = {job.row};
  while (c->output_scanline < c->output_height) {
    if (jpeg_read_scanlines(c, rows, 1) != 1 ||
        CallGuarded(0, job.putRow, job.context, static_cast<const uint8_t*>(job.row),
                    static_cast<uint32_t>(c->output_scanline)) == 0) {
      job.rowsFailed = true;
      return;
    }
  }
}

// Reads on to the end-of-image marker, as a standalone decoder does, so
// that what lies after the last scan is looked at.
void Finish(void* state) {
  jpeg_finish_decompress(&static_cast<DecompressJob*>(state)->cinfo);
}

void Destroy(void* state) {
  jpeg_destroy_decompress(&static_cast<DecompressJob*>(state)->cinfo);
}

void PrepareJob(DecompressJob& job, JpegReadProc read, JpegRewindProc rewind, JpegImageInfo* info,
                void* context, JpegDecodeReport* report = nullptr) {
  InitErrorTrap(job.trap, report);
  job.cinfo.err = &job.trap.mgr;
  job.cinfo.client_data = &job;
  job.read = read;
  job.rewind = rewind;
  job.info = info;
  job.context = context;
}

}  // namespace
}  // namespace quarn::jpeg

namespace quarn::jpeg {
namespace {

// Both decompression functions; finish says whether the data is read on to
// its end-of-image marker after the last row.
int32_t DecompressRows(JpegReadProc read, JpegPutRowProc putRow, JpegRewindProc rewind,
                       JpegImageInfo* info, void* context, JpegDecodeReport* report, bool finish) {
  if (read == nullptr || putRow == nullptr || rewind == nullptr) return 1;
  if (info == nullptr) return 0;
  CallGuarded(0, rewind, context, int64_t{0}, int32_t{0});
  DecompressJob job{};
  PrepareJob(job, read, rewind, info, context, report);
  job.putRow = putRow;
  if (info->hasIcc != 0) job.iccSink = MarkerSink{info->iccContext, info->iccCallback};
  if (info->hasExif != 0) job.exifSink = MarkerSink{info->exifContext, info->exifCallback};

  int32_t result = 1;
  const bool headerRead = RunTrapped(job.trap, ReadHeader, &job);
  if (!headerRead || !RunTrapped(job.trap, StartDecompress, &job) ||
      !RunTrapped(job.trap, ReadRows, &job) || job.rowsFailed) {
    result = 0;
    // A sink that refused stopped the header; the decoder's complaint
    // about starting from there says nothing about the data.
    if (report != nullptr && headerRead && job.headerResult != JPEG_HEADER_OK)
      report->error[0] = '\0';
  }
  std::free(job.row);
  job.row = nullptr;
  if (result == 1 && finish && !RunTrapped(job.trap, Finish, &job) && report != nullptr) {
    // Every row is delivered; what stopped the decoder after them is damage
    // it reports, not a failure.
    AddWarning(*report, report->error);
    report->error[0] = '\0';
  }
  RunTrapped(job.trap, Destroy, &job);
  return result;
}

}  // namespace
}  // namespace quarn::jpeg

int32_t HBZDecompressJPEG(JpegReadProc read, JpegPutRowProc putRow, JpegRewindProc rewind,
                          JpegImageInfo* info, void* context) noexcept {
  try {
    // The data after the last row is not read: no jpeg_finish_decompress.
    return quarn::jpeg::DecompressRows(read, putRow, rewind, info, context, nullptr, false);
  } catch (...) {
    return 0;
  }
}

int32_t HBZDecompressJPEGWithReport(JpegReadProc read, JpegPutRowProc putRow, JpegRewindProc rewind,
                                    JpegImageInfo* info, void* context,
                                    JpegDecodeReport* report) noexcept {
  try {
    if (report != nullptr) std::memset(report, 0, sizeof *report);
    return quarn::jpeg::DecompressRows(read, putRow, rewind, info, context, report, true);
  } catch (...) {
    return 0;
  }
}

int32_t HBZGetInfoJPEG(JpegReadProc read, JpegRewindProc rewind, JpegImageInfo* info,
                       void* context) noexcept {
  using namespace quarn::jpeg;
  try {
    if (read == nullptr || rewind == nullptr) return 1;
    if (info == nullptr) return 0;
    CallGuarded(0, rewind, context, int64_t{0}, int32_t{0});
    DecompressJob job{};
    PrepareJob(job, read, rewind, info, context);
    job.exifSink = MarkerSink{info->exifContext, info->exifCallback};

    int32_t result = 1;
    if (RunTrapped(job.trap, ReadHeader, &job)) {
      const jpeg_decompress_struct& c = job.cinfo;
      info->width = c.image_width;
      info->height = c.image_height;
      info->bitsPerPixel = 8 * c.num_components;
      info->xResolution = ResolutionFromDensity(c.density_unit, c.X_density);
      info->yResolution = ResolutionFromDensity(c.density_unit, c.Y_density);
      info->hasIcc = job.iccSeen ? 1 : 0;
      info->hasExif = job.exifSeen ? 1 : 0;
      // The colour space is settled once the header is complete; before
      // that libjpeg has not looked at it.
      info->colorSpace =
          job.headerResult == JPEG_HEADER_OK ? FileColorSpace(&job.cinfo) : c.jpeg_color_space;
      info->componentCount = std::min(c.num_components, 4);
      for (int i = 0; i < info->componentCount; ++i)
        info->componentIds[i] = c.comp_info[i].component_id;
    } else {
      result = 0;
    }
    RunTrapped(job.trap, Destroy, &job);
    return result;
  } catch (...) {
    return 0;
  }
}
