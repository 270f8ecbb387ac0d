// In-process cost of the callback glue: HBZCompressJPEG and HBZDecompressJPEG
// on a 24-megapixel photo-like image in memory, beside a plain libjpeg loop
// doing the same work with the same settings (rows copied in and out one at
// a time, compressed data moved in 4096-byte blocks, as cjpeg and djpeg do
// through stdio). Run as a Google Benchmark program, or with --pairs N for
// N interleaved rounds and median ratios, as compare.py runs it.
#include <quarn/jpeg.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <jpeglib.h>

#include "photo.h"

namespace {

// These give rows of 18,000 bytes and 72,000,000 bytes of RGB pixels in all.
constexpr int kWidth = 6000, kHeight = 4000, kQuality = 90;

// The pixels are packed RGB rows without padding, and jpeg is the same picture encoded by
// PlainCompress, so both decoders start from identical input.
struct Photo {
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> jpeg;
  Photo();
};

const Photo& TheImage() {
  // Built on the first call and reused afterwards. The benchmarks fetch it ahead of their timed
  // loops, so making the picture is not measured.
  static const Photo photo;
  return photo;
}

// ---- plain libjpeg with a 4096-byte destination and source ----

struct VectorDest {
  // Must stay the first member: libjpeg holds only a pointer to pub, and the callbacks cast that
  // pointer back to VectorDest.
  jpeg_destination_mgr pub;
  std::vector<uint8_t>* out;
  JOCTET buffer[4096];
};

void InitDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = sizeof d->buffer;
}
boolean EmptyDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  // libjpeg calls this when the buffer is full and expects all of it to be written, whatever the
  // pointer and free count in pub say at that moment. InitDest then makes the buffer empty again.
  d->out->insert(d->out->end(), d->buffer, d->buffer + sizeof d->buffer);
  InitDest(c);
  return TRUE;
}
void TermDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  // Only the used part is left to append: with 1000 bytes free, 3096 of the 4096 are written.
  d->out->insert(d->out->end(), d->buffer, d->buffer + (sizeof d->buffer - d->pub.free_in_buffer));
}

// Appends to out, so callers clear it first. The order of the set-up matters: jpeg_set_defaults
// reads in_color_space, and it also sets a default quality, so jpeg_set_quality has to come after
// it.
void PlainCompress(const std::vector<uint8_t>& pixels, std::vector<uint8_t>& out) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The standard handler ends the process on a fatal error, which is why the libjpeg calls here
  // have no result checks. It must be in place before the create call, which can already report
  // errors.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  VectorDest dest{};
  dest.pub.init_destination = InitDest;
  dest.pub.empty_output_buffer = EmptyDest;
  dest.pub.term_destination = TermDest;
  dest.out = &out;
  c.dest = &dest.pub;
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Each row is copied into a row buffer first, as cjpeg reads rows into
  // its buffer and as the get-row callback fills the library's.
  std::vector<uint8_t> buffer(static_cast<size_t>(kWidth) * 3);
  JSAMPROW row = buffer.data();
  // jpeg_write_scanlines advances next_scanline, so it serves as both the loop counter and the
  // index of the row to copy.
  while (c.next_scanline < c.image_height) {
    std::memcpy(buffer.data(), pixels.data() + static_cast<size_t>(c.next_scanline) * kWidth * 3,
                buffer.size());
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
}

struct ChunkSource {
  jpeg_source_mgr pub;
  const std::vector<uint8_t>* in;
  // Bytes already copied out of the input, which can be ahead of what the decoder has consumed.
  size_t pos;
  JOCTET buffer[4096];
};

void InitSrc(j_decompress_ptr) {}
boolean FillSrc(j_decompress_ptr c) {
  auto* s = reinterpret_cast<ChunkSource*>(c->src);
  size_t n = std::min(sizeof s->buffer, s->in->size() - s->pos);
  std::memcpy(s->buffer, s->in->data() + s->pos, n);
  s->pos += n;
  // At the end of the input an end-of-image marker is supplied, so that a truncated file lets the
  // decoder finish instead of asking for data forever.
  if (n == 0) {
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}
void SkipSrc(j_decompress_ptr c, long n) {
  // A skip may reach beyond the buffer. Skipping 5000 bytes with 1000 buffered uses those up,
  // refills with 4096, then moves 4000 forward and leaves 96.
  while (n > static_cast<long>(c->src->bytes_in_buffer)) {
    n -= static_cast<long>(c->src->bytes_in_buffer);
    FillSrc(c);
  }
  c->src->next_input_byte += n;
  c->src->bytes_in_buffer -= static_cast<size_t>(n);
}
void TermSrc(j_decompress_ptr) {}

// Writes into pixels in place, so the caller must have sized it for the whole picture.
void PlainDecompress(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& pixels) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  ChunkSource src{};
  src.pub.init_source = InitSrc;
  src.pub.fill_input_buffer = FillSrc;
  src.pub.skip_input_data = SkipSrc;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = TermSrc;
  src.in = &jpeg;
  c.src = &src.pub;
  jpeg_read_header(&c, TRUE);
  jpeg_start_decompress(&c);
  // The output dimensions are final only after jpeg_start_decompress.
  const size_t rowSize = static_cast<size_t>(c.output_width) * c.output_components;
  std::vector<uint8_t> row(rowSize);
  JSAMPROW rows[1] = {row.data()};
  while (c.output_scanline < c.output_height) {
    jpeg_read_scanlines(&c, rows, 1);
    // The read has already advanced output_scanline, so the row just decoded is one less: after
    // the first read it is 1 and the row goes to offset 0.
    std::memcpy(pixels.data() + static_cast<size_t>(c.output_scanline - 1) * rowSize, row.data(),
                rowSize);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
}

Photo::Photo() : pixels(static_cast<size_t>(kWidth) * kHeight * 3) {
  quarn::bench::PhotoRows rows(kWidth, kHeight, 3);
  for (int y = 0; y < kHeight; ++y)
    rows.Row(y, pixels.data() + static_cast<size_t>(y) * kWidth * 3);
  // Must come last, as it encodes the rows filled in above.
  PlainCompress(pixels, jpeg);
}

// ---- the library through its callbacks ----

struct Job {
  const std::vector<uint8_t>* pixels;
  std::vector<uint8_t>* out;
  const std::vector<uint8_t>* in;
  size_t pos;
};

int32_t GetRow(void* ctx, uint8_t* row, uint32_t y) {
  auto* j = static_cast<Job*>(ctx);
  std::memcpy(row, j->pixels->data() + static_cast<size_t>(y) * kWidth * 3,
              static_cast<size_t>(kWidth) * 3);
  return 1;
}
int32_t Write(void* ctx, const uint8_t* bytes, uint64_t n) {
  auto* j = static_cast<Job*>(ctx);
  j->out->insert(j->out->end(), bytes, bytes + n);
  return 1;
}
int32_t Read(void* ctx, uint8_t* buffer, uint32_t capacity) {
  auto* j = static_cast<Job*>(ctx);
  // Once everything has been handed out this is 0, and so is the return value.
  const size_t n = std::min<size_t>(capacity, j->in->size() - j->pos);
  std::memcpy(buffer, j->in->data() + j->pos, n);
  j->pos += n;
  return static_cast<int32_t>(n);
}
int32_t Rewind(void* ctx, int64_t, int32_t) {
  // Goes back to the start whatever offset and origin are passed.
  static_cast<Job*>(ctx)->pos = 0;
  return 1;
}
int32_t PutRow(void* ctx, const uint8_t* row, uint32_t rows) {
  auto* j = static_cast<Job*>(ctx);
  // The row number counts from 1 here, unlike the y of GetRow: 1 lands at offset 0, 4000 on the
  // last row.
  std::memcpy(j->out->data() + static_cast<size_t>(rows - 1) * kWidth * 3, row,
              static_cast<size_t>(kWidth) * 3);
  return 1;
}

void BM_CompressQuarn(benchmark::State& state) {
  const Photo& p = TheImage();
  std::vector<uint8_t> out;
  // Twice the size of the plain loop's result leaves room for the appends without reallocating,
  // and clear() keeps that capacity between iterations.
  out.reserve(p.jpeg.size() * 2);
  JpegCompressParams params{};
  params.width = kWidth;
  params.height = kHeight;
  params.bitsPerPixel = 24;
  params.quality = kQuality;
  for (auto _ : state) {
    out.clear();
    Job job{&p.pixels, &out, nullptr, 0};
    if (HBZCompressJPEG(GetRow, Write, &params, &job) != 1)
      state.SkipWithError("compression failed");
  }
  // Raw pixel bytes, as in the decompression benchmarks, so the rates share one measure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels.size()));
}

void BM_CompressLibjpeg(benchmark::State& state) {
  const Photo& p = TheImage();
  std::vector<uint8_t> out;
  out.reserve(p.jpeg.size() * 2);
  for (auto _ : state) {
    out.clear();
    PlainCompress(p.pixels, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels.size()));
}

void BM_DecompressQuarn(benchmark::State& state) {
  const Photo& p = TheImage();
  std::vector<uint8_t> out(p.pixels.size());
  for (auto _ : state) {
    // A new Job for each iteration starts reading at position 0 again.
    Job job{nullptr, &out, &p.jpeg, 0};
    JpegImageInfo info{};
    if (HBZDecompressJPEG(Read, PutRow, Rewind, &info, &job) != 1)
      state.SkipWithError("decompression failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels.size()));
}

void BM_DecompressLibjpeg(benchmark::State& state) {
  const Photo& p = TheImage();
  std::vector<uint8_t> out(p.pixels.size());
  for (auto _ : state) PlainDecompress(p.jpeg, out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels.size()));
}

BENCHMARK(BM_CompressLibjpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressQuarn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressLibjpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressQuarn)->Unit(benchmark::kMillisecond);

// Processor time of this thread: a busy machine disturbs it less than wall
// time.
double ThreadSeconds() {
  timespec t{};
  // Counts the calling thread only; work done on other threads would not show up in these times.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Fn>
double Timed(Fn fn) {
  const double start = ThreadSeconds();
  fn();
  return ThreadSeconds() - start;
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; for four
// values the result is the mean of the second and third.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// --pairs N: N rounds, each timing the plain loop and the library once, in
// alternating order; prints per workload the median times (ms) and the
// median of the per-round ratios (plain / library).
int RunPairs(int rounds) {
  const Photo& p = TheImage();
  std::vector<uint8_t> compressed, pixels(p.pixels.size());
  compressed.reserve(p.jpeg.size() * 2);
  JpegCompressParams params{};
  params.width = kWidth;
  params.height = kHeight;
  params.bitsPerPixel = 24;
  params.quality = kQuality;
  auto ours = [&](bool compress) {
    return Timed([&] {
      Job job{&p.pixels, compress ? &compressed : &pixels, &p.jpeg, 0};
      JpegImageInfo info{};
      // Cleared for decompression too, where it is not used, so that both lambdas do the same
      // bookkeeping inside the timed part.
      compressed.clear();
      if (compress)
        HBZCompressJPEG(GetRow, Write, &params, &job);
      else
        HBZDecompressJPEG(Read, PutRow, Rewind, &info, &job);
    });
  };
  auto plain = [&](bool compress) {
    return Timed([&] {
      compressed.clear();
      if (compress)
        PlainCompress(p.pixels, compressed);
      else
        PlainDecompress(p.jpeg, pixels);
    });
  };
  for (bool compress : {true, false}) {
    std::vector<double> tp, tq, ratio;
    // Runs one round more than asked for: with 4, rounds 0 to 4 run and round 0 is dropped. Even
    // rounds time the plain loop first, odd ones the library, so neither always profits from going
    // second.
    for (int r = 0; r <= rounds; ++r) {
      double a, b;
      if (r % 2) {
        b = ours(compress);
        a = plain(compress);
      } else {
        a = plain(compress);
        b = ours(compress);
      }
      if (r == 0) continue;  // warm-up
      tp.push_back(a);
      tq.push_back(b);
      // Above 1 means the library was faster: 200 ms against 190 ms gives about 1.053. Dividing
      // within a round cancels slowdowns that hit both sides, so the median printed can differ
      // from the ratio of the median times.
      ratio.push_back(a / b);
    }
    std::printf("%s %.2f %.2f %.4f\n", compress ? "compress" : "decompress", Median(tp) * 1e3,
                Median(tq) * 1e3, Median(ratio));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--pairs") == 0)
    return RunPairs(std::max(1, std::atoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
