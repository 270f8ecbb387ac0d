// Archives past the 32-bit limits, written by the library, reopened by it
// and checked by peers: an entry of more than 4 GiB, stored and deflated,
// and 200,000 entries, then rebuilt after deletions. The stored entry needs
// about 4.1 GiB of free space; labelled "large".
#include "zip_test_util.h"

#include <cstring>

using namespace quarn::test;

namespace {

constexpr uint64_t kBig = (uint64_t{1} << 32) + (uint64_t{1} << 20) + 17;
constexpr size_t kPiece = size_t{1} << 20;

// The content of the big entry: zeros (so that deflating it is quick) with
// the offset of every 64 KiB block written at its start, so that a block out
// of place or lost shows in the CRC-32 and in the comparison.
void Pattern(uint64_t at, uint8_t* out, size_t n) {
  std::memset(out, 0, n);
  for (uint64_t block = (at + 0xFFFF) & ~uint64_t{0xFFFF}; block < at + n; block += 0x10000) {
    for (size_t i = 0; i < 8 && block + i < at + n; ++i)
      out[block - at + i] = uint8_t(block >> (8 * i));
  }
}

bool EnoughSpace(const fs::path& where, uint64_t bytes) {
  std::error_code ec;
  const fs::space_info space = fs::space(where, ec);
  return !ec && space.available >= bytes;
}

ZipFile OpenAt(const fs::path& archive, ZipFile::OpenMode mode) {
  return ZipFile::Open(KivPlatform::ToWide(archive.string()).c_str(), mode);
}

// unzip -t, Python's testzip and entry count, and 7z t; Python's listing
// (name, size, CRC-32, data descriptor flag; one entry a line) goes to listing.
void CheckWithPeers(const fs::path& archive, size_t entries, std::string* listing = nullptr) {
  for (const char* program : {"unzip", "python3", "7z"})
    ASSERT_TRUE(HaveProgram(program)) << program << " is not installed (scripts/setup installs it)";
  const std::string a = Quote(archive);
  std::string out;
  EXPECT_EQ(Run("unzip -tqq " + a + " 2>&1", &out), 0) << out;
  EXPECT_EQ(Run("7z t " + a + " 2>&1", &out), 0)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  ASSERT_EQ(Run("python3 -c '"
                "import sys, zipfile\n"
                "z = zipfile.ZipFile(sys.argv[1])\n"
                "print(z.testzip(), len(z.infolist()))\n"
                "if len(sys.argv) > 2:\n"
                "    for i in z.infolist(): print(i.filename, i.file_size, \"%08x\" % i.CRC, "
                "i.flag_bits & 8)\n"
                "' " +
                    a + (listing ? " list" : ""),
                &out),
            0);
  const size_t line = out.find('\n');
  EXPECT_EQ(out.substr(0, line), "None " + std::to_string(entries));
  if (listing) *listing = out.substr(line + 1);
}

class ZipLargeEntry : public ::testing::TestWithParam<ZipFile::Compression> {};

}  // namespace

TEST_P(ZipLargeEntry, MoreThan4GiBWrittenReadBackAndTestedByPeers) {
  const ZipFile::Compression c = GetParam();
  TempDir work;
  const uint64_t needed = c == ZipFile::None ? kBig + (uint64_t{256} << 20) : uint64_t{256} << 20;
  if (!EnoughSpace(work.path(), needed))
    GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free in " << work.path();
  const fs::path archive = work / "big.zip";

  std::vector<uint8_t> piece(kPiece), back(kPiece);
  uint32_t crc = 0;
  {
    ZipFile zip = ZipFile::Create(work.wide("big.zip").c_str());
    ASSERT_TRUE(zip);
    KivUtils::Stream s = zip.CreateFileW(L"big.bin", c);
    ASSERT_TRUE(s);
    for (uint64_t at = 0; at < kBig;) {
      const size_t n = size_t(std::min<uint64_t>(kPiece, kBig - at));
      Pattern(at, piece.data(), n);
      crc = uint32_t(crc32(crc, piece.data(), uInt(n)));
      ULONG written = 0;
      ASSERT_EQ(s->Write(piece.data(), ULONG(n), &written), S_OK);
      ASSERT_EQ(written, n);
      at += n;
    }
    s.Release();
    // An entry after it: its local header lies beyond 4 GiB when stored.
    ASSERT_TRUE(zip.AddFile(L"after.txt", "after", 5, ZipFile::Normal));
    ASSERT_TRUE(zip.Close());
  }

  {
    ZipFile zip = OpenAt(archive, ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    const auto details = zip.GetEntryDetails();
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].info.uncompressedSize, kBig);
    EXPECT_EQ(details[0].crc, crc);
    EXPECT_EQ(details[0].method, c == ZipFile::None ? 0 : 8);
    if (c != ZipFile::None) {
      EXPECT_LT(details[0].info.compressedSize, kBig / 100);
    }
    EXPECT_EQ(EntryBytes(zip, L"after.txt"), ToBytes("after"));
    KivUtils::Stream s = zip.OpenFile(L"big.bin");
    ASSERT_TRUE(s);
    uint64_t at = 0;
    uint32_t readCrc = 0;
    bool same = true;
    for (;;) {
      size_t got = 0;
      ASSERT_TRUE(s.Read(back.data(), kPiece, got));
      if (got == 0) break;
      readCrc = uint32_t(crc32(readCrc, back.data(), uInt(got)));
      if (same && at + got <= kBig) {
        Pattern(at, piece.data(), got);
        same = std::memcmp(piece.data(), back.data(), got) == 0;
      }
      at += got;
    }
    EXPECT_EQ(at, kBig);
    EXPECT_TRUE(same);
    EXPECT_EQ(readCrc, crc);
  }

  std::string listing;
  CheckWithPeers(archive, 2, &listing);
  char big[9], after[9];
  std::snprintf(big, sizeof big, "%08x", crc);
  std::snprintf(after, sizeof after, "%08x", Crc(std::string("after")));
  // A data descriptor (flag bit 3) follows the big entry only.
  EXPECT_EQ(listing,
            "big.bin " + std::to_string(kBig) + " " + big + " 8\nafter.txt 5 " + after + " 0\n");
}

INSTANTIATE_TEST_SUITE_P(Compression, ZipLargeEntry,
                         ::testing::Values(ZipFile::None, ZipFile::Normal),
                         [](const ::testing::TestParamInfo<ZipFile::Compression>& info) {
                           return std::string(info.param == ZipFile::None ? "Stored" : "Normal");
                         });

// 200,000 entries written, reopened and tested, then 1,001 of them deleted in
// ReadWrite mode and the rebuilt archive reopened and tested again.
TEST(ZipLargeCount, TwoHundredThousandEntriesThenRebuiltAfterDeletions) {
  constexpr uint32_t kCount = 200000;
  TempDir work;
  if (!EnoughSpace(work.path(), uint64_t{512} << 20))
    GTEST_SKIP() << "needs 512 MiB free in " << work.path();
  const fs::path archive = work / "many.zip";
  const auto name = [](uint32_t i) {
    char n[32];
    std::snprintf(n, sizeof n, "d%03u/e%06u", i % 200, i);
    return std::string(n);
  };
  {
    ZipFile zip = ZipFile::Create(work.wide("many.zip").c_str());
    ASSERT_TRUE(zip);
    for (uint32_t i = 0; i < kCount; ++i) {
      const std::string data = std::to_string(i);
      ASSERT_TRUE(zip.AddFile(W(name(i)).c_str(), data.data(), data.size(),
                              i % 2 ? ZipFile::SuperFast : ZipFile::None))
          << i;
    }
    ASSERT_TRUE(zip.Close());
  }
  {
    ZipFile zip = OpenAt(archive, ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip.GetFileNames().size(), kCount);
    EXPECT_EQ(EntryBytes(zip, W(name(kCount - 1)).c_str()), ToBytes(std::to_string(kCount - 1)));
  }
  CheckWithPeers(archive, kCount);

  {
    ZipFile zip = OpenAt(archive, ZipFile::ReadWrite);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip.DeleteFiles(L"d007/.*"), 1);  // 1,000 entries
    EXPECT_TRUE(zip.DeleteFileW(W(name(65536)).c_str()));
    ASSERT_TRUE(zip.Close());
  }
  {
    ZipFile zip = OpenAt(archive, ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip.GetFileNames().size(), kCount - 1001);
    EXPECT_FALSE(zip.DoesFileExist(W(name(65536)).c_str()));
    EXPECT_FALSE(zip.DoesFileExist(W(name(7)).c_str()));
    for (uint32_t i : {0u, 65535u, 65537u, kCount - 1})
      EXPECT_EQ(EntryBytes(zip, W(name(i)).c_str()), ToBytes(std::to_string(i))) << i;
  }
  CheckWithPeers(archive, kCount - 1001);
}

namespace {

class ZipLargeParallel : public ::testing::TestWithParam<int> {};

}  // namespace

// A file of more than 4 GiB through AddFiles: deflated in 1 MiB pieces on
// every core (the same archive as on one thread), or stored and copied by
// the writer; a data descriptor after it, Zip64 sizes and, when stored, the
// entry after it beyond 4 GiB. Needs about 4.1 GiB free for the file, and as
// much again for the stored archive.
TEST_P(ZipLargeParallel, AFileOfMoreThan4GiBAddedOnThreads) {
  const int level = GetParam();
  TempDir work;
  const uint64_t needed = (level == 0 ? 2 * kBig : kBig) + (uint64_t{256} << 20);
  if (!EnoughSpace(work.path(), needed))
    GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free in " << work.path();
  std::vector<uint8_t> piece(kPiece);
  uint32_t crc = 0;
  {
    FILE* f = std::fopen((work / "big.src").string().c_str(), "wb");
    ASSERT_TRUE(f);
    for (uint64_t at = 0; at < kBig;) {
      const size_t n = size_t(std::min<uint64_t>(kPiece, kBig - at));
      Pattern(at, piece.data(), n);
      crc = uint32_t(crc32(crc, piece.data(), uInt(n)));
      ASSERT_EQ(std::fwrite(piece.data(), 1, n, f), n);
      at += n;
    }
    ASSERT_EQ(std::fclose(f), 0);
  }
  WriteFile(work / "after.src", std::string("after"));
  std::vector<ZipNewFile> list(2);
  list[0].name = L"big.bin";
  list[0].path = work.wide("big.src").c_str();
  list[0].fields.level = level;
  list[0].fields.modifiedTime = 132500000000000000ull;
  list[1].name = L"after.txt";
  list[1].path = work.wide("after.src").c_str();
  list[1].fields.modifiedTime = 132500000000000000ull;

  auto make = [&](const char* name, unsigned threads) {
    ZipFile zip = ZipFile::Create(work.wide(name).c_str());
    EXPECT_TRUE(zip);
    EXPECT_TRUE(zip.AddFiles(list, threads));
    EXPECT_TRUE(zip.Close());
  };
  make("big.zip", 0);
  if (level != 0) {
    make("one.zip", 1);
    EXPECT_TRUE(ReadFile(work / "one.zip") == ReadFile(work / "big.zip")) << "differs from one thread";
  }
  const fs::path archive = work / "big.zip";
  {
    ZipFile zip = OpenAt(archive, ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    const auto details = zip.GetEntryDetails();
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].info.uncompressedSize, kBig);
    EXPECT_EQ(details[0].crc, crc);
    EXPECT_EQ(details[0].method, level == 0 ? 0 : 8);
    EXPECT_EQ(EntryBytes(zip, L"after.txt"), ToBytes("after"));
    KivUtils::Stream s = zip.OpenFile(L"big.bin");
    ASSERT_TRUE(s);
    std::vector<uint8_t> back(kPiece);
    uint64_t at = 0;
    uint32_t readCrc = 0;
    for (;;) {
      size_t got = 0;
      ASSERT_TRUE(s.Read(back.data(), kPiece, got));
      if (got == 0) break;
      readCrc = uint32_t(crc32(readCrc, back.data(), uInt(got)));
      at += got;
    }
    EXPECT_EQ(at, kBig);
    EXPECT_EQ(readCrc, crc);
  }
  std::string listing;
  CheckWithPeers(archive, 2, &listing);
  char big[9], after[9];
  std::snprintf(big, sizeof big, "%08x", crc);
  std::snprintf(after, sizeof after, "%08x", Crc(std::string("after")));
  EXPECT_EQ(listing,
            "big.bin " + std::to_string(kBig) + " " + big + " 8\nafter.txt 5 " + after + " 0\n");
}

INSTANTIATE_TEST_SUITE_P(Levels, ZipLargeParallel, ::testing::Values(0, 1));
