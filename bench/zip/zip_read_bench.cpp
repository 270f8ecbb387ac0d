// Reading archives: opening a large central directory, and entry streams
// against a bare zlib inflate loop over the same data (the yardstick: the
// entry stream should cost little beyond inflate itself).
#include <quarn/zipfile.h>

#include <kiv/stream.h>

#include <benchmark/benchmark.h>

#include "test_util.h"
#include "zip_builder.h"

#include <zlib.h>

using namespace quarn::test;

namespace {

// 32 MiB made once and shared, so the entry streams and the bare inflate loop work on the same
// bytes.
const Bytes& Content() {
  static const Bytes data = TextBytes(32 << 20, 11);
  return data;
}

// Builds each archive on its first request, slot 1 for method 8 and slot 0 otherwise; an empty
// slot means not built yet. The static storage keeps the bytes in place for the streams opened on
// them.
const Bytes& Archive(uint16_t method) {
  static Bytes archives[2];
  Bytes& a = archives[method == 8];
  if (a.empty()) {
    BuildEntry e;
    e.name = "big.txt";
    e.data = Content();
    e.method = method;
    a = BuildZip({e}).bytes;
  }
  return a;
}

// Fetches the archive before the timed loop, so building it is not measured. Opening the archive
// and finding the entry are measured in each iteration, along with the reads.
void ReadEntry(benchmark::State& state, uint16_t method) {
  const Bytes& a = Archive(method);
  std::vector<uint8_t> buffer(64 * 1024);
  for (auto _ : state) {
    ZipFile zip = ZipFile::Open(KivUtils::MemStream::OpenOnRef(a.data(), a.size()), ZipFile::ReadOnly);
    KivUtils::Stream s = zip.OpenFile(L"big.txt");
    uint64_t total = 0;
    for (;;) {
      ULONG got = 0;
      if (FAILED(s->Read(buffer.data(), ULONG(buffer.size()), &got)) || got == 0) break;
      total += got;
    }
    // A failed read and the end of the stream both leave the loop above, so the total tells them
    // apart.
    if (total != Content().size()) state.SkipWithError("short read");
  }
  // Counts uncompressed bytes, as BM_BareInflate does, which makes the two rates comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Content().size()));
}

void BM_ReadStoredEntry(benchmark::State& state) { ReadEntry(state, 0); }
void BM_ReadDeflatedEntry(benchmark::State& state) { ReadEntry(state, 8); }

// The same deflate data inflated with zlib alone, 64 KiB in and out.
void BM_BareInflate(benchmark::State& state) {
  // Compressed before the loop, so only inflating is timed.
  const Bytes deflated = RawDeflate(Content());
  std::vector<uint8_t> out(64 * 1024);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    size_t at = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      const size_t n = std::min<size_t>(64 * 1024, deflated.size() - at);
      z.next_in = const_cast<Bytef*>(deflated.data() + at);
      z.avail_in = uInt(n);
      // A 64 KiB piece of input can expand to more than out holds, so inflate is called again
      // while input remains. The output is overwritten each time, as only the speed matters.
      do {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        rc = inflate(&z, Z_SYNC_FLUSH);
      } while (rc == Z_OK && z.avail_in > 0);
      if (rc < 0) break;
      at += n;
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Content().size()));
}

// Opening an archive of N entries and listing it.
void BM_OpenAndList(benchmark::State& state) {
  std::vector<BuildEntry> entries(size_t(state.range(0)));
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].name = std::to_string(i);
    entries[i].name.insert(0, "folder/entry-");
  }
  // Built once outside the timing; entry 7 is named folder/entry-7.
  const Bytes a = BuildZip(entries).bytes;
  for (auto _ : state) {
    ZipFile zip = ZipFile::Open(KivUtils::MemStream::OpenOnRef(a.data(), a.size()), ZipFile::ReadOnly);
    benchmark::DoNotOptimize(zip.GetFileNames().size());
  }
  // Counts entries as items, so the rates for 10000 and 100000 entries show how the cost per entry
  // grows.
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_ReadStoredEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDeflatedEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
