// What a small hostile archive can make the reader allocate. The program's
// operator new is replaced (for libquarn too, which resolves it here) so that
// the largest single request made while opening, and the most held at once,
// can be measured.
#include "alloc_watch.h"
#include "zip_test_util.h"

#include <fstream>

using quarn::test::alloc::Watch;
using quarn::test::alloc::Watched;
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
    ZipFile zip;
    const Watched w = Watch([&] { zip = OpenBytes(a.bytes); });
    EXPECT_FALSE(zip);
    // The end record search reads at most the archive itself here.
    EXPECT_LE(w.largest, size_t{1} << 16);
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
  ZipFile zip;
  const Watched w = Watch([&] { zip = OpenBytes(b); });
  ASSERT_TRUE(zip);  // read with the end record alone
  EXPECT_EQ(EntryBytes(zip, L"a.txt"), ToBytes("alpha"));
  EXPECT_LE(w.largest, size_t{1} << 16);
}

// A directory that the end record declares to span a 300 MB (sparse) file
// is read only as far as its declared headers go: none for 0 entries, one
// piece of a bounded size for one, whether the archive is opened to be read
// or to take new entries (Append mode keeps the headers it read).
TEST(ZipOpenBounds, DeclaredDirectoryIsReadOnlyAsFarAsItsEntries) {
  constexpr uint64_t kFile = 300ull << 20;
  BuildEntry e;
  e.name = "only.txt";
  e.data = ToBytes("data");
  const Built one = BuildZip({e});
  // The directory header of the one entry, as BuildZip wrote it.
  const Bytes header(one.bytes.begin() + long(one.directoryOffset),
                     one.bytes.begin() + long(one.directoryOffset + one.directorySize));
  struct Case {
    const char* what;
    uint16_t entries;
    ZipFile::OpenMode mode;
  } cases[] = {
      {"0 entries, ReadOnly", 0, ZipFile::ReadOnly},
      {"0 entries, Append", 0, ZipFile::Append},
      {"1 entry, ReadOnly", 1, ZipFile::ReadOnly},
      {"1 entry, Append", 1, ZipFile::Append},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "sparse.zip";
    // [header (or zeros)] [hole] [end record]: the directory at 0, all of the
    // file before the end record.
    Bytes end;
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, c.entries);
    Put16(end, c.entries);
    Put32(end, uint32_t(kFile - 22));
    Put32(end, 0);
    Put16(end, 0);
    {
      std::ofstream out(path, std::ios::binary);
      if (c.entries)
        out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
      out.seekp(std::streamoff(kFile - 22));
      out.write(reinterpret_cast<const char*>(end.data()), std::streamsize(end.size()));
      ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(fs::file_size(path), kFile);
    ZipFile zip;
    const Watched w = Watch([&] { zip = ZipFile::Open(dir.wide("sparse.zip").c_str(), c.mode); });
    ASSERT_TRUE(zip);
    EXPECT_EQ(Names(zip),
              c.entries ? std::vector<std::wstring>{L"only.txt"} : std::vector<std::wstring>{});
    EXPECT_LT(w.mostHeld, size_t{10} << 20);
    EXPECT_LE(w.largest, size_t{1} << 20);
    EXPECT_TRUE(zip.Close());
    EXPECT_EQ(fs::file_size(path), kFile);  // nothing was written
  }
}

// Extra fields of ids the library does not interpret are kept with each
// entry, in one block of the bytes they take: an archive of many entries
// with hundreds of small such fields each holds about its directory's size
// once open, not many times it.
TEST(ZipOpenBounds, KeptExtraFieldsCostAboutTheirSize) {
  std::vector<BuildEntry> entries;
  for (int i = 0; i < 2000; ++i) {
    BuildEntry e;
    e.name = "e";
    e.name += std::to_string(i);
    for (int j = 0; j < 1000; ++j)
      e.centralExtra = e.centralExtra + Extra(uint16_t(0xCA00 + j % 200), {uint8_t(j)});
    entries.push_back(std::move(e));
  }
  const Built a = BuildZip(entries);
  ASSERT_GT(a.directorySize, size_t{8} << 20);
  ZipFile zip;
  const Watched w = Watch([&] { zip = OpenBytes(a.bytes); });
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip.GetFileNames().size(), entries.size());
  EXPECT_LT(w.mostHeld, 2 * a.directorySize);
}

// Extracting straight from the file holds one piece of the directory and
// the offsets of the entries, not their records: extracting 20,000 files
// holds a small part of what the opened archive does for the same work.
TEST(ZipOpenBounds, ExtractArchiveDoesNotHoldTheDirectory) {
  std::vector<BuildEntry> entries;
  for (int i = 0; i < 20000; ++i) {
    BuildEntry e;
    e.name = "folder" + std::to_string(i / 1000) + "/a-file-name-of-some-length-" + std::to_string(i) + ".txt";
    e.data = ToBytes(std::to_string(i));
    entries.push_back(std::move(e));
  }
  TempDir dir;
  WriteFile(dir / "many.zip", BuildZip(entries).bytes);
  const std::wstring archive = dir.wide("many.zip");

  ZipExtractOptions options;
  options.restoreTimes = options.restoreModes = true;
  size_t ended = 0;
  bool ready = false;
  const Watched walked = Watch([&] {
    EXPECT_TRUE(ZipFile::ExtractArchive(
        archive.c_str(), dir.wide("walked").c_str(), options,
        [&](const ZipArchiveSummary& s) {
          ready = s.records == entries.size();
          return true;
        },
        [&](const ZipExtractEvent& ev) { ended += ev.kind == ZipExtractEvent::End; }));
  });
  EXPECT_TRUE(ready);
  EXPECT_EQ(ended, entries.size());
  EXPECT_EQ(ReadFile(dir / "walked/folder19/a-file-name-of-some-length-19999.txt"), ToBytes("19999"));

  const Watched opened = Watch([&] {
    ZipFile zip = ZipFile::Open(archive.c_str(), ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    EXPECT_TRUE(zip.ExtractToDirectory(dir.wide("opened").c_str(), options, nullptr, {}));
  });
  // The records alone of the opened archive take some 20000 * 250 bytes.
  EXPECT_GT(opened.mostHeld, size_t{4} << 20);
  EXPECT_LT(walked.mostHeld, size_t{2} << 20) << "opened: " << opened.mostHeld;
}
