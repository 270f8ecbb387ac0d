// Throughput of Quarn::Compressor and Quarn::Decompressor next to direct zlib
// calls doing the same work on the same data, in the same run. At the end a
// table gives, for each case, the codec's throughput as a fraction of
// zlib's (1.00 = as fast; the target is at least 0.97).
//
//   build/release/bin/codecs_bench [--rounds=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <quarn/codecs.h>
#include <zlib.h>

#include "test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kDataSize = 4u << 20;
constexpr size_t kWritePiece = 256u << 10;  // what a caller hands over per call
constexpr size_t kZlibBuffer = 65536;       // the codecs' own buffer size

// Binary-like data: records of slowly changing integers and floats with some
// noise, the sort of thing found in image and model files. Deflates to
// roughly half.
std::vector<uint8_t> BinaryBytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v;
  v.reserve(n + 32);
  uint32_t id = 1000;
  float x = 0;
  while (v.size() < n) {
    id += 1 + rng() % 3;
    x += static_cast<float>(rng() % 1000) / 1000.0f;
    const uint32_t noise = rng();
    uint8_t rec[16];
    std::memcpy(rec, &id, 4);
    std::memcpy(rec + 4, &x, 4);
    std::memcpy(rec + 8, &noise, 2);
    rec[10] = static_cast<uint8_t>(rng() % 4);
    rec[11] = 0;
    std::memset(rec + 12, 0xff, 4);
    v.insert(v.end(), rec, rec + sizeof rec);
  }
  v.resize(n);
  return v;
}

const std::vector<uint8_t>& Data(const std::string& kind) {
  static const auto text = quarn::test::TextBytes(kDataSize, 5);
  static const auto binary = BinaryBytes(kDataSize);
  return kind == "text" ? text : binary;
}

// ---- compression ----

void CompressQuarn(benchmark::State& state, const std::vector<uint8_t>& data, int level) {
  auto c = Quarn::Compressor::Create(Quarn::Deflate);
  Quarn::DeflateParams p;
  p.level = level;
  std::vector<uint8_t> out;
  out.reserve(data.size() + (1 << 20));
  for (auto _ : state) {
    out.clear();
    if (!c->Begin(KivUtils::MemStream::CreateOnRef(out), p)) state.SkipWithError("Begin failed");
    for (size_t at = 0; at < data.size(); at += kWritePiece)
      if (!c->Write(data.data() + at, std::min(kWritePiece, data.size() - at))) state.SkipWithError("Write failed");
    if (!c->End()) state.SkipWithError("End failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio%"] = 100.0 * static_cast<double>(out.size()) / static_cast<double>(data.size());
}

// The same work with zlib alone: the same pieces in, 64 KiB of output at a
// time appended to a vector.
void CompressZlib(benchmark::State& state, const std::vector<uint8_t>& data, int level) {
  std::vector<uint8_t> out;
  out.reserve(data.size() + (1 << 20));
  std::vector<uint8_t> buf(kZlibBuffer);
  for (auto _ : state) {
    out.clear();
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) state.SkipWithError("init");
    zs.next_out = buf.data();
    zs.avail_out = kZlibBuffer;
    auto drain = [&] {
      out.insert(out.end(), buf.data(), buf.data() + (kZlibBuffer - zs.avail_out));
      zs.next_out = buf.data();
      zs.avail_out = kZlibBuffer;
    };
    for (size_t at = 0; at < data.size(); at += kWritePiece) {
      zs.next_in = const_cast<Bytef*>(data.data() + at);
      zs.avail_in = static_cast<uInt>(std::min(kWritePiece, data.size() - at));
      do {
        deflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0) drain();
      } while (zs.avail_in);
    }
    int rc;
    do {
      rc = deflate(&zs, Z_FINISH);
      drain();
    } while (rc == Z_OK);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio%"] = 100.0 * static_cast<double>(out.size()) / static_cast<double>(data.size());
}

// ---- decompression ----

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& data, int level) {
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, data.data(), data.size(), level);
  out.resize(size);
  return out;
}

void DecompressQuarn(benchmark::State& state, const std::vector<uint8_t>& data, int level) {
  const auto packed = Deflated(data, level);
  auto d = Quarn::Decompressor::Create(Quarn::Deflate);
  std::vector<uint8_t> out(kWritePiece);
  for (auto _ : state) {
    if (!d->Begin(KivUtils::MemStream::OpenOnRef(packed.data(), packed.size()), KivUtils::Any()))
      state.SkipWithError("Begin failed");
    size_t got = 0, total = 0;
    do {
      if (!d->Read(out.data(), out.size(), got)) state.SkipWithError("Read failed");
      total += got;
      benchmark::DoNotOptimize(out.data());
    } while (got == out.size());
    d->End();
    if (total != data.size()) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// zlib alone doing the codec's work: the compressed data taken in 64 KiB
// pieces (as from a file or stream: copied into a buffer of that size), the
// same output pieces. With `inMemory` zlib gets all of it in place instead,
// which only a caller holding the whole input in memory can do.
void DecompressZlib(benchmark::State& state, const std::vector<uint8_t>& data, int level, bool inMemory) {
  const auto packed = Deflated(data, level);
  std::vector<uint8_t> out(kWritePiece);
  std::vector<uint8_t> in(kZlibBuffer);
  for (auto _ : state) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) state.SkipWithError("init");
    size_t taken = 0;
    if (inMemory) {
      zs.next_in = const_cast<Bytef*>(packed.data());
      zs.avail_in = static_cast<uInt>(packed.size());
      taken = packed.size();
    }
    size_t total = 0;
    int rc;
    do {
      if (zs.avail_in == 0 && taken < packed.size()) {
        const size_t n = std::min(kZlibBuffer, packed.size() - taken);
        std::memcpy(in.data(), packed.data() + taken, n);
        taken += n;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = out.data() + (total % out.size());
      zs.avail_out = static_cast<uInt>(out.size() - total % out.size());
      rc = inflate(&zs, Z_SYNC_FLUSH);
      total += static_cast<size_t>(zs.next_out - (out.data() + (total % out.size())));
      benchmark::DoNotOptimize(out.data());
    } while (rc == Z_OK);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || total != data.size()) state.SkipWithError("inflate failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Keeps the fastest round of every benchmark, for the closing table.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best;  // name -> seconds per iteration

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      std::string name = r.run_name.function_name;
      const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto it = best.find(name);
      if (it == best.end() || t < it->second) best[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Rounds: every case runs once per round, quarn and zlib next to each other,
  // and the fastest round counts. Interleaving keeps load from other programs
  // on the machine from landing on one side of a comparison only.
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  const char* ops[] = {"compress", "decompress"};
  const char* kinds[] = {"text", "binary"};
  const int levels[] = {1, 6, 9};
  for (int round = 0; round < rounds; ++round) {
    for (const char* op : ops) {
      for (const char* kind : kinds) {
        for (int level : levels) {
          const bool compress = std::string(op) == "compress";
          for (const std::string impl : {"quarn", "zlib", "zlib-mem"}) {
            if (compress && impl == "zlib-mem") continue;  // the input is in memory either way
            const std::string name = std::string(op) + "/" + kind + "/" + std::to_string(level) + "/" + impl;
            const std::string k = kind;
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
              const auto& data = Data(k);
              if (compress) {
                if (impl == "quarn") CompressQuarn(s, data, level);
                else CompressZlib(s, data, level);
              } else {
                if (impl == "quarn") DecompressQuarn(s, data, level);
                else DecompressZlib(s, data, level, impl == "zlib-mem");
              }
            })->Unit(benchmark::kMillisecond)->MinTime(0.2);
          }
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\nThroughput of the codecs relative to direct zlib calls doing the same work (fastest of the\n"
      "rounds; target: ratio >= 0.97). For decompression, \"in-memory\" is zlib given all the\n"
      "compressed data in place, which a stream reader cannot do.\n");
  std::printf("%-11s %-7s %-5s %11s %10s %7s %15s %9s\n", "operation", "data", "level", "quarn MB/s", "zlib MB/s",
              "ratio", "in-memory MB/s", "ratio");
  bool allMet = true;
  for (const char* op : ops) {
    for (const char* kind : kinds) {
      for (int level : levels) {
        const std::string base = std::string(op) + "/" + kind + "/" + std::to_string(level) + "/";
        const auto q = reporter.best.find(base + "quarn");
        const auto z = reporter.best.find(base + "zlib");
        if (q == reporter.best.end() || z == reporter.best.end()) continue;
        const double mb = static_cast<double>(kDataSize) / 1e6;
        const double ratio = z->second / q->second;
        allMet = allMet && ratio >= 0.97;
        std::printf("%-11s %-7s %-5d %11.1f %10.1f %7.3f", op, kind, level, mb / q->second, mb / z->second, ratio);
        const auto m = reporter.best.find(base + "zlib-mem");
        if (m != reporter.best.end()) std::printf(" %15.1f %9.3f", mb / m->second, m->second / q->second);
        else std::printf(" %15s %9s", "-", "-");
        std::printf("%s\n", ratio >= 0.97 ? "" : "  below target");
      }
    }
  }
  std::printf("%s\n", allMet ? "all at or above the target" : "some below the target");
  return 0;
}
