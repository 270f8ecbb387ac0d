// The CMP_ engine and the callback zlib streams against zlib driven directly
// with the same 64 KiB buffers, level and data. engine_bench.sh runs this
// and prints the ratios (zlib's time over ours: 1.0 is as fast as zlib).
#include <quarn/deflate.h>

#include <benchmark/benchmark.h>

#include "test_util.h"

#include <cstring>
#include <vector>

namespace {

// The 16 MiB of test text is exactly 256 pieces of 65536 bytes. The compression loops and
// ReadChunk count on this: they take a full kPiece at each position without clamping, so a size
// that left a shorter tail would make them read past the end of Data().
constexpr uint32_t kPiece = 65536;
constexpr int kLevel = 6;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = quarn::test::TextBytes(16u << 20, 77);
  return data;
}

// One zlib-format stream shared by the decompression benchmarks. compressBound gives the
// worst-case size to allocate; compress2 then overwrites size with the real length, and the vector
// is cut to it.
const std::vector<uint8_t>& Compressed() {
  static const std::vector<uint8_t> packed = [] {
    const auto& d = Data();
    uLongf size = compressBound(static_cast<uLong>(d.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, d.data(), static_cast<uLong>(d.size()), kLevel);
    out.resize(size);
    return out;
  }();
  return packed;
}

// Made before any benchmark runs, so that no timed iteration pays for it.
[[maybe_unused]] const bool kWarm = (Data(), Compressed(), true);

// A sink that only counts, and a source over memory.
struct Io {
  const uint8_t* in = nullptr;
  size_t inLeft = 0;
  uint64_t out = 0;
  size_t chunkPos = 0;  // HBZCompressPNG's position in Data()
  // Adds up the sizes without looking at the bytes, so the output side costs next to nothing on
  // both sides of a comparison.
  static uint32_t Write(void* user, const void*, uint32_t size) {
    static_cast<Io*>(user)->out += size;
    return 1;
  }
  static uint32_t Read(void* user, void* buffer, uint32_t size) {
    auto* io = static_cast<Io*>(user);
    // Near the end this gives a short count, and after that 0, which callers take as the end of
    // the input.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, io->inLeft));
    std::memcpy(buffer, io->in, n);
    io->in += n;
    io->inLeft -= n;
    return n;
  }
  // Chunks of Data() for HBZCompressPNG; -1 marks the last.
  static uint32_t ReadChunk(void* user, void* buffer, uint32_t size) {
    auto* io = static_cast<Io*>(user);
    const auto& d = Data();
    if (io->chunkPos >= d.size()) return 0;
    std::memcpy(buffer, d.data() + io->chunkPos, size);
    io->chunkPos += size;
    // With 65536-byte chunks the first 255 calls return 1. The 256th brings chunkPos to 16777216,
    // the full size, and returns the end mark together with its data.
    return io->chunkPos >= d.size() ? 0xFFFFFFFFu : 1;
  }
};

void ZlibCompress(benchmark::State& state) {
  const auto& d = Data();
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    Io io;
    z_stream s{};
    deflateInit(&s, kLevel);
    s.next_out = out.data();
    s.avail_out = kPiece;
    for (size_t pos = 0; pos < d.size(); pos += kPiece) {
      s.next_in = const_cast<Bytef*>(d.data() + pos);
      s.avail_in = kPiece;
      // Repeats until the piece is consumed. Output is passed on only when the buffer is full, so
      // a partly filled buffer carries over to the next piece.
      do {
        deflate(&s, Z_NO_FLUSH);
        if (s.avail_out == 0) {
          Io::Write(&io, out.data(), kPiece);
          s.next_out = out.data();
          s.avail_out = kPiece;
        }
      } while (s.avail_in != 0);
    }
    int rc;
    // Z_FINISH needs repeated calls while output remains. Each pass hands on what was written,
    // including the last, partly filled buffer, before Z_STREAM_END ends the loop.
    do {
      rc = deflate(&s, Z_FINISH);
      Io::Write(&io, out.data(), kPiece - s.avail_out);
      s.next_out = out.data();
      s.avail_out = kPiece;
    } while (rc != Z_STREAM_END);
    deflateEnd(&s);
    benchmark::DoNotOptimize(io.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void EngineCompress(benchmark::State& state) {
  const auto& d = Data();
  for (auto _ : state) {
    Io io;
    // The engine is built and destroyed inside the timed loop, just as ZlibCompress pays for
    // deflateInit and deflateEnd in each iteration.
    CMP_Engine* e = CMP_Construct(&Io::Read, &Io::Write, &io);
    CMP_BeginCompress(e, kLevel);
    for (size_t pos = 0; pos < d.size(); pos += kPiece) CMP_Compress(e, d.data() + pos, kPiece);
    CMP_EndCompress(e);
    CMP_Destruct(e);
    benchmark::DoNotOptimize(io.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void PngCompressBlock(benchmark::State& state) {
  const auto& d = Data();
  for (auto _ : state) {
    Io io;
    // The whole input goes in as one block, so only the write callback is needed.
    HBZCompressBlockPNG(&Io::Write, kLevel, d.data(), static_cast<int32_t>(d.size()), &io);
    benchmark::DoNotOptimize(io.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void PngCompressChunks(benchmark::State& state) {
  const auto& d = Data();
  for (auto _ : state) {
    // A fresh Io per iteration puts chunkPos back to 0; with the old one, ReadChunk would report
    // no data at once.
    Io io;
    HBZCompressPNG(&Io::ReadChunk, &Io::Write, kLevel, static_cast<int32_t>(kPiece), &io);
    benchmark::DoNotOptimize(io.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void ZlibDecompress(benchmark::State& state) {
  const auto& c = Compressed();
  std::vector<uint8_t> in(kPiece), out(kPiece);
  for (auto _ : state) {
    Io io{c.data(), c.size()};
    z_stream s{};
    inflateInit(&s);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      // Refill only when the input is used up: inflate also returns when the output buffer is
      // full, and the unread input must then be kept.
      if (s.avail_in == 0) {
        s.avail_in = Io::Read(&io, in.data(), kPiece);
        s.next_in = in.data();
        if (s.avail_in == 0) break;
      }
      s.next_out = out.data();
      s.avail_out = kPiece;
      rc = inflate(&s, Z_SYNC_FLUSH);
      // An error leaves the loop before its output is counted; inflateEnd still runs.
      if (rc < 0) break;
      Io::Write(&io, out.data(), kPiece - s.avail_out);
    }
    inflateEnd(&s);
    benchmark::DoNotOptimize(io.out);
  }
  // Counts the unpacked size, not the packed one, so the rates compare directly with those for
  // compression.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

void EngineDecompress(benchmark::State& state) {
  const auto& c = Compressed();
  const size_t total = Data().size();
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    Io io{c.data(), c.size()};
    CMP_Engine* e = CMP_Construct(&Io::Read, &Io::Write, &io);
    CMP_BeginDecompress(e);
    // The loop is driven by the known unpacked size, 256 calls of 65536 bytes, and the count each
    // call returns goes straight to the sink.
    for (size_t done = 0; done < total; done += kPiece) Io::Write(&io, out.data(), CMP_Decompress(e, out.data(), kPiece));
    CMP_EndDecompress(e);
    CMP_Destruct(e);
    benchmark::DoNotOptimize(io.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void PngDecompress(benchmark::State& state) {
  const auto& c = Compressed();
  for (auto _ : state) {
    Io io{c.data(), c.size()};
    HBZDecompressPNG(&Io::Read, &Io::Write, static_cast<int32_t>(kPiece), &io);
    benchmark::DoNotOptimize(io.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

}  // namespace

BENCHMARK(ZlibCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(PngCompressBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(PngCompressChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(PngDecompress)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
