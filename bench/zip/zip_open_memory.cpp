// What opening and listing a large archive costs in memory: an archive of
// many empty stored entries with short names (and, optionally, a few small
// extra fields of ids the library does not interpret on each) is written to
// a file, then opened ReadOnly and listed through each listing call in turn.
//
// operator new and delete are replaced here (libquarn resolves them to this
// program), so that the heap is counted as malloc hands it out: each block
// at its usable size plus the 8 bytes of its chunk header. Printed: the heap
// held after opening, the peak while opening and during each listing, in
// all and per entry, and the same less the names' own characters
// ((length + 1) * sizeof(wchar_t) a name); then mallinfo2's count of the
// heap in use after opening and the peak resident size.
//
//   zip_open_memory [--entries N] [--extra K] [--archive PATH] [--keep]
//
// The archive goes to PATH (default: quarn-open-memory-N-K.zip in $TMPDIR or
// /tmp) and is removed at the end unless --keep is given; an existing PATH is
// used as it is, so that a kept archive serves several runs.
#include <quarn/zipfile.h>

#include <kiv/stream.h>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_blocks{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) return nullptr;
  const size_t now = g_live.fetch_add(malloc_usable_size(p) + 8, std::memory_order_relaxed) +
                     malloc_usable_size(p) + 8;
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  size_t seen = g_peak.load(std::memory_order_relaxed);
  while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void Free(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p) + 8, std::memory_order_relaxed);
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, size_t) noexcept {
  Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Free(p);
}

namespace {

struct Writer {
  FILE* f;
  uint64_t at = 0;
  void Bytes(const void* p, size_t n) {
    fwrite(p, 1, n, f);
    at += n;
  }
  void U16(uint32_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    Bytes(b, 2);
  }
  void U32(uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void U64(uint64_t v) {
    U32(uint32_t(v));
    U32(uint32_t(v >> 32));
  }
};

std::string NameOf(size_t i) {
  char name[32];
  snprintf(name, sizeof name, "e%07zu", i);
  return name;
}

// The K extra fields of an entry: ids 0xCA00 + j, j % 5 bytes of data each.
std::vector<uint8_t> ExtraOf(size_t k) {
  std::vector<uint8_t> b;
  for (size_t j = 0; j < k; ++j) {
    const uint16_t id = uint16_t(0xCA00 + j);
    const size_t n = j % 5;
    b.push_back(uint8_t(id));
    b.push_back(uint8_t(id >> 8));
    b.push_back(uint8_t(n));
    b.push_back(0);
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(j + i));
  }
  return b;
}

// Empty stored entries, the extra fields in both headers; Zip64 end records
// when the count or the directory needs them.
bool MakeArchive(const std::string& path, size_t entries, size_t extraFields) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<char> buffer(1 << 20);
  setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  Writer w{f};
  const std::vector<uint8_t> extra = ExtraOf(extraFields);
  std::vector<uint64_t> offsets;  // 8 bytes an entry, freed before the measuring starts
  offsets.reserve(entries);
  for (size_t i = 0; i < entries; ++i) {
    const std::string name = NameOf(i);
    offsets.push_back(w.at);
    w.U32(0x04034b50);
    w.U16(20);
    w.U16(0);
    w.U16(0);
    w.U16(0);       // time
    w.U16(0x5A21);  // date: 2025-01-01
    w.U32(0);       // CRC-32 of nothing
    w.U32(0);
    w.U32(0);
    w.U16(uint32_t(name.size()));
    w.U16(uint32_t(extra.size()));
    w.Bytes(name.data(), name.size());
    w.Bytes(extra.data(), extra.size());
  }
  const uint64_t directoryOffset = w.at;
  for (size_t i = 0; i < entries; ++i) {
    const std::string name = NameOf(i);
    const bool wide = offsets[i] >= 0xFFFFFFFFu;
    w.U32(0x02014b50);
    w.U16(0x031E);
    w.U16(wide ? 45 : 20);
    w.U16(0);
    w.U16(0);
    w.U16(0);
    w.U16(0x5A21);
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.U16(uint32_t(name.size()));
    w.U16(uint32_t(extra.size() + (wide ? 12 : 0)));
    w.U16(0);
    w.U16(0);
    w.U16(0);
    w.U32(0100644u << 16);
    w.U32(wide ? 0xFFFFFFFFu : uint32_t(offsets[i]));
    w.Bytes(name.data(), name.size());
    if (wide) {
      w.U16(1);
      w.U16(8);
      w.U64(offsets[i]);
    }
    w.Bytes(extra.data(), extra.size());
  }
  const uint64_t directorySize = w.at - directoryOffset;
  const bool zip64 =
      entries >= 0xFFFF || directorySize >= 0xFFFFFFFFu || directoryOffset >= 0xFFFFFFFFu;
  if (zip64) {
    const uint64_t at = w.at;
    w.U32(0x06064b50);
    w.U64(44);
    w.U16(45);
    w.U16(45);
    w.U32(0);
    w.U32(0);
    w.U64(entries);
    w.U64(entries);
    w.U64(directorySize);
    w.U64(directoryOffset);
    w.U32(0x07064b50);
    w.U32(0);
    w.U64(at);
    w.U32(1);
  }
  w.U32(0x06054b50);
  w.U16(0);
  w.U16(0);
  w.U16(zip64 ? 0xFFFF : uint32_t(entries));
  w.U16(zip64 ? 0xFFFF : uint32_t(entries));
  w.U32(directorySize >= 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(directorySize));
  w.U32(directoryOffset >= 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(directoryOffset));
  w.U16(0);
  const bool ok = !ferror(f);
  return fclose(f) == 0 && ok;
}

struct Span {
  size_t before;
  size_t peak;
  size_t after;
};

// Runs fn with the peak reset to the heap held when it starts.
template <class Fn>
Span Measure(Fn fn) {
  Span s;
  s.before = g_live.load();
  g_peak.store(s.before);
  fn();
  s.peak = g_peak.load();
  s.after = g_live.load();
  return s;
}

void Row(const char* what, size_t bytes, size_t entries, size_t names) {
  const double n = entries ? double(entries) : 1.0;
  printf("%-34s %10.1f MiB %8.1f B/entry %8.1f B/entry beyond the names\n", what, bytes / 1048576.0,
         bytes / n, (double(bytes) - double(names)) / n);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 1000000, extra = 0;
  std::string path;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--entries" && i + 1 < argc) {
      entries = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--extra" && i + 1 < argc) {
      extra = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--archive" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      fprintf(stderr,
              "usage: zip_open_memory [--entries N] [--extra K] [--archive PATH] [--keep]\n");
      return 2;
    }
  }
  if (path.empty()) {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-open-memory-" +
           std::to_string(entries) + "-" + std::to_string(extra) + ".zip";
  }
  bool made = false;
  if (FILE* existing = fopen(path.c_str(), "rb")) {
    fclose(existing);
  } else {
    if (!MakeArchive(path, entries, extra)) {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    made = true;
  }

  const std::wstring wide(path.begin(), path.end());
  ZipFile zip;
  const Span open = Measure([&] { zip = ZipFile::Open(wide.c_str(), ZipFile::ReadOnly); });
  if (!zip) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  const struct mallinfo2 info = mallinfo2();

  size_t listed = 0, names = 0;
  const Span byName = Measure([&] {
    zip.ForEachFileName([&](KivStringViewT<wchar_t> name) {
      ++listed;
      names += (name.size() + 1) * sizeof(wchar_t);
    });
  });
  const Span byEntry = Measure([&] { zip.ForEachEntry(nullptr, [&](const ZipEntryView&) {}); });
  const Span byRecord =
      Measure([&] { zip.ForEachRecord(nullptr, [&](const ZipEntryView&, bool) {}); });
  zip = ZipFile();

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  printf("%zu entries (%zu listed), %zu extra fields each, names %.1f MiB (%.1f B/entry)\n",
         entries, listed, extra, names / 1048576.0, double(names) / double(listed ? listed : 1));
  Row("held after opening", open.after - open.before, listed, names);
  Row("peak while opening", open.peak - open.before, listed, names);
  Row("peak with ForEachFileName", byName.peak - open.before, listed, names);
  Row("peak with ForEachEntry", byEntry.peak - open.before, listed, names);
  Row("peak with ForEachRecord", byRecord.peak - open.before, listed, names);
  printf("mallinfo2 in use after opening      %10.1f MiB\n", info.uordblks / 1048576.0);
  printf("peak resident size                  %10.1f MiB\n", usage.ru_maxrss / 1024.0);
  if (made && !keep) remove(path.c_str());
  return 0;
}
