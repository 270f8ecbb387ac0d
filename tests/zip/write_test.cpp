// Writing archives: entry write streams, adding, deleting and copying
// entries, and saving (in place, through a rebuild, or copied back into a
// stream that has no file behind it).
#include "zip_test_util.h"

#include <kiv/systemio.h>
#include <kiv/time.h>

#include <chrono>
#include <cwchar>
#include <functional>
#include <map>
#include <set>

#include <sys/stat.h>

using namespace quarn::test;

namespace {

// The parts of an archive that an independent reading of its bytes finds:
// the central directory's names with the local header offset and sizes, the
// Zip64 end record's presence, the comment.
struct Directory {
  struct Entry {
    std::string name;
    uint16_t versionNeeded = 0, flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0, uncompressed = 0, offset = 0;
  };
  std::vector<Entry> entries;
  uint64_t directoryOffset = 0;
  bool zip64 = false;
  std::string comment;
  bool ok = false;
};

// Reads the end record at the very end of the archive (the archives written
// here have no trailing bytes), then the directory, Zip64 values included.
Directory ReadDirectory(const Bytes& b) {
  Directory d;
  if (b.size() < 22) return d;
  size_t end = b.size() - 22;
  while (end > 0 && Get32(b, end) != 0x06054b50) --end;
  if (Get32(b, end) != 0x06054b50) return d;
  uint64_t count = Get16(b, end + 10);
  uint64_t offset = Get32(b, end + 16);
  d.comment.assign(b.begin() + long(end) + 22, b.begin() + long(end) + 22 + Get16(b, end + 20));
  if (end >= 20 && Get32(b, end - 20) == 0x07064b50) {
    const uint64_t z = Get64(b, end - 12);
    if (Get32(b, z) != 0x06064b50) return d;
    d.zip64 = true;
    count = Get64(b, z + 32);
    offset = Get64(b, z + 48);
  }
  d.directoryOffset = offset;
  size_t at = size_t(offset);
  for (uint64_t i = 0; i < count; ++i) {
    if (Get32(b, at) != 0x02014b50) return d;
    Directory::Entry e;
    e.versionNeeded = Get16(b, at + 6);
    e.flags = Get16(b, at + 8);
    e.method = Get16(b, at + 10);
    e.crc = Get32(b, at + 16);
    e.compressed = Get32(b, at + 20);
    e.uncompressed = Get32(b, at + 24);
    e.offset = Get32(b, at + 42);
    const size_t n = Get16(b, at + 28), m = Get16(b, at + 30), k = Get16(b, at + 32);
    e.name.assign(b.begin() + long(at) + 46, b.begin() + long(at + 46 + n));
    for (size_t x = at + 46 + n; x + 4 <= at + 46 + n + m;) {
      const uint16_t id = Get16(b, x), len = Get16(b, x + 2);
      if (id == 1) {
        size_t v = x + 4;
        for (uint64_t* f : {&e.uncompressed, &e.compressed, &e.offset})
          if (*f == 0xFFFFFFFF) {
            *f = Get64(b, v);
            v += 8;
          }
      }
      x += 4 + len;
    }
    d.entries.push_back(e);
    at += 46 + n + m + k;
  }
  d.ok = true;
  return d;
}

// The stored bytes of an entry, found through its local header.
Bytes StoredData(const Bytes& b, const Directory::Entry& e) {
  const size_t data =
      size_t(e.offset) + 30 + Get16(b, size_t(e.offset) + 26) + Get16(b, size_t(e.offset) + 28);
  return Bytes(b.begin() + long(data), b.begin() + long(data + e.compressed));
}

// Every entry's content read back, with the CRC-32 checked against the
// directory's: a map from name to content.
std::map<std::wstring, Bytes> Contents(const ZipFile& zip) {
  std::map<std::wstring, Bytes> out;
  for (const ZipEntryDetails& d : zip.GetEntryDetails()) {
    Bytes b = EntryBytes(zip, d.info.name.c_str());
    EXPECT_EQ(Crc(b), d.crc) << KivPlatform::ToNarrow(d.info.name.str());
    EXPECT_EQ(b.size(), d.info.uncompressedSize);
    out[d.info.name.str()] = std::move(b);
  }
  return out;
}

std::map<std::wstring, Bytes> ContentsOf(const Bytes& archive) {
  ZipFile zip = OpenBytes(archive);
  EXPECT_TRUE(zip);
  return zip ? Contents(zip) : std::map<std::wstring, Bytes>{};
}

std::map<std::wstring, Bytes> ContentsOf(const fs::path& archive) {
  return ContentsOf(ReadFile(archive));
}

// An archive over a growing vector that the caller keeps alive.
ZipFile OpenWritable(Bytes& bytes, ZipFile::OpenMode mode) {
  return ZipFile::Open(KivUtils::MemStream::CreateOnRef(bytes), mode);
}

HRESULT Put(KivUtils::Stream& s, const Bytes& b, ULONG* written = nullptr) {
  return s->Write(b.data(), ULONG(b.size()), written);
}

void SeekTo(KivUtils::Stream& s, uint64_t at) {
  LARGE_INTEGER m;
  m.QuadPart = int64_t(at);
  ASSERT_EQ(s->Seek(m, STREAM_SEEK_SET, nullptr), S_OK);
}

// Files in a folder, by name.
std::set<std::string> FilesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// An archive made by the library with a few entries, as bytes.
Bytes Sample(std::map<std::wstring, Bytes>* contents = nullptr) {
  const std::map<std::wstring, Bytes> files = {{L"a.txt", TextBytes(70000, 1)},
                                               {L"b.bin", RandomBytes(5000, 2)},
                                               {L"sub/c.txt", TextBytes(300, 3)}};
  Bytes bytes;
  ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
  for (const auto& [name, data] : files)
    EXPECT_TRUE(zip.AddFile(name.c_str(), data.data(), data.size(), ZipFile::Normal));
  EXPECT_TRUE(zip.Close());
  if (contents) *contents = files;
  return bytes;
}

}  // namespace

// Each compression gives the method and option bits of its row, and the data
// reads back; deflated entries hold exactly what zlib makes at that level.
TEST(ZipWrite, CompressionsAndTheirRecords) {
  const Bytes data = TextBytes(150000, 7);
  struct Case {
    ZipFile::Compression compression;
    uint16_t method, optionBits;
    int level;
  } cases[] = {{ZipFile::None, 0, 0, 0},    {ZipFile::SuperFast, 8, 6, 1},
               {ZipFile::Fast, 8, 4, 2},    {ZipFile::Normal, 8, 0, 6},
               {ZipFile::Maximum, 8, 2, 9}, {ZipFile::Compression(77), 8, 0, 6}};
  Bytes bytes;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    for (size_t i = 0; i < std::size(cases); ++i)
      ASSERT_TRUE(
          zip.AddFile(std::to_wstring(i).c_str(), data.data(), data.size(), cases[i].compression));
    ASSERT_TRUE(zip.Close());
  }
  const Directory d = ReadDirectory(bytes);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Directory::Entry& e = d.entries[i];
    EXPECT_EQ(e.method, cases[i].method);
    EXPECT_EQ(e.flags, 0x0800 | cases[i].optionBits);
    EXPECT_EQ(e.versionNeeded, 20);
    EXPECT_EQ(e.crc, Crc(data));
    EXPECT_EQ(e.uncompressed, data.size());
    EXPECT_EQ(StoredData(bytes, e), cases[i].level ? RawDeflate(data, cases[i].level) : data);
    // The local header carries the final values.
    EXPECT_EQ(Get32(bytes, size_t(e.offset) + 14), e.crc);
    EXPECT_EQ(Get32(bytes, size_t(e.offset) + 18), e.compressed);
  }
  for (const auto& [name, content] : ContentsOf(bytes)) EXPECT_EQ(content, data);
}

TEST(ZipWrite, CreateFileNamesAndRefusals) {
  Bytes bytes;
  ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
  {
    KivUtils::Stream s = zip.CreateFileW(L"dir\\sub\\a.txt", ZipFile::Normal);
    ASSERT_TRUE(s);
    EXPECT_EQ(Names(zip), std::vector<std::wstring>{L"dir/sub/a.txt"});
  }
  EXPECT_FALSE(zip.CreateFileW(nullptr, ZipFile::Normal));
  EXPECT_FALSE(zip.CreateFileW(L"", ZipFile::Normal));
  EXPECT_FALSE(zip.CreateFileW(std::wstring(70000, L'x').c_str(),
                               ZipFile::None));                // name longer than 65,535 bytes
  EXPECT_FALSE(zip.CreateFileW(L"r", ZipFile::Normal, true));  // random access needs a stored entry
  EXPECT_TRUE(zip.CreateFileW(L"r", ZipFile::None, true));
  EXPECT_EQ(Names(zip), (std::vector<std::wstring>{L"dir/sub/a.txt", L"r"}));
  EXPECT_TRUE(zip.Close());

  ZipFile readOnly = OpenBytes(bytes);
  ASSERT_TRUE(readOnly);
  EXPECT_FALSE(readOnly.CreateFileW(L"x", ZipFile::None));
  EXPECT_FALSE(readOnly.AddFile(L"x", "1", 1, ZipFile::None));
  EXPECT_FALSE(readOnly.IsModified());
}

// A new entry replaces every record of its name in the opened archive, those
// that share a name in another case included, and a new folder entry every
// record below it whatever their case; lookups afterwards find the new
// entries and nothing of what was replaced.
TEST(ZipWrite, ReplacingFindsEveryRecordOfTheName) {
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm);
    std::vector<BuildEntry> built(6);
    const char* names[] = {"a.txt", "b.txt", "A.TXT", "Sub/x.txt", "sub/Deep/y.txt", "subway.txt"};
    for (size_t i = 0; i < built.size(); ++i) {
      built[i].name = names[i];
      built[i].data = ToBytes(names[i]);
    }
    Bytes bytes = BuildZip(built).bytes;
    ZipFile zip = OpenWritable(bytes, ZipFile::Append);
    ASSERT_TRUE(zip);
    // A lookup first builds the index that later lookups use.
    if (warm) {
      EXPECT_TRUE(zip.DoesFileExist(L"b.txt"));
      EXPECT_TRUE(zip.DoesFileExist(L"a.txt"));
    }
    ASSERT_TRUE(zip.AddFile(L"a.TXT", "new a", 5, ZipFile::Normal));
    ASSERT_TRUE(zip.AddFile(L"B.txt", "new b", 5, ZipFile::None));
    ASSERT_TRUE(static_cast<bool>(zip.CreateFileW(L"SUB/", ZipFile::None)));
    EXPECT_TRUE(zip.DoesFileExist(L"A.txt"));
    EXPECT_TRUE(zip.DoesFileExist(L"b.TXT"));
    EXPECT_FALSE(zip.DoesFileExist(L"sub/x.txt"));
    EXPECT_EQ(Names(zip), (std::vector<std::wstring>{L"subway.txt", L"a.TXT", L"B.txt", L"SUB/"}));
    ASSERT_TRUE(zip.Close());
    const std::map<std::wstring, Bytes> expected = {
        {L"subway.txt", ToBytes("subway.txt")}, {L"a.TXT", ToBytes("new a")}, {L"B.txt", ToBytes("new b")}, {L"SUB/", {}}};
    EXPECT_EQ(ContentsOf(bytes), expected);
  }
}

// CreateEntry: every level's method, option bits and exact zlib output, the
// given times kept to the 100 ns tick, and the mode in the external
// attributes with the MS-DOS bits that follow from it; zero fields give the
// usual mode and the current time.
TEST(ZipWrite, CreateEntryRecordsTheGivenFields) {
  const Bytes data = TextBytes(40000, 9);
  const uint64_t t = 133111222333444555ull;  // 2022, not on a 2 s boundary
  struct Case {
    const wchar_t* name;
    ZipNewEntry fields;
    uint16_t method, optionBits;
    uint32_t attributes;
  } cases[] = {
      {L"l0", {t, t + 1, t + 2, 0100755, 0}, 0, 0, 0100755u << 16},
      {L"l1", {t, 0, 0, 0100444, 1}, 8, 6, 0100444u << 16 | 0x01},
      {L"l2", {t, 0, 0, 0, 2}, 8, 4, 0100644u << 16},
      {L"l3", {t, 0, 0, 0, 3}, 8, 0, 0100644u << 16},
      {L"l5", {t, 0, 0, 0, 5}, 8, 0, 0100644u << 16},
      {L"l7", {t, 0, 0, 0, 7}, 8, 0, 0100644u << 16},
      {L"l8", {t, 0, 0, 0, 8}, 8, 2, 0100644u << 16},
      {L"l9", {t, 0, 0, 0, 9}, 8, 2, 0100644u << 16},
      {L"d/", {t, 0, 0, 040700, 0}, 0, 0, 040700u << 16 | 0x10},
      {L"now", {}, 8, 0, 0100644u << 16},
  };
  const uint64_t before = KivUtils::Time::Now().ToFileTime(KivUtils::Utc);
  Bytes bytes;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    for (const Case& c : cases) {
      KivUtils::Stream s = zip.CreateEntry(c.name, c.fields);
      ASSERT_TRUE(s) << KivPlatform::ToNarrow(c.name);
      if (c.name[std::wcslen(c.name) - 1] != L'/') {
        ASSERT_EQ(Put(s, data), S_OK);
      }
    }
    ASSERT_TRUE(zip.Close());
  }
  const Directory d = ReadDirectory(bytes);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.entries.size(), std::size(cases));
  ZipFile zip = OpenBytes(bytes);
  const std::vector<ZipEntryDetails> details = zip.GetEntryDetails();
  ASSERT_EQ(details.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(KivPlatform::ToNarrow(c.name));
    const bool folder = c.name[std::wcslen(c.name) - 1] == L'/';
    EXPECT_EQ(d.entries[i].method, c.method);
    EXPECT_EQ(d.entries[i].flags, 0x0800 | c.optionBits);
    if (!folder) {
      EXPECT_EQ(StoredData(bytes, d.entries[i]), c.fields.level ? RawDeflate(data, c.fields.level) : data);
    }
    EXPECT_EQ(details[i].externalAttributes, c.attributes);
    const ZipFileInfo& info = details[i].info;
    if (c.fields.modifiedTime) {
      EXPECT_EQ(info.modifiedTime, t);
      EXPECT_EQ(info.accessedTime, c.fields.accessedTime ? c.fields.accessedTime : t);
      EXPECT_EQ(info.createdTime, c.fields.createdTime ? c.fields.createdTime : t);
    } else {
      EXPECT_GE(info.modifiedTime, before);
      EXPECT_LT(info.modifiedTime, before + 600000000ull);  // within a minute
      EXPECT_EQ(info.accessedTime, info.modifiedTime);
    }
  }
}

TEST(ZipWrite, CreateEntryRefusals) {
  Bytes bytes;
  ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
  struct Case {
    const wchar_t* name;
    ZipNewEntry fields;
    bool randomAccess;
  } refused[] = {
      {L"a", {0, 0, 0, 0, -1}, false},        {L"a", {0, 0, 0, 0, 10}, false},
      {L"a", {0, 0, 0, 0, 6}, true},          // random access needs a stored entry
      {L"a", {0, 0, 0, 0120777, 0}, false},  // a symbolic link
      {L"a", {0, 0, 0, 040755, 0}, false},   // a folder's mode for a file name
      {L"a/", {0, 0, 0, 0100644, 0}, false}, // and the other way round
      {L"a", {0, 0, 0, 0200644, 0}, false},  // not a mode at all
      {L"", {}, false},
  };
  for (const Case& c : refused) EXPECT_FALSE(zip.CreateEntry(c.name, c.fields, c.randomAccess));
  EXPECT_FALSE(zip.CreateEntry(nullptr, {}));
  EXPECT_TRUE(Names(zip).empty());
  EXPECT_TRUE(zip.CreateEntry(L"a", {0, 0, 0, 0, 0}, true));
  EXPECT_EQ(Names(zip), std::vector<std::wstring>{L"a"});
  ASSERT_TRUE(zip.Close());
  ZipFile readOnly = OpenBytes(bytes);
  EXPECT_FALSE(readOnly.CreateEntry(L"b", {}));
}

// Discard forgets every change and leaves the archive's bytes exactly as
// they were: entries appended in place are cut off again, a rebuild's
// temporary files go, an archive Create made is empty. It is refused while
// an entry stream is alive.
TEST(ZipSave, DiscardLeavesTheArchiveAsItWas) {
  TempDir dir;
  const Bytes before = Sample();
  const fs::path path = dir / "a.zip";
  for (ZipFile::OpenMode mode : {ZipFile::Append, ZipFile::ReadWrite}) {
    SCOPED_TRACE(mode);
    WriteFile(path, before);
    ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), mode);
    ASSERT_TRUE(zip);
    const Bytes big = RandomBytes(300000, 4);
    ASSERT_TRUE(zip.AddFile(L"new.bin", big.data(), big.size(), ZipFile::None));
    ASSERT_TRUE(zip.AddFile(L"a.txt", "replaced", 8, ZipFile::Normal));
    ASSERT_TRUE(zip.DeleteFileW(L"b.bin"));
    {
      KivUtils::Stream open = zip.OpenFile(L"sub/c.txt");
      ASSERT_TRUE(open);
      EXPECT_FALSE(zip.Discard());
      EXPECT_TRUE(zip);
    }
    EXPECT_TRUE(zip.Discard());
    EXPECT_FALSE(zip);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"a.zip"});
  }
  {
    ZipFile created = ZipFile::Create(dir.wide("new.zip").c_str());
    ASSERT_TRUE(created);
    ASSERT_TRUE(created.AddFile(L"x", "data", 4, ZipFile::None));
    EXPECT_TRUE(created.Discard());
  }
  EXPECT_EQ(fs::file_size(dir / "new.zip"), 0u);
  ZipFile none;
  EXPECT_FALSE(none.Discard());
}

// While an entry's stream is open the entry is listed with size 0, cannot be
// opened, replaced or deleted, and the archive cannot be saved; another entry
// goes into a new segment, and both finish whatever the order of release.
TEST(ZipWrite, EntryBeingWritten) {
  for (bool firstReleasedFirst : {true, false}) {
    SCOPED_TRACE(firstReleasedFirst);
    std::map<std::wstring, Bytes> contents;
    Bytes bytes = Sample(&contents);
    ZipFile zip = OpenWritable(bytes, ZipFile::Append);
    ASSERT_TRUE(zip);
    KivUtils::Stream x = zip.CreateFileW(L"a.TXT", ZipFile::Normal);
    ASSERT_TRUE(x);
    // The old a.txt is gone at once; the new one lists with size 0.
    EXPECT_EQ(zip.GetFileInfo(L"a\\.TXT").at(0).uncompressedSize, 0u);
    EXPECT_EQ(Names(zip).size(), 3u);
    EXPECT_FALSE(zip.OpenFile(L"a.txt"));
    EXPECT_FALSE(zip.CreateFileW(L"A.txt", ZipFile::None));
    EXPECT_FALSE(zip.DeleteFileW(L"a.txt"));
    EXPECT_FALSE(zip.Close());
    KivUtils::Stream y = zip.CreateFileW(L"y.txt", ZipFile::None);
    ASSERT_TRUE(y);
    const Bytes xData = TextBytes(200000, 8), yData = ToBytes("why");
    ASSERT_EQ(Put(x, xData), S_OK);
    ASSERT_EQ(Put(y, yData), S_OK);
    if (firstReleasedFirst) {
      x.Release();
      y.Release();
    } else {
      y.Release();
      x.Release();
    }
    ASSERT_TRUE(zip.Close());
    contents.erase(L"a.txt");
    contents[L"a.TXT"] = xData;
    contents[L"y.txt"] = yData;
    EXPECT_EQ(ContentsOf(bytes), contents);
  }
}

// Stored entries with random access: overwriting, gaps and writes out of
// order, within the first ten pages and beyond, give the CRC-32 of the final
// bytes; without random access the data goes in order.
TEST(ZipWrite, RandomAccessStoredEntry) {
  struct Write {
    uint64_t at;
    size_t size;
  };
  struct Case {
    const char* what;
    uint64_t size;
    std::vector<Write> writes;
  } cases[] = {
      {"rewrite inside the first page", 10000, {{0, 10000}, {100, 50}}},
      {"pieces across page boundaries", 20000, {{0, 20000}, {4090, 20}, {8191, 2}, {12000, 5000}}},
      {"beyond the tenth page, out of order",
       60000,
       {{50000, 10000}, {0, 50000}, {45000, 100}, {41000, 8000}}},
      {"a gap left unwritten", 50000, {{0, 1000}, {45000, 5000}}},
      {"one byte at a time at the end", 4097, {{0, 4095}, {4095, 1}, {4096, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes expected(size_t(c.size), 0);
    Bytes bytes;
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    {
      KivUtils::Stream s = zip.CreateFileW(L"r.bin", ZipFile::None, true);
      ASSERT_TRUE(s);
      uint32_t seed = 1;
      for (const Write& w : c.writes) {
        const Bytes piece = RandomBytes(w.size, seed++);
        std::copy(piece.begin(), piece.end(), expected.begin() + long(w.at));
        SeekTo(s, w.at);
        ULONG written = 0;
        ASSERT_EQ(Put(s, piece, &written), S_OK);
        EXPECT_EQ(written, piece.size());
      }
    }
    ASSERT_TRUE(zip.Close());
    const Directory d = ReadDirectory(bytes);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].crc, Crc(expected));
    EXPECT_EQ(d.entries[0].uncompressed, c.size);
    EXPECT_EQ(StoredData(bytes, d.entries[0]), expected);
  }
}

TEST(ZipWrite, StreamSeekSizeAndStat) {
  Bytes bytes;
  ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
  const Bytes first = TextBytes(1000, 1), second = TextBytes(700, 2);
  {
    KivUtils::Stream s = zip.CreateFileW(L"d", ZipFile::Normal);
    ASSERT_EQ(Put(s, first), S_OK);
    // A deflated entry is appended to whatever the position says.
    SeekTo(s, 0);
    ASSERT_EQ(Put(s, second), S_OK);
    ULARGE_INTEGER size, where;
    size.QuadPart = 0;
    EXPECT_EQ(s->SetSize(size), S_OK);
    LARGE_INTEGER back;
    back.QuadPart = -5000;
    ASSERT_EQ(s->Seek(back, STREAM_SEEK_END, &where), S_OK);
    EXPECT_EQ(where.QuadPart, 0u);  // a negative result is 0
    back.QuadPart = -10;
    ASSERT_EQ(s->Seek(back, STREAM_SEEK_END, &where), S_OK);
    EXPECT_EQ(where.QuadPart, first.size() + second.size() - 10);
    EXPECT_EQ(s->Seek(back, 7, &where), STG_E_INVALIDFUNCTION);
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.grfMode, STGM_SIMPLE | STGM_WRITE);
    ULONG got = 0;
    char c;
    EXPECT_TRUE(FAILED(s->Read(&c, 1, &got)));
  }
  // Nothing written: a stored entry of 0 bytes; a deflated one holds the
  // deflater's empty final block.
  zip.CreateFileW(L"empty.stored", ZipFile::None);
  zip.CreateFileW(L"empty.deflated", ZipFile::Normal);
  ASSERT_TRUE(zip.Close());
  const Directory d = ReadDirectory(bytes);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0].uncompressed, first.size() + second.size());
  EXPECT_EQ(d.entries[1].compressed, 0u);
  EXPECT_EQ(d.entries[2].uncompressed, 0u);
  EXPECT_EQ(StoredData(bytes, d.entries[2]), RawDeflate({}));
  EXPECT_EQ(ContentsOf(bytes)[L"d"], first + second);
}

TEST(ZipWrite, AddFileFromPathMemoryAndStream) {
  TempDir dir;
  const Bytes fileData = TextBytes(100000, 3), streamData = RandomBytes(3000, 4);
  WriteFile(dir / "in.txt", fileData);
  Bytes bytes;
  ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
  EXPECT_TRUE(zip.AddFile(L"dir\\a.txt", dir.wide("in.txt").c_str(), ZipFile::Normal));
  EXPECT_FALSE(zip.AddFile(L"missing", dir.wide("missing").c_str(), ZipFile::Normal));
  EXPECT_FALSE(zip.AddFile(L"folder", dir.wide().c_str(), ZipFile::Normal));
  EXPECT_FALSE(zip.AddFile(L"nothing", KivUtils::Stream(), ZipFile::Normal));
  KivUtils::Stream source = KivUtils::MemStream::OpenOnRef(streamData.data(), streamData.size());
  source.Skip(1000);  // the rest of the stream, from where it stands
  EXPECT_TRUE(zip.AddFile(L"s", source, ZipFile::None));
  EXPECT_TRUE(zip.AddFile(L"m", "memory", 6, ZipFile::Maximum));
  // Adding a name again replaces the entry.
  EXPECT_TRUE(zip.AddFile(L"DIR/A.TXT", "new", 3, ZipFile::Fast));
  ASSERT_TRUE(zip.Close());
  const std::map<std::wstring, Bytes> expected = {
      {L"s", Bytes(streamData.begin() + 1000, streamData.end())},
      {L"m", ToBytes("memory")},
      {L"DIR/A.TXT", ToBytes("new")}};
  EXPECT_EQ(ContentsOf(bytes), expected);
}

TEST(ZipWrite, AddDirectory) {
  TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "sub" / "empty");
  WriteFile(src / "x.txt", ToBytes("x"));
  WriteFile(src / "sub" / "y.txt", ToBytes("y"));
  WriteFile(src / "sub" / "noext", ToBytes("n"));  // "*.*" takes names without a dot too
  struct Case {
    ZipFile::NameList leaveOut;
    std::set<std::wstring> names;
  } cases[] = {
      {{}, {L"x.txt", L"sub/y.txt", L"sub/noext"}},
      {{L"sub/y.txt"}, {L"x.txt", L"sub/noext"}},
      {{L"sub/"}, {L"x.txt", L"sub/y.txt", L"sub/noext"}},  // no folder prefixes
      {{L"SUB/Y.TXT"}, {L"x.txt", L"sub/y.txt", L"sub/noext"}},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    ZipFile::NameList added{L"stale"};
    ASSERT_TRUE(zip.AddDirectory(KivPlatform::ToWide(src.string()).c_str(), c.leaveOut, &added));
    std::set<std::wstring> names, paths;
    for (const auto& d : zip.GetEntryDetails()) {
      names.insert(d.info.name.str());
      EXPECT_EQ(d.method, 8);
      EXPECT_EQ(d.flags & 6, 0);  // Normal
    }
    for (const auto& p : added) paths.insert(p.str());
    EXPECT_EQ(names, c.names);
    std::set<std::wstring> expectedPaths;
    for (const auto& n : c.names)
#if defined(_WIN32)
      expectedPaths.insert((src / fs::path(n).make_preferred()).wstring());
#else
      expectedPaths.insert(KivPlatform::ToWide((src / KivPlatform::ToNarrow(n)).string()));
#endif
    EXPECT_EQ(paths, expectedPaths);
    ASSERT_TRUE(zip.Close());
  }
  Bytes bytes;
  ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
  EXPECT_TRUE(zip.AddDirectory(dir.wide("src/sub/empty").c_str(), {}));
  EXPECT_TRUE(zip.GetFileNames().empty());
}

#if !defined(_WIN32)  // permission bits, in a child process
// A file that cannot be read stops AddDirectory there; what was added stays.
TEST(ZipWrite, AddDirectoryStopsAtAFileItCannotRead) {
  TempDir dir;
  WriteFile(dir / "a", ToBytes("a"));
  WriteFile(dir / "b", ToBytes("b"));
  WriteFile(dir / "c", ToBytes("c"));
  ASSERT_EQ(chmod((dir / "b").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Unprivileged, so that the permission applies even when the tests run as root.
  const int rc = InChild(
      [&] {
        Bytes bytes;
        ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
        ZipFile::NameList added;
        CHILD_CHECK(!zip.AddDirectory(dir.wide().c_str(), {}, &added));
        CHILD_CHECK(Names(zip) == std::vector<std::wstring>{L"a"});
        CHILD_CHECK(added.size() == 1);
        return 0;
      },
      true);
  EXPECT_EQ(rc, 0);
}
#endif

TEST(ZipWrite, Deleting) {
  const std::vector<std::string> names = {"a/", "a/x",   "a/b/y", "A/z",
                                          "ab", "a.txt", "B.Txt", "c.TXT.bak"};
  struct Case {
    const char* what;
    std::function<bool(ZipFile&)> op;
    bool result;
    std::set<std::string> left;
  } cases[] = {
      {"file name ignoring case",
       [](ZipFile& z) { return z.DeleteFileW(L"A.TXT"); },
       true,
       {"a/", "a/x", "a/b/y", "A/z", "ab", "B.Txt", "c.TXT.bak"}},
      {"file name given a folder",
       [](ZipFile& z) { return z.DeleteFileW(L"a/"); },
       false,
       {names.begin(), names.end()}},
      {"folder given a file name",
       [](ZipFile& z) { return z.DeleteFolder(L"a"); },
       false,
       {names.begin(), names.end()}},
      {"empty folder name",
       [](ZipFile& z) { return z.DeleteFolder(L""); },
       false,
       {names.begin(), names.end()}},
      {"folder and everything below",
       [](ZipFile& z) { return z.DeleteFolder(L"a/"); },
       true,
       {"ab", "a.txt", "B.Txt", "c.TXT.bak"}},
      {"nothing matches",
       [](ZipFile& z) { return z.DeleteFileW(L"zzz"); },
       false,
       {names.begin(), names.end()}},
      {"back-slashes are not converted",
       [](ZipFile& z) { return z.DeleteFileW(L"a\\x"); },
       false,
       {names.begin(), names.end()}},
      {"pattern ignoring case",
       [](ZipFile& z) { return z.DeleteFiles(L".*[.]TXT") == 1; },
       true,
       {"a/", "a/x", "a/b/y", "A/z", "ab", "c.TXT.bak"}},
      {"invalid pattern",
       [](ZipFile& z) { return z.DeleteFiles(L"(") == 1; },
       false,
       {names.begin(), names.end()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes;
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    for (const std::string& n : names)
      ASSERT_TRUE(zip.AddFile(W(n).c_str(), n.data(), n.size(), ZipFile::None));
    ASSERT_TRUE(zip.Close());
    ZipFile changed = OpenWritable(bytes, ZipFile::ReadWrite);
    ASSERT_TRUE(changed);
    EXPECT_EQ(c.op(changed), c.result);
    EXPECT_EQ(changed.IsModified(), c.result);
    std::set<std::string> left;
    for (const auto& n : Names(changed)) left.insert(KivPlatform::ToNarrow(n));
    EXPECT_EQ(left, c.left);
    ASSERT_TRUE(changed.Close());
  }
  // A second DeleteFiles finds nothing; a ReadOnly archive deletes nothing.
  Bytes bytes = Sample();
  ZipFile zip = OpenWritable(bytes, ZipFile::Append);
  EXPECT_EQ(zip.DeleteFiles(L".*[.]TXT"), 1);
  EXPECT_EQ(zip.DeleteFiles(L".*[.]TXT"), 0);
  ZipFile readOnly = OpenBytes(bytes);
  EXPECT_EQ(readOnly.DeleteFiles(L".*"), 0);
  EXPECT_FALSE(readOnly.DeleteFileW(L"b.bin"));
  EXPECT_FALSE(readOnly.DeleteFolder(L"sub/"));
  EXPECT_EQ(Names(readOnly).size(), 3u);
}

// What each deletion leaves, as the saved archive holds it.
TEST(ZipWrite, DeletionsReachTheSavedArchive) {
  const std::vector<std::string> names = {"a/", "a/x", "a/b/y", "ab", "a.txt", "B.Txt"};
  Bytes bytes;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    for (const std::string& n : names)
      ASSERT_TRUE(zip.AddFile(W(n).c_str(), n.data(), n.size(), ZipFile::Normal));
    ASSERT_TRUE(zip.Close());
  }
  ZipFile zip = OpenWritable(bytes, ZipFile::ReadWrite);
  ASSERT_TRUE(zip.DeleteFolder(L"A/"));
  ASSERT_EQ(zip.DeleteFiles(L"b[.]txt"), 1);
  ASSERT_TRUE(zip.Close());
  const std::map<std::wstring, Bytes> expected = {{L"ab", ToBytes("ab")},
                                                  {L"a.txt", ToBytes("a.txt")}};
  EXPECT_EQ(ContentsOf(bytes), expected);
}

// A new folder entry replaces every entry below it, whichever segment holds
// them: the archive's own file, or the one taking the entries written since.
TEST(ZipWrite, FolderEntryReplacesTheEntriesBelowIt) {
  auto nameSet = [](const ZipFile& zip) {
    const std::vector<std::wstring> names = Names(zip);
    return std::set<std::wstring>(names.begin(), names.end());
  };
  Bytes created;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(created));
    ASSERT_TRUE(zip.AddFile(L"c/old", "o", 1, ZipFile::None));
    ASSERT_TRUE(zip.AddFile(L"e", "e", 1, ZipFile::None));
    ASSERT_TRUE(zip.AddFile(L"c/sub/deep", "p", 1, ZipFile::Normal));
    ASSERT_TRUE(zip.CreateFileW(L"C/", ZipFile::None));
    EXPECT_EQ(nameSet(zip), (std::set<std::wstring>{L"e", L"C/"}));
    ASSERT_TRUE(zip.Close());
  }
  EXPECT_EQ(ContentsOf(created), (std::map<std::wstring, Bytes>{{L"e", ToBytes("e")}, {L"C/", {}}}));

  Bytes opened;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(opened));
    ASSERT_TRUE(zip.AddFile(L"d/old", "o", 1, ZipFile::None));
    ASSERT_TRUE(zip.AddFile(L"e", "e", 1, ZipFile::None));
    ASSERT_TRUE(zip.Close());
  }
  for (ZipFile::OpenMode mode : {ZipFile::Append, ZipFile::ReadWrite}) {
    Bytes bytes = opened;
    ZipFile zip = OpenWritable(bytes, mode);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip.AddFile(L"d/x", "x", 1, ZipFile::Normal));
    ASSERT_TRUE(zip.AddFile(L"f", "f", 1, ZipFile::None));
    ASSERT_TRUE(zip.CreateFileW(L"d/", ZipFile::Fast));
    EXPECT_EQ(nameSet(zip), (std::set<std::wstring>{L"e", L"f", L"d/"})) << "mode " << mode;
    ASSERT_TRUE(zip.Close());
    const std::map<std::wstring, Bytes> expected = {
        {L"e", ToBytes("e")}, {L"f", ToBytes("f")}, {L"d/", {}}};
    EXPECT_EQ(ContentsOf(bytes), expected) << "mode " << mode;
  }
}

TEST(ZipWrite, CopyFilesMovesTheStoredBytes) {
  Bytes source;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(source));
    ASSERT_TRUE(zip.AddFile(L"x1", TextBytes(90000, 1).data(), 90000, ZipFile::Maximum));
    ASSERT_TRUE(zip.AddFile(L"x2", TextBytes(10, 2).data(), 10, ZipFile::None));
    ASSERT_TRUE(zip.AddFile(L"dir/x3", TextBytes(5000, 3).data(), 5000, ZipFile::SuperFast));
    ASSERT_TRUE(zip.Close());
  }
  // Give the source a comment, as an archive from elsewhere would have.
  BuildOptions o;
  o.comment = "the source's comment";
  Bytes commented = source;
  commented.resize(commented.size() - 2);
  Put16(commented, uint32_t(o.comment.size()));
  PutBytes(commented, o.comment);

  ZipFile from = OpenBytes(commented);
  ASSERT_TRUE(from);
  Bytes target;
  ZipFile to = ZipFile::Create(KivUtils::MemStream::CreateOnRef(target));
  ASSERT_TRUE(to.AddFile(L"X1", "old", 3, ZipFile::None));  // replaced by the copy
  ASSERT_TRUE(to.AddFile(L"kept", "k", 1, ZipFile::None));
  ZipFile::NameList copied{L"stale"};
  ASSERT_TRUE(from.CopyFiles(to, {L"x2"}, &copied));
  EXPECT_EQ(copied, (ZipFile::NameList{L"x1", L"dir/x3"}));
  ASSERT_TRUE(to.Close());

  const Directory s = ReadDirectory(source), t = ReadDirectory(target);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.comment, o.comment);
  std::map<std::string, const Directory::Entry*> byName;
  for (const auto& e : t.entries) byName[e.name] = &e;
  EXPECT_EQ(byName.count("X1"), 0u);
  EXPECT_EQ(byName.count("x2"), 0u);
  ASSERT_EQ(byName.count("kept"), 1u);
  for (size_t i : {0, 2}) {
    const Directory::Entry& e = s.entries[i];
    ASSERT_EQ(byName.count(e.name), 1u) << e.name;
    const Directory::Entry& c = *byName[e.name];
    EXPECT_EQ(c.crc, e.crc);
    EXPECT_EQ(c.flags, e.flags);
    EXPECT_EQ(StoredData(target, c), StoredData(source, e));
  }
  EXPECT_EQ(ContentsOf(target).size(), 3u);

  // Into a ReadOnly target: false at the first entry, its comment untouched.
  ZipFile readOnly = OpenBytes(target);
  EXPECT_FALSE(from.CopyFiles(readOnly, {}));
  EXPECT_FALSE(readOnly.IsModified());
  // Everything left out, or an empty source: true, nothing copied.
  Bytes other;
  ZipFile empty = ZipFile::Create(KivUtils::MemStream::CreateOnRef(other));
  EXPECT_TRUE(from.CopyFiles(empty, {L"x1", L"x2", L"DIR/"}, &copied));
  EXPECT_TRUE(copied.empty());
  EXPECT_TRUE(ZipFile().CopyFiles(empty, {}) == false);
}

// Appending: new entries start where the old directory was, the old data is
// untouched, the file ends right after the new end record, and no temporary
// file is made.
// A copied folder entry replaces only the target's entry of its own name:
// an archive whose folder entries follow the files in them is copied whole,
// and the target keeps its own entries below a copied folder.
TEST(ZipWrite, CopyFilesKeepsWhatLiesBelowCopiedFolders) {
  std::vector<BuildEntry> built(3);
  const char* names[] = {"docs/a.txt", "docs/", "other.txt"};
  for (size_t i = 0; i < built.size(); ++i) {
    built[i].name = names[i];
    built[i].data = ToBytes(built[i].name.back() == '/' ? "" : names[i]);
  }
  const Bytes source = BuildZip(built).bytes;
  Bytes bytes;
  {
    ZipFile target = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    ASSERT_TRUE(target.AddFile(L"DOCS/mine.txt", "mine", 4, ZipFile::Normal));
    ASSERT_TRUE(target.AddFile(L"other.txt", "replaced", 8, ZipFile::Normal));
    ZipFile from = OpenBytes(source);
    ZipFile::NameList copied;
    ASSERT_TRUE(from.CopyFiles(target, {}, &copied));
    EXPECT_EQ(copied.size(), 3u);
    ASSERT_TRUE(target.Close());
  }
  const std::map<std::wstring, Bytes> expected = {{L"DOCS/mine.txt", ToBytes("mine")},
                                                  {L"docs/a.txt", ToBytes("docs/a.txt")},
                                                  {L"docs/", {}},
                                                  {L"other.txt", ToBytes("other.txt")}};
  EXPECT_EQ(ContentsOf(bytes), expected);
}

TEST(ZipSave, AppendWritesInPlace) {
  TempDir dir;
  std::map<std::wstring, Bytes> contents;
  const Bytes before = Sample(&contents);
  const fs::path path = dir / "a.zip";
  WriteFile(path, before);
  const Directory old = ReadDirectory(before);
  {
    ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), ZipFile::Append);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip.AddFile(L"new.txt", "added", 5, ZipFile::Normal));
    EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"a.zip"});
    ASSERT_TRUE(zip.Close());
  }
  EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"a.zip"});
  const Bytes after = ReadFile(path);
  EXPECT_TRUE(
      std::equal(before.begin(), before.begin() + long(old.directoryOffset), after.begin()));
  const Directory d = ReadDirectory(after);
  ASSERT_EQ(d.entries.size(), 4u);
  EXPECT_EQ(d.entries[3].name, "new.txt");
  EXPECT_EQ(d.entries[3].offset, old.directoryOffset);
  EXPECT_EQ(Get32(after, after.size() - 22), 0x06054b50u);  // nothing after the end record
  contents[L"new.txt"] = ToBytes("added");
  EXPECT_EQ(ContentsOf(after), contents);
}

// ReadWrite: a temporary file beside the archive takes the new entries; the
// saved archive holds them first, then the entries it had; the temporary
// file is gone afterwards. The archive keeps its permission bits.
TEST(ZipSave, ReadWriteRebuildsThroughATemporaryFile) {
  TempDir dir;
  std::map<std::wstring, Bytes> contents;
  WriteFile(dir / "a.zip", Sample(&contents));
#if !defined(_WIN32)
  ASSERT_EQ(chmod((dir / "a.zip").c_str(), 0640), 0);
#endif
  {
    ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), ZipFile::ReadWrite);
    ASSERT_TRUE(zip);
    EXPECT_EQ(FilesIn(dir.path()).size(), 1u);
    ASSERT_TRUE(zip.AddFile(L"new.txt", "added", 5, ZipFile::Normal));
    EXPECT_EQ(FilesIn(dir.path()).size(), 2u);  // the temporary segment, beside the archive
    ASSERT_TRUE(zip.Close());
  }
  EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"a.zip"});
#if !defined(_WIN32)
  struct stat st {};
  ASSERT_EQ(stat((dir / "a.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
  const Directory d = ReadDirectory(ReadFile(dir / "a.zip"));
  ASSERT_EQ(d.entries.size(), 4u);
  EXPECT_EQ(d.entries[0].name, "new.txt");
  EXPECT_EQ(d.entries[0].offset, 0u);
  contents[L"new.txt"] = ToBytes("added");
  EXPECT_EQ(ContentsOf(dir / "a.zip"), contents);
}

// A deletion in Append mode rebuilds: the entry's data is gone from the file.
TEST(ZipSave, AppendWithADeletionRebuilds) {
  TempDir dir;
  std::map<std::wstring, Bytes> contents;
  WriteFile(dir / "a.zip", Sample(&contents));
  {
    ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), ZipFile::Append);
    ASSERT_TRUE(zip.AddFile(L"new.txt", "added", 5, ZipFile::Normal));  // in place first
    ASSERT_TRUE(zip.DeleteFileW(L"b.bin"));
    ASSERT_TRUE(zip.Close());
  }
  EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"a.zip"});
  const Bytes after = ReadFile(dir / "a.zip");
  const Bytes removed = contents[L"b.bin"];
  EXPECT_EQ(std::search(after.begin(), after.end(), removed.begin(), removed.end()), after.end());
  contents.erase(L"b.bin");
  contents[L"new.txt"] = ToBytes("added");
  EXPECT_EQ(ContentsOf(after), contents);
}

// An archive over a memory stream is rebuilt in the system's temporary
// folder and copied back; the stream ends where the copy ends.
TEST(ZipSave, MemoryStreamIsCopiedBack) {
  TempDir tmp;
#if defined(_WIN32)
  // GetTempPathW takes TMP first.
  const char* old = std::getenv("TMP");
  const std::string saved = old ? old : "";
  auto setenv = [](const char* name, const char* value, int) { _putenv_s(name, value); };
  auto unsetenv = [](const char* name) { _putenv_s(name, ""); };
  const std::string tmpPath = Utf8(tmp.path());
  setenv("TMP", tmpPath.c_str(), 1);
#define TMPDIR_NAME "TMP"
#else
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
#define TMPDIR_NAME "TMPDIR"
#endif
  std::map<std::wstring, Bytes> contents;
  Bytes bytes = Sample(&contents);
  const size_t sizeBefore = bytes.size();
  {
    ZipFile zip = OpenWritable(bytes, ZipFile::ReadWrite);
    ASSERT_TRUE(zip.DeleteFileW(L"a.txt"));
    ASSERT_TRUE(zip.Close());
  }
  if (old)
    setenv(TMPDIR_NAME, saved.c_str(), 1);
  else
    unsetenv(TMPDIR_NAME);
#undef TMPDIR_NAME
  EXPECT_TRUE(FilesIn(tmp.path()).empty());
  EXPECT_LT(bytes.size(), sizeBefore);
  EXPECT_EQ(Get32(bytes, bytes.size() - 22), 0x06054b50u);
  contents.erase(L"a.txt");
  EXPECT_EQ(ContentsOf(bytes), contents);
}

TEST(ZipSave, NothingModifiedWritesNothing) {
  TempDir dir;
  const Bytes before = Sample();
  WriteFile(dir / "a.zip", before);
  const auto mtime = fs::last_write_time(dir / "a.zip");
  for (ZipFile::OpenMode mode : {ZipFile::ReadOnly, ZipFile::ReadWrite, ZipFile::Append}) {
    ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), mode);
    ASSERT_TRUE(zip);
    EXPECT_FALSE(zip.DeleteFileW(L"absent"));
    EXPECT_FALSE(zip.IsModified());
    EXPECT_TRUE(zip.Close());
  }
  EXPECT_EQ(ReadFile(dir / "a.zip"), before);
  EXPECT_EQ(fs::last_write_time(dir / "a.zip"), mtime);
  EXPECT_EQ(FilesIn(dir.path()).size(), 1u);
}

// The archive comment survives a rebuild; a read stream still open refuses
// the save and changes nothing.
TEST(ZipSave, CommentAndOpenStreams) {
  Bytes bytes = Sample();
  const std::string comment = "kept \xFF comment";
  bytes.resize(bytes.size() - 2);
  Put16(bytes, uint32_t(comment.size()));
  PutBytes(bytes, comment);
  const Bytes before = bytes;
  ZipFile zip = OpenWritable(bytes, ZipFile::ReadWrite);
  ASSERT_TRUE(zip.DeleteFileW(L"b.bin"));
  KivUtils::Stream reading = zip.OpenFile(L"a.txt");
  ASSERT_TRUE(reading);
  EXPECT_FALSE(zip.Close());
  EXPECT_EQ(bytes, before);
  reading.Release();
  ASSERT_TRUE(zip.Close());
  EXPECT_EQ(ReadDirectory(bytes).comment, comment);
  EXPECT_EQ(ContentsOf(bytes).size(), 2u);
}

// Releasing the handle first: the last entry stream to go saves the archive,
// without waiting on its own file.
TEST(ZipSave, TheLastStreamSaves) {
  TempDir dir;
  WriteFile(dir / "a.zip", Sample());
  {
    KivUtils::Stream reading, writing;
    {
      ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), ZipFile::ReadWrite);
      ASSERT_TRUE(zip);
      ASSERT_TRUE(zip.DeleteFileW(L"b.bin"));
      reading = zip.OpenFile(L"a.txt");
      writing = zip.CreateFileW(L"w.txt", ZipFile::Normal);
      ASSERT_TRUE(reading && writing);
    }
    ASSERT_EQ(Put(writing, ToBytes("written late")), S_OK);
    writing.Release();
    const auto start = std::chrono::steady_clock::now();
    reading.Release();  // saves here
    // A save that finds the stream's own descriptor still open waits for it
    // 5.5 s in all before it goes on: that wait is the fault.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"a.zip"});
  const auto c = ContentsOf(dir / "a.zip");
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.at(L"w.txt"), ToBytes("written late"));
}

TEST(ZipSegments, DelegateRefusingAndTwoSegmentsInARow) {
  struct Count {
    int calls = 0;
    bool answer = false;
  } count;
  auto fn = [](void* c) {
    auto* n = static_cast<Count*>(c);
    ++n->calls;
    return n->answer;
  };
  TempDir dir;
  std::map<std::wstring, Bytes> contents;
  Bytes bytes = Sample(&contents);
  const std::string comment = "carried";
  bytes.resize(bytes.size() - 2);
  Put16(bytes, uint32_t(comment.size()));
  PutBytes(bytes, comment);
  WriteFile(dir / "a.zip", bytes);
  ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), ZipFile::ReadWrite);
  zip.OnNewFileSegment({&count, fn});
  EXPECT_FALSE(zip.CreateFileW(L"x", ZipFile::None));
  EXPECT_EQ(count.calls, 1);
  EXPECT_TRUE(zip.IsModified());
  // The segment stays installed: the next entry goes there without asking.
  {
    KivUtils::Stream x = zip.CreateFileW(L"x", ZipFile::None);
    ASSERT_TRUE(x);
    EXPECT_EQ(count.calls, 1);
    // A second entry while x is open needs another segment.
    count.answer = true;
    KivUtils::Stream y = zip.CreateFileW(L"y", ZipFile::None);
    ASSERT_TRUE(y);
    EXPECT_EQ(count.calls, 2);
    EXPECT_EQ(FilesIn(dir.path()).size(), 3u);
  }
  ASSERT_TRUE(zip.Close());
  EXPECT_EQ(count.calls, 2);
  EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"a.zip"});
  const Bytes after = ReadFile(dir / "a.zip");
  EXPECT_EQ(ReadDirectory(after).comment, comment);
  contents[L"x"] = {};
  contents[L"y"] = {};
  EXPECT_EQ(ContentsOf(after), contents);
}

// Zip64 end records: forced by the entry count; the counts, sizes and
// offsets of the Zip64 record are those of the directory.
TEST(ZipSave, Zip64EndRecordsForManyEntries) {
  for (size_t count : {65534u, 65535u}) {
    SCOPED_TRACE(count);
    Bytes bytes;
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    for (size_t i = 0; i < count; ++i)
      ASSERT_TRUE(zip.AddFile(std::to_wstring(i).c_str(), "", 0, ZipFile::None));
    ASSERT_TRUE(zip.Close());
    const Directory d = ReadDirectory(bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.zip64, count >= 65535);
    EXPECT_EQ(d.entries.size(), count);
    ZipFile reopened = OpenBytes(bytes);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened.GetFileNames().size(), count);
  }
}

// Entries that opening cannot accept (encrypted, another method) are not
// listed, but a rebuild carries them over exactly as they were: local
// header, data and data descriptor, in their place among the others.
TEST(ZipSave, EntriesLeftAsideAreCarriedOver) {
  auto entry = [](const std::string& name, const std::string& content, uint16_t method) {
    BuildEntry e;
    e.name = name;
    e.data = ToBytes(content);
    e.method = method;
    return e;
  };
  BuildEntry secret = entry("secret.bin", "xxxxxxxxxxxx", 0);
  secret.flags = 0x0801;  // encrypted
  secret.dataDescriptor = true;
  secret.comment = "kept";
  BuildEntry other = entry("other.bz2", "yyyy", 12);
  other.stored = ToBytes("BZh9 not really");
  const Built a =
      BuildZip({entry("a", "1", 0), secret, entry("b", "22", 8), other, entry("c", "333", 0)});
  const Directory original = ReadDirectory(a.bytes);
  ASSERT_TRUE(original.ok);
  for (ZipFile::OpenMode mode : {ZipFile::ReadWrite, ZipFile::Append}) {
    for (bool deletes : {true, false}) {
      SCOPED_TRACE(std::to_string(mode) + (deletes ? " rebuilt" : " in place"));
      if (mode == ZipFile::ReadWrite && !deletes) continue;
      Bytes bytes = a.bytes;
      ZipFile zip = OpenWritable(bytes, mode);
      ASSERT_TRUE(zip);
      EXPECT_EQ(Names(zip), (std::vector<std::wstring>{L"a", L"b", L"c"}));
      if (deletes) {
        ASSERT_TRUE(zip.DeleteFileW(L"b"));
      }
      ASSERT_TRUE(zip.AddFile(L"d", "4444", 4, ZipFile::None));
      ASSERT_TRUE(zip.Close());
      const Directory d = ReadDirectory(bytes);
      ASSERT_TRUE(d.ok);
      std::vector<std::string> names;
      for (const auto& e : d.entries) names.push_back(e.name);
      // ReadWrite puts d in a new segment, first in the rebuilt archive;
      // Append writes it into the file, after what was there.
      const std::vector<std::string> expected =
          !deletes ? std::vector<std::string>{"a", "secret.bin", "b", "other.bz2", "c", "d"}
          : mode == ZipFile::ReadWrite
              ? std::vector<std::string>{"d", "a", "secret.bin", "other.bz2", "c"}
              : std::vector<std::string>{"a", "secret.bin", "other.bz2", "c", "d"};
      EXPECT_EQ(names, expected);
      for (size_t i : {1, 3}) {
        const Directory::Entry& was = original.entries[i];
        const auto now =
            std::find_if(d.entries.begin(), d.entries.end(),
                         [&](const Directory::Entry& e) { return e.name == was.name; });
        ASSERT_NE(now, d.entries.end());
        EXPECT_EQ(now->flags, was.flags);
        EXPECT_EQ(now->method, was.method);
        // Local header, data and (for the encrypted one) data descriptor.
        const size_t length = size_t(was.compressed) + 30 + was.name.size() + (i == 1 ? 16 : 0);
        EXPECT_TRUE(std::equal(a.bytes.begin() + long(was.offset),
                               a.bytes.begin() + long(was.offset + length),
                               bytes.begin() + long(now->offset)));
      }
      EXPECT_EQ(ContentsOf(bytes).size(), deletes ? 3u : 4u);
    }
  }
}

// An archive the save writes with Zip64 end records and a comment opens
// again, whatever the comment's length (the locator then lies at varying
// places in the tail that opening reads).
TEST(ZipSave, Zip64ArchivesWithComments) {
  Bytes many;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(many));
    for (size_t i = 0; i < 65535; ++i)
      ASSERT_TRUE(zip.AddFile(std::to_wstring(i).c_str(), "", 0, ZipFile::None));
    ASSERT_TRUE(zip.Close());
  }
  for (size_t length : {1u, 19u, 20u, 21u, 42u, 4000u, 4096u + 10u, 65535u}) {
    SCOPED_TRACE(length);
    BuildOptions o;
    o.comment = std::string(length, 'c');
    const Built commented = BuildZip({}, o);
    ZipFile from = OpenBytes(commented.bytes);
    ASSERT_TRUE(from);
    Bytes bytes = many;
    ZipFile to = OpenWritable(bytes, ZipFile::ReadWrite);
    ASSERT_TRUE(from.CopyFiles(to, {}));  // no entries, only the comment
    ASSERT_TRUE(to.Close());
    const Directory d = ReadDirectory(bytes);
    EXPECT_TRUE(d.zip64);
    EXPECT_EQ(d.comment, o.comment);
    ZipFile reopened = OpenBytes(bytes);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened.GetFileNames().size(), 65535u);
  }
}

// A rebuild writes every name back as the bytes it was read from; bit 11
// (UTF-8) is added only where those bytes are UTF-8 with characters beyond
// ASCII, never to bytes that are not UTF-8 (a name in a DOS code page).
TEST(ZipSave, NamesKeepTheirBytesAndBit11WhereItHolds) {
  struct Case {
    std::string name;
    uint16_t flags;
    uint16_t written;
  } cases[] = {
      {"plain.txt", 0, 0},
      {"gr\xC3\xBC\xC3\x9F"
       "e.txt",
       0, 0x0800},                 // UTF-8 bytes, flag missing
      {"\x81\x94\xE1.txt", 0, 0},  // code page 437
      {"caf\xC3\xA9.txt", 0x0800, 0x0800},
      {"flagged \xFF.txt", 0x0800, 0x0800},  // flagged, though not UTF-8: as read
  };
  std::vector<BuildEntry> entries;
  for (const Case& c : cases) {
    BuildEntry e;
    e.name = c.name;
    e.flags = c.flags;
    e.data = ToBytes(c.name);
    entries.push_back(e);
  }
  BuildEntry gone;
  gone.name = "gone";
  entries.push_back(gone);
  Bytes bytes = BuildZip(entries).bytes;
  ZipFile zip = OpenWritable(bytes, ZipFile::ReadWrite);
  ASSERT_TRUE(zip.DeleteFileW(L"gone"));
  ASSERT_TRUE(zip.Close());
  const Directory d = ReadDirectory(bytes);
  ASSERT_EQ(d.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.entries[i].name, cases[i].name);
    EXPECT_EQ(d.entries[i].flags, cases[i].written);
    // The local header agrees with the directory.
    const size_t at = size_t(d.entries[i].offset);
    EXPECT_EQ(Get16(bytes, at + 6), cases[i].written);
    EXPECT_EQ(std::string(bytes.begin() + long(at) + 30,
                          bytes.begin() + long(at + 30 + cases[i].name.size())),
              cases[i].name);
  }
}

// A new entry's name is flagged UTF-8, unless it keeps bytes that were not
// UTF-8 (U+DC80..U+DCFF), which go out as those bytes without the flag and
// come back as the same name.
TEST(ZipWrite, NewNamesWithKeptBytesAreNotFlaggedUtf8) {
  Bytes bytes;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
    ASSERT_TRUE(zip.AddFile(L"caf\u00e9.txt", "1", 1, ZipFile::None));
    ASSERT_TRUE(zip.AddFile(L"bad\xDCFF.txt", "2", 1, ZipFile::None));
    ASSERT_TRUE(static_cast<bool>(zip.CreateEntry(L"raw\xDC81/", {})));
    ASSERT_TRUE(zip.Close());
  }
  const Directory d = ReadDirectory(bytes);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0].name, "caf\xC3\xA9.txt");
  EXPECT_EQ(d.entries[0].flags, 0x0800);
  EXPECT_EQ(d.entries[1].name, "bad\xFF.txt");
  EXPECT_EQ(d.entries[1].flags, 0);
  EXPECT_EQ(Get16(bytes, size_t(d.entries[1].offset) + 6), 0);
  EXPECT_EQ(d.entries[2].name, "raw\x81/");
  EXPECT_EQ(d.entries[2].flags, 0);
  EXPECT_EQ(Names(OpenBytes(bytes)), (std::vector<std::wstring>{L"caf\u00e9.txt", L"bad\xDCFF.txt", L"raw\xDC81/"}));
}
