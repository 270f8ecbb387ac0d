// Writing archives, each next to the least a program must do for the same
// result:
//
//   add_small   ZipFile::Create + AddFile(Normal) of many small in-memory
//               entries + Close, against a bare zlib loop that writes the
//               same archive with one reused deflate state (and a variant
//               that sets a deflate state up for every entry).
//   rebuild     Open(ReadWrite) + DeleteFileW of one entry + Close on the
//               many-entry archive and on a large archive, against copying
//               the archive file (read/write loop with 1 MiB buffers, the
//               same with fsync, copy_file_range, and cp).
//   append_one  Open(Append) + AddFile of one small file + Close on the
//               many-entry archive, against a bare append that reads the
//               end records and the directory, writes the entry where the
//               directory was and the directory after it.
//
// The data is made at run time from fixed seeds; the archives live in a
// temporary folder (TMPDIR) and are made once, by the library, outside the
// timed regions. Every archive that is changed is first copied fresh (and
// put on disk) outside the timing.
//
// Environment:
//   QUARN_BENCH_ENTRIES   entries of the many-entry workloads (100000)
//   QUARN_BENCH_LARGE_MB  size of the large archive in MiB (400)
//   QUARN_BENCH_DIR       a folder to work in, kept afterwards
//
// After the runs a summary gives the median time of every benchmark over
// its repetitions and the ratios of the library to its yardsticks. Use
// --benchmark_repetitions=3 (or more); --benchmark_enable_random_interleaving
// spreads the repetitions so that load from other programs does not land on
// one side only.
#include <quarn/zipfile.h>

#include <kiv/string.h>

#include <benchmark/benchmark.h>

#include "bare_zip.h"
#include "test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace quarn::test;

namespace {

size_t EnvSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const long long n = std::atoll(v);
  return n > 0 ? size_t(n) : fallback;
}

size_t EntryCount() { return EnvSize("QUARN_BENCH_ENTRIES", 100000); }
uint64_t LargeBytes() { return uint64_t(EnvSize("QUARN_BENCH_LARGE_MB", 400)) << 20; }

// QUARN_BENCH_DIR names a folder to work in that is kept afterwards (to
// check the archives with unzip -t); otherwise a temporary one is removed.
const fs::path& Work() {
  static const fs::path path = [] {
    const char* kept = std::getenv("QUARN_BENCH_DIR");
    if (kept && *kept) {
      fs::create_directories(kept);
      return fs::path(kept);
    }
    static TempDir dir;
    return dir.path();
  }();
  return path;
}

// ---------------------------------------------------------------------------
// Small entries: 0..2 KiB of words joined by spaces, names d000/f000000.txt
// below many/, one folder per thousand.

struct SmallEntries {
  std::string data;                 // every entry's bytes, one after another
  std::vector<size_t> at, size;     // where each entry lies in data
  std::vector<std::string> names;   // narrow, for the bare loops
  std::vector<std::wstring> wide;   // the same names for the library
  uint64_t total = 0;
};

const SmallEntries& Small() {
  static const SmallEntries entries = [] {
    SmallEntries e;
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "pixel", "layer", "brush", "canvas"};
    std::mt19937 rng(1);
    const size_t count = EntryCount();
    for (size_t i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "many/d%03zu/f%06zu.txt", i / 1000, i);
      e.names.push_back(name);
      e.wide.push_back(KivPlatform::ToWide(name));
      const size_t words_in = (rng() % 2049) / 6;
      e.at.push_back(e.data.size());
      for (size_t w = 0; w < words_in; ++w) {
        if (w) e.data += ' ';
        e.data += words[rng() % 8];
      }
      e.size.push_back(e.data.size() - e.at.back());
    }
    e.total = e.data.size();
    return e;
  }();
  return entries;
}

bool LibraryWriteSmall(const std::wstring& path) {
  const SmallEntries& e = Small();
  ZipFile zip = ZipFile::Create(path.c_str());
  if (!zip) return false;
  for (size_t i = 0; i < e.names.size(); ++i)
    if (!zip.AddFile(e.wide[i].c_str(), e.data.data() + e.at[i], e.size[i], ZipFile::Normal)) return false;
  return zip.Close();
}

// ---------------------------------------------------------------------------
// The bare loops write their records through bare_zip.h.

using namespace bare_zip;

bool PwriteAll(int fd, const void* data, size_t size, uint64_t offset) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    const ssize_t n = ::pwrite(fd, p, size, off_t(offset));
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

bool PreadAll(int fd, void* data, size_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(data);
  while (size) {
    const ssize_t n = ::pread(fd, p, size, off_t(offset));
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

// Deflates data into out after room for the header (raw, level 6); returns
// the compressed size or -1.
long DeflateInto(z_stream& z, const void* data, size_t size, std::vector<uint8_t>& out, size_t room) {
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = uInt(size);
  z.next_out = out.data() + room;
  z.avail_out = uInt(out.size() - room);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return -1;
  return long(z.total_out);
}

int InitDeflate(z_stream& z) { return deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }

// The bare writer: one write() per entry (header, name and data in one
// buffer), the directory and end records in one write at the end.
bool BareWriteSmall(const std::string& path, bool reuseState) {
  const SmallEntries& e = Small();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const uint32_t dos = DosNow();
  size_t largest = 0;
  for (size_t s : e.size) largest = std::max(largest, s);
  std::vector<uint8_t> out(30 + 256 + deflateBound(nullptr, uLong(largest)) + 64);
  std::vector<uint8_t> dir;
  dir.reserve(e.names.size() * (46 + 24));
  z_stream z{};
  bool ok = !reuseState || InitDeflate(z) == Z_OK;
  uint64_t offset = 0;
  for (size_t i = 0; ok && i < e.names.size(); ++i) {
    const std::string& name = e.names[i];
    const uint8_t* data = reinterpret_cast<const uint8_t*>(e.data.data() + e.at[i]);
    if (reuseState) ok = deflateReset(&z) == Z_OK;
    else ok = InitDeflate(z) == Z_OK;
    const long csize = ok ? DeflateInto(z, data, e.size[i], out, 30 + name.size()) : -1;
    if (!reuseState) deflateEnd(&z);
    if (csize < 0) {
      ok = false;
      break;
    }
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), data, uInt(e.size[i])));
    LocalHeader(out.data(), dos, crc, uint32_t(csize), uint32_t(e.size[i]), name);
    CentralHeader(dir, dos, crc, uint32_t(csize), uint32_t(e.size[i]), uint32_t(offset), name);
    const size_t n = 30 + name.size() + size_t(csize);
    ok = WriteAll(fd, out.data(), n);
    offset += n;
  }
  if (reuseState) deflateEnd(&z);
  if (ok) {
    const uint64_t dirSize = dir.size();
    EndRecords(dir, e.names.size(), dirSize, offset);
    ok = WriteAll(fd, dir.data(), dir.size());
  }
  return ::close(fd) == 0 && ok;
}

// ---------------------------------------------------------------------------
// The archives that rebuild and append_one change (copied fresh per run).

const std::string& ManyArchive() {
  static const std::string path = [] {
    const std::string p = (Work() / "many.zip").string();
    if (!LibraryWriteSmall(KivPlatform::ToWide(p))) {
      std::fprintf(stderr, "cannot make %s\n", p.c_str());
      std::exit(1);
    }
    return p;
  }();
  return path;
}

// Mostly incompressible: entries of 8..12 MB, random (stored) except every
// tenth, which is text (deflated). The rebuild deletes the text entry
// nearest the middle.
struct Large {
  std::string path;
  std::wstring victim;
};

const Large& LargeArchive() {
  static const Large large = [] {
    Large l;
    l.path = (Work() / "large.zip").string();
    ZipFile zip = ZipFile::Create(KivPlatform::ToWide(l.path).c_str());
    std::mt19937 rng(2);
    uint64_t left = LargeBytes();
    std::vector<std::wstring> texts;
    bool ok = bool(zip);
    for (int i = 0; ok && left > 0; ++i) {
      const size_t size = size_t(std::min<uint64_t>(left, (8u << 20) + rng() % (4u << 20)));
      const bool text = i % 10 == 5;
      char name[32];
      std::snprintf(name, sizeof name, "part%04d.%s", i, text ? "txt" : "raw");
      const std::vector<uint8_t> data = text ? TextBytes(size, uint32_t(i)) : RandomBytes(size, uint32_t(i));
      const std::wstring wname = KivPlatform::ToWide(name);
      ok = zip.AddFile(wname.c_str(), data.data(), data.size(), text ? ZipFile::Normal : ZipFile::None);
      if (text) texts.push_back(wname);
      left -= std::min<uint64_t>(left, text ? size / 3 : size);  // about what the entry takes in the archive
    }
    if (!ok || !zip.Close()) {
      std::fprintf(stderr, "cannot make %s\n", l.path.c_str());
      std::exit(1);
    }
    // A small archive may hold no text entry: then the first entry goes.
    l.victim = texts.empty() ? L"part0000.raw" : texts[texts.size() / 2];
    return l;
  }();
  return large;
}

// The entry in the middle of the many-entry archive.
std::wstring ManyVictim() {
  char name[64];
  std::snprintf(name, sizeof name, "many/d%03zu/f%06zu.txt", EntryCount() / 2 / 1000, EntryCount() / 2);
  return KivPlatform::ToWide(name);
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// from -> to with copy_file_range; with sync, the copy is put on disk too.
bool CopyFileRange(const std::string& from, const std::string& to, bool sync) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
  }
  if (ok && sync) ok = ::fsync(out) == 0;
  ::close(in);
  return ::close(out) == 0 && ok;
}

// The plain copy loop: read and write 1 MiB at a time.
bool CopyLoop(const std::string& from, const std::string& to, bool sync) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  static std::vector<uint8_t> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buffer.data(), size_t(n))) {
      ok = false;
      break;
    }
  }
  if (ok && sync) ok = ::fsync(out) == 0;
  ::close(in);
  return ::close(out) == 0 && ok;
}

bool RunCp(const std::string& from, const std::string& to) {
  const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh copy of the archive at work, on disk, so that no writeback of it
// lands in the timed region.
bool FreshCopy(const std::string& archive, const std::string& work) {
  ::unlink(work.c_str());
  return CopyFileRange(archive, work, true);
}

const std::string& Source(int which) { return which == 0 ? ManyArchive() : LargeArchive().path; }

void LibraryDelete(benchmark::State& state, int which) {
  const std::string& archive = Source(which);
  const std::string work = (Work() / "work.zip").string();
  const std::wstring wwork = KivPlatform::ToWide(work);
  const std::wstring victim = which == 0 ? ManyVictim() : LargeArchive().victim;
  for (auto _ : state) {
    state.PauseTiming();
    if (!FreshCopy(archive, work)) {
      state.SkipWithError("cannot copy the archive");
      break;
    }
    state.ResumeTiming();
    ZipFile zip = ZipFile::Open(wwork.c_str(), ZipFile::ReadWrite);
    if (!zip || !zip.DeleteFileW(victim.c_str()) || !zip.Close()) {
      state.SkipWithError("delete failed");
      break;
    }
  }
  if (!state.error_occurred()) {
    ZipFile check = ZipFile::Open(wwork.c_str(), ZipFile::ReadOnly);
    if (!check || check.DoesFileExist(victim.c_str())) state.SkipWithError("the entry is still there");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FileSize(archive)));
  state.counters["archive_MB"] = double(FileSize(archive)) / 1e6;
}

enum class Copier { Loop, LoopSync, Range, Cp };

void CopyArchive(benchmark::State& state, int which, Copier how) {
  const std::string& archive = Source(which);
  const std::string copy = (Work() / "copy.zip").string();
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(copy.c_str());
    state.ResumeTiming();
    bool ok = false;
    switch (how) {
      case Copier::Loop: ok = CopyLoop(archive, copy, false); break;
      case Copier::LoopSync: ok = CopyLoop(archive, copy, true); break;
      case Copier::Range: ok = CopyFileRange(archive, copy, false); break;
      case Copier::Cp: ok = RunCp(archive, copy); break;
    }
    if (!ok) {
      state.SkipWithError("copy failed");
      break;
    }
    state.PauseTiming();
    ::sync();  // no writeback of this copy in the next timed region
    state.ResumeTiming();
  }
  if (!state.error_occurred() && FileSize(copy) != FileSize(archive)) state.SkipWithError("short copy");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FileSize(archive)));
}

// ---------------------------------------------------------------------------
// append_one

const std::string& SmallFile() {
  static const std::string path = [] {
    const std::string p = (Work() / "one.txt").string();
    const std::vector<uint8_t> data = TextBytes(1500, 7);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, data.data(), data.size()) || ::close(fd) != 0) std::exit(1);
    return p;
  }();
  return path;
}

// The least an append must do: read the end records and the directory,
// deflate the file, write its entry where the directory began, then the
// directory with one more header and new end records. Assumes an archive
// without a comment.
bool BareAppend(const std::string& archive, const std::string& name, const std::string& file) {
  const int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  do {
    const uint64_t size = FileSize(archive);
    uint8_t tail[22 + 20 + 56];
    if (size < sizeof tail || !PreadAll(fd, tail, sizeof tail, size - sizeof tail)) break;
    const uint8_t* end = tail + sizeof tail - 22;
    if (Get32(end) != 0x06054b50) break;
    uint64_t count = Get16(end + 10), dirSize = Get32(end + 12), dirAt = Get32(end + 16);
    if (Get32(tail + 56) == 0x07064b50) {
      uint8_t z64[56];
      if (!PreadAll(fd, z64, sizeof z64, Get64(tail + 56 + 8)) || Get32(z64) != 0x06064b50) break;
      count = Get64(z64 + 32);
      dirSize = Get64(z64 + 40);
      dirAt = Get64(z64 + 48);
    }
    std::vector<uint8_t> dir(dirSize);
    if (!PreadAll(fd, dir.data(), dir.size(), dirAt)) break;

    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) break;
    const uint64_t fileSize = FileSize(file);
    std::vector<uint8_t> data(fileSize);
    const bool read = PreadAll(in, data.data(), data.size(), 0);
    ::close(in);
    if (!read) break;

    z_stream z{};
    if (InitDeflate(z) != Z_OK) break;
    std::vector<uint8_t> out(30 + name.size() + deflateBound(&z, uLong(data.size())));
    const long csize = DeflateInto(z, data.data(), data.size(), out, 30 + name.size());
    deflateEnd(&z);
    if (csize < 0 || dirAt >= 0xFFFFFFFF) break;
    const uint32_t dos = DosNow();
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), data.data(), uInt(data.size())));
    LocalHeader(out.data(), dos, crc, uint32_t(csize), uint32_t(data.size()), name);
    const size_t entryBytes = 30 + name.size() + size_t(csize);
    if (!PwriteAll(fd, out.data(), entryBytes, dirAt)) break;
    CentralHeader(dir, dos, crc, uint32_t(csize), uint32_t(data.size()), uint32_t(dirAt), name);
    const uint64_t newDirAt = dirAt + entryBytes, newDirSize = dir.size();
    EndRecords(dir, count + 1, newDirSize, newDirAt);
    ok = PwriteAll(fd, dir.data(), dir.size(), newDirAt);
  } while (false);
  return ::close(fd) == 0 && ok;
}

void AppendOne(benchmark::State& state, bool library) {
  const std::string& archive = ManyArchive();
  const std::string& file = SmallFile();
  const std::string work = (Work() / "work.zip").string();
  const std::wstring wwork = KivPlatform::ToWide(work), wfile = KivPlatform::ToWide(file);
  for (auto _ : state) {
    state.PauseTiming();
    if (!FreshCopy(archive, work)) {
      state.SkipWithError("cannot copy the archive");
      break;
    }
    state.ResumeTiming();
    bool ok;
    if (library) {
      ZipFile zip = ZipFile::Open(wwork.c_str(), ZipFile::Append);
      ok = zip && zip.AddFile(L"added/one.txt", wfile.c_str(), ZipFile::Normal) && zip.Close();
    } else {
      ok = BareAppend(work, "added/one.txt", file);
    }
    if (!ok) {
      state.SkipWithError("append failed");
      break;
    }
  }
  if (!state.error_occurred()) {
    ZipFile check = ZipFile::Open(wwork.c_str(), ZipFile::ReadOnly);
    if (!check || !check.DoesFileExist(L"added/one.txt") || check.GetFileNames().size() != EntryCount() + 1)
      state.SkipWithError("the appended archive is not right");
  }
}

// ---------------------------------------------------------------------------
// add_small

void AddSmall(benchmark::State& state, int how) {
  const SmallEntries& e = Small();
  const std::string path = (Work() / "created.zip").string();
  const std::wstring wpath = KivPlatform::ToWide(path);
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
    const bool ok = how == 0 ? LibraryWriteSmall(wpath) : BareWriteSmall(path, how == 1);
    if (!ok) {
      state.SkipWithError("writing failed");
      break;
    }
    state.PauseTiming();
    ::sync();  // no writeback of this archive in the next timed region
    state.ResumeTiming();
  }
  if (!state.error_occurred()) {
    ZipFile check = ZipFile::Open(wpath.c_str(), ZipFile::ReadOnly);
    if (!check || check.GetFileNames().size() != e.names.size()) state.SkipWithError("the archive is not right");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(e.names.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.total));
  state.counters["archive_MB"] = double(FileSize(path)) / 1e6;
}

// ---------------------------------------------------------------------------
// The summary: medians over the repetitions.

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> times;  // name -> seconds per iteration, one per repetition

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      times[r.run_name.function_name].push_back(r.real_accumulated_time / double(r.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double Median(const std::string& name) const {
    auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

void Row(const Collector& c, const char* what, const std::string& ours, const std::string& theirs, double target) {
  const double a = c.Median(ours), b = c.Median(theirs);
  if (a <= 0 || b <= 0) return;
  const double ratio = a / b;
  std::printf("%-44s %10.1f %10.1f %7.2f", what, a * 1e3, b * 1e3, ratio);
  if (target > 0) std::printf("  <= %.2f %s", target, ratio <= target ? "met" : "MISSED");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("add_small/library", AddSmall, 0)->Unit(ms)->UseRealTime();
  benchmark::RegisterBenchmark("add_small/bare_reused_state", AddSmall, 1)->Unit(ms)->UseRealTime();
  benchmark::RegisterBenchmark("add_small/bare_state_per_entry", AddSmall, 2)->Unit(ms)->UseRealTime();
  const char* which[] = {"many", "large"};
  for (int w = 0; w < 2; ++w) {
    const std::string base = std::string("rebuild/") + which[w] + "/";
    benchmark::RegisterBenchmark((base + "library_delete").c_str(), LibraryDelete, w)->Unit(ms)->UseRealTime();
    benchmark::RegisterBenchmark((base + "copy_rw_1MiB").c_str(), CopyArchive, w, Copier::Loop)
        ->Unit(ms)->UseRealTime();
    benchmark::RegisterBenchmark((base + "copy_rw_1MiB_fsync").c_str(), CopyArchive, w, Copier::LoopSync)
        ->Unit(ms)->UseRealTime();
    benchmark::RegisterBenchmark((base + "copy_file_range").c_str(), CopyArchive, w, Copier::Range)
        ->Unit(ms)->UseRealTime();
    benchmark::RegisterBenchmark((base + "cp").c_str(), CopyArchive, w, Copier::Cp)->Unit(ms)->UseRealTime();
  }
  benchmark::RegisterBenchmark("append_one/library", AppendOne, true)->Unit(ms)->UseRealTime();
  benchmark::RegisterBenchmark("append_one/bare", AppendOne, false)->Unit(ms)->UseRealTime();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nMedians over the repetitions (%zu entries, large archive %.0f MiB); ratio = library / other.\n",
              EntryCount(), double(LargeBytes()) / double(1 << 20));
  std::printf("%-44s %10s %10s %7s\n", "", "lib ms", "other ms", "ratio");
  Row(reporter, "add_small vs bare, reused deflate state", "add_small/library", "add_small/bare_reused_state", 1.1);
  Row(reporter, "add_small vs bare, deflate state per entry", "add_small/library", "add_small/bare_state_per_entry",
      0);
  Row(reporter, "(bare per entry vs bare reused)", "add_small/bare_state_per_entry", "add_small/bare_reused_state", 0);
  for (const char* w : which) {
    const std::string base = std::string("rebuild/") + w + "/";
    for (const char* peer : {"copy_rw_1MiB", "copy_rw_1MiB_fsync", "copy_file_range", "cp"}) {
      const std::string what = std::string("delete one (") + w + ") vs " + peer;
      Row(reporter, what.c_str(), base + "library_delete", base + peer, 0);
    }
  }
  Row(reporter, "append_one vs bare append", "append_one/library", "append_one/bare", 0);
  return 0;
}
