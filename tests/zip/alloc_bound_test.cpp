// What a small hostile archive can make the reader allocate. The program's
// operator new is replaced (for libquarn too, which resolves it here) so that
// the largest single request made while opening can be measured.
#include "zip_test_util.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};

void* Allocate(size_t n) {
  if (g_watch.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace quarn::test;

// Counts and sizes that the archive's few hundred bytes cannot back make the
// open fail without reserving or reading anything for them.
TEST(ZipOpenBounds, DeclaredCountsAndSizesAreCheckedAgainstTheStream) {
  struct Case {
    const char* what;
    std::function<void(BuildOptions&)> edit;
  } cases[] = {
      {"0xFFFF entries in a small directory", [](BuildOptions& o) { o.entriesOnDisk = o.totalEntries = 0xFFFF; }},
      {"Zip64 count of 2^40", [](BuildOptions& o) {
         o.zip64 = true;
         o.entriesOnDisk = o.totalEntries = 0xFFFF;
         o.zip64Entries = uint64_t{1} << 40;
       }},
      {"Zip64 directory size of 2^40", [](BuildOptions& o) {
         o.zip64 = true;
         o.directorySizeField = 0xFFFFFFFF;
         o.zip64DirectorySize = uint64_t{1} << 40;
       }},
      {"Zip64 directory at 2^40", [](BuildOptions& o) {
         o.zip64 = true;
         o.directoryOffsetField = 0xFFFFFFFF;
         o.zip64DirectoryOffset = uint64_t{1} << 40;
       }},
      {"directory size of 4 GiB - 1 in the end record", [](BuildOptions& o) { o.directorySizeField = 0xFFFFFFFE; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BuildOptions o;
    c.edit(o);
    BuildEntry e;
    e.name = "a.txt";
    e.data = ToBytes("alpha");
    const Built a = BuildZip({e, e}, o);
    g_largest = 0;
    g_watch = true;
    ZipFile zip = OpenBytes(a.bytes);
    g_watch = false;
    EXPECT_FALSE(zip);
    // The end record search reads at most the archive itself here.
    EXPECT_LE(g_largest.load(), size_t{1} << 16);
  }
}

// A Zip64 end record that claims a huge rest is not read in full.
TEST(ZipOpenBounds, Zip64RecordSizeIsNotTrusted) {
  BuildOptions o;
  o.zip64 = true;
  BuildEntry e;
  e.name = "a.txt";
  e.data = ToBytes("alpha");
  const Built a = BuildZip({e}, o);
  Bytes b = a.bytes;
  const size_t rest = a.directoryOffset + a.directorySize + 4;
  for (size_t i = 0; i < 8; ++i) b[rest + i] = i < 5 ? 0xFF : 0;  // about 2^40 bytes
  g_largest = 0;
  g_watch = true;
  ZipFile zip = OpenBytes(b);
  g_watch = false;
  ASSERT_TRUE(zip);  // read with the end record alone
  EXPECT_EQ(EntryBytes(zip, L"a.txt"), ToBytes("alpha"));
  EXPECT_LE(g_largest.load(), size_t{1} << 16);
}
