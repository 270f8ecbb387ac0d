// Reading the central directory in pieces, and the kept extra fields of its
// headers through the saves: headers that straddle the pieces parse as any
// other, the headers Append mode keeps are those of the file, and fields the
// code does not interpret come back byte for byte, in place and rebuilt.
#include "zip/format.h"
#include "zip/model.h"

#include "kept_fields_util.h"
#include "zip_test_util.h"

#include "alloc_watch.h"

namespace {
// The most fn held at once beyond what was held before it.
template <class Fn>
size_t MostHeld(Fn fn) {
  return quarn::test::alloc::Watch(fn).mostHeld;
}
}  // namespace

using namespace quarn::test;

namespace {

constexpr size_t kPiece = size_t{1} << 20;  // what open.cpp reads the directory in
constexpr size_t kMaxField = 65535;

FileSegment& Segment(const ZipFile& zip) {
  return *ZipFileImpl::Of(zip)->segments.at(0);
}

// Unknown extra fields (ids 0xCA00 + j, j % 5 bytes of data each) filling
// exactly `total` bytes (0 or at least 4), the last one taking what is left.
Bytes SmallFields(size_t total, uint32_t seed) {
  Bytes b;
  for (uint32_t j = 0; total - b.size() >= 4;) {
    const size_t left = total - b.size() - 4;
    const size_t n = left < 4 + 4 + j % 5 ? left : j % 5;  // the last one takes the rest
    b = b + Extra(uint16_t(0xCA00 + (j + seed) % 0x100), Bytes(n, uint8_t(j + seed)));
    ++j;
  }
  return b;
}

// An entry whose directory header takes exactly `size` bytes (at least
// 46 + 8): a name of its own, then kept fields and a comment in the rest.
BuildEntry EntryOfHeaderSize(size_t index, size_t size) {
  BuildEntry e;
  char prefix[32];
  snprintf(prefix, sizeof prefix, "e%05zu/", index);
  size_t rest = size - 46;
  const size_t name = std::min(kMaxField, std::max<size_t>(8, rest / 3));
  e.name = std::string(prefix) + std::string(name - 7, char('a' + index % 26));
  rest -= name;
  size_t extra = std::min(kMaxField, rest / 2);
  if (extra > 0 && extra < 4) extra = 0;
  e.centralExtra = SmallFields(extra, uint32_t(index));
  rest -= extra;
  e.comment = std::string(rest, char('A' + index % 26));
  e.data = ToBytes("data of " + std::to_string(index));
  return e;
}

// Entries whose headers fill the first piece up to `firstPieceEnd` bytes
// short of its end (negative: past it), then a few of the largest headers,
// then headers of assorted sizes, in all more than three pieces.
std::vector<BuildEntry> Straddling(long firstPieceEnd) {
  std::vector<BuildEntry> entries;
  size_t at = 0;
  const size_t target = size_t(long(kPiece) - firstPieceEnd);
  while (target - at > 60000 + 200) {
    entries.push_back(EntryOfHeaderSize(entries.size(), 60000));
    at += 60000;
  }
  // Two headers that end where wanted: the fixed part of the next one
  // begins there.
  const size_t last = target - at;
  entries.push_back(EntryOfHeaderSize(entries.size(), last / 2));
  entries.push_back(EntryOfHeaderSize(entries.size(), last - last / 2));
  for (int i = 0; i < 3; ++i)
    entries.push_back(EntryOfHeaderSize(entries.size(), 46 + 3 * kMaxField));
  uint32_t rng = 12345;
  for (int i = 0; i < 40; ++i) {
    rng = rng * 1103515245 + 12345;
    entries.push_back(EntryOfHeaderSize(entries.size(), 54 + (rng >> 8) % 120000));
  }
  return entries;
}

size_t HeaderSize(const BuildEntry& e) {
  return 46 + e.name.size() + e.centralExtra.size() + e.comment.size();
}

}  // namespace

// Whatever byte of a header the end of a piece falls on, every header reads
// as written; the headers Append mode keeps are the directory's own bytes.
TEST(ZipDirectoryPieces, HeadersStraddlingThePiecesParse) {
  struct Case {
    const char* what;
    long firstPieceEnd;  // bytes of the first piece after the headers that fit it whole
  } cases[] = {
      {"the end of a piece between two headers", 0},
      {"inside the fixed part of a header", 20},
      {"inside a name", 46 + 3},
      {"one byte into a header", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<BuildEntry> entries = Straddling(c.firstPieceEnd);
    const Built a = BuildZip(entries);
    ASSERT_GT(a.directorySize, 3 * kPiece);
    for (ZipFile::OpenMode mode : {ZipFile::ReadOnly, ZipFile::Append}) {
      SCOPED_TRACE(mode);
      Bytes copy = a.bytes;  // Append mode may write (it does not here)
      ZipFile zip = OpenBytes(copy, false, mode);
      ASSERT_TRUE(zip);
      const FileSegment& s = Segment(zip);
      ASSERT_EQ(s.entries.size(), entries.size());
      size_t at = size_t(a.directoryOffset);
      for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const FileInfo& r = *s.entries[i];
        EXPECT_EQ(KivPlatform::ToNarrow(r.name.str()), entries[i].name);
        EXPECT_EQ(KivPlatform::ToNarrow(r.comment.str()), entries[i].comment);
        EXPECT_EQ(Bytes(r.extraFields.bytes(), r.extraFields.bytes() + r.extraFields.byteCount()),
                  entries[i].centralExtra);
        EXPECT_EQ(r.localHeaderOffset, a.localOffsets[i]);
        const size_t length = HeaderSize(entries[i]);
        if (mode == ZipFile::Append) {
          ASSERT_EQ(s.openedTail.headers.size(), entries.size());
          const auto [start, n] = s.openedTail.headers[i];
          ASSERT_EQ(n, length);
          ASSERT_LE(start + n, s.openedTail.directory.size());
          EXPECT_TRUE(std::equal(a.bytes.begin() + long(at), a.bytes.begin() + long(at + n),
                                 s.openedTail.directory.begin() + long(start)));
        }
        at += length;
      }
      EXPECT_EQ(at, a.directoryOffset + a.directorySize);
      if (mode == ZipFile::Append) {
        EXPECT_EQ(s.openedTail.directory.size(), a.directorySize);
      }
      EXPECT_EQ(EntryBytes(zip, W(entries.back().name).c_str()), entries.back().data);
    }
  }
}

// A directory cut short inside a header that straddles a piece, and one
// whose declared count runs past its headers, are refused.
TEST(ZipDirectoryPieces, ShortDirectoriesAreRefused) {
  const std::vector<BuildEntry> entries = Straddling(20);
  const Built a = BuildZip(entries);
  {
    BuildOptions o;
    o.entriesOnDisk = o.totalEntries = uint16_t(entries.size() + 1);
    // The count fits the directory's size at 46 bytes a header, but the
    // headers run out first.
    EXPECT_FALSE(OpenBytes(BuildZip(entries, o).bytes));
  }
  {
    BuildOptions o;
    // The directory declared to end 10 bytes into the header that straddles
    // the first piece.
    size_t firstPiece = 0;
    for (const BuildEntry& e : entries) {
      if (firstPiece + HeaderSize(e) > kPiece) break;
      firstPiece += HeaderSize(e);
    }
    o.directorySizeField = uint32_t(firstPiece + 30);
    EXPECT_FALSE(OpenBytes(BuildZip(entries, o).bytes));
  }
  EXPECT_TRUE(OpenBytes(a.bytes));
}

// Entries with many small fields of ids the code does not interpret (and
// fields it does among them) keep them exactly: saved in place after an
// appended entry, their headers are the file's own; rebuilt, each header
// holds the NTFS field written for it and then the kept fields as they lay.
TEST(ZipKeptFields, ManySmallUnknownFieldsRoundTrip) {
  std::vector<BuildEntry> entries;
  std::vector<Bytes> kept;
  for (uint32_t i = 0; i < 300; ++i) {
    BuildEntry e;
    e.name = "f";  // (appended: GCC 12 warns wrongly about "f" + std::string)
    e.name += std::to_string(i);
    e.name += ".txt";
    e.data = ToBytes("content " + std::to_string(i));
    e.method = i % 2 ? 8 : 0;
    const Bytes before = SmallFields(4 * (i % 50) + 20, i), after = SmallFields(300, i + 7);
    // The NTFS and Zip64 fields are read, not kept: a save writes its own.
    e.centralExtra = before + NtfsExtra(1000 + i, 2000 + i, 3000 + i) + after;
    if (i % 3 == 0) e.centralExtra = e.centralExtra + Zip64Extra({});
    e.localExtra = SmallFields(40, i);
    kept.push_back(before + after);
    entries.push_back(std::move(e));
  }
  const Built a = BuildZip(entries);
  const Bytes oldDirectory(a.bytes.begin() + long(a.directoryOffset),
                           a.bytes.begin() + long(a.directoryOffset + a.directorySize));

  auto checkFields = [&](const ZipFile& zip) {
    const FileSegment& s = Segment(zip);
    ASSERT_GE(s.entries.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      const ExtraFields& f = s.entries[i]->extraFields;
      EXPECT_EQ(Bytes(f.bytes(), f.bytes() + f.byteCount()), kept[i]) << i;
      EXPECT_EQ(s.entries[i]->modifiedTime, 1000 + i);
    }
  };
  // The central extra blocks of every header of the archive's directory.
  auto centralExtras = [](const Bytes& b) {
    size_t end = b.size() - 22;
    while (end > 0 && Get32(b, end) != 0x06054b50) --end;
    std::vector<std::pair<std::string, Bytes>> out;
    size_t at = Get32(b, end + 16);
    for (uint32_t i = 0, n = Get16(b, end + 10); i < n; ++i) {
      EXPECT_EQ(Get32(b, at), 0x02014b50u);
      const size_t name = Get16(b, at + 28), extra = Get16(b, at + 30), comment = Get16(b, at + 32);
      out.emplace_back(
          std::string(b.begin() + long(at + 46), b.begin() + long(at + 46 + name)),
          Bytes(b.begin() + long(at + 46 + name), b.begin() + long(at + 46 + name + extra)));
      at += 46 + name + extra + comment;
    }
    return out;
  };

  TempDir dir;
  {
    SCOPED_TRACE("saved in place");
    WriteFile(dir / "a.zip", a.bytes);
    {
      ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), ZipFile::Append);
      ASSERT_TRUE(zip);
      checkFields(zip);
      ASSERT_TRUE(zip.AddFile(L"new.txt", "new", 3, ZipFile::Normal));
      ASSERT_TRUE(zip.Close());
    }
    const Bytes saved = ReadFile(dir / "a.zip");
    // The old directory's headers come first in the new directory, as they were.
    size_t end = saved.size() - 22;
    while (end > 0 && Get32(saved, end) != 0x06054b50) --end;
    const size_t newDirectory = Get32(saved, end + 16);
    ASSERT_LE(newDirectory + oldDirectory.size(), saved.size());
    EXPECT_TRUE(
        std::equal(oldDirectory.begin(), oldDirectory.end(), saved.begin() + long(newDirectory)));
    ZipFile again = OpenBytes(saved);
    ASSERT_TRUE(again);
    checkFields(again);
    EXPECT_EQ(EntryBytes(again, L"new.txt"), ToBytes("new"));
    EXPECT_EQ(EntryBytes(again, L"f299.txt"), entries[299].data);
  }
  for (ZipFile::OpenMode mode : {ZipFile::ReadWrite, ZipFile::Append}) {
    SCOPED_TRACE(mode == ZipFile::ReadWrite ? "rebuilt, ReadWrite" : "rebuilt, Append");
    WriteFile(dir / "b.zip", a.bytes);
    {
      ZipFile zip = ZipFile::Open(dir.wide("b.zip").c_str(), mode);
      ASSERT_TRUE(zip);
      ASSERT_TRUE(zip.DeleteFileW(L"f0.txt"));
      ASSERT_TRUE(zip.Close());
    }
    const Bytes rebuilt = ReadFile(dir / "b.zip");
    const auto extras = centralExtras(rebuilt);
    ASSERT_EQ(extras.size(), entries.size() - 1);
    for (size_t i = 1; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& [name, extra] = extras[i - 1];
      EXPECT_EQ(name, entries[i].name);
      // The NTFS field the writer makes (the times read from the old one),
      // then the kept fields, byte for byte.
      EXPECT_EQ(extra, NtfsExtra(1000 + i, 2000 + i, 3000 + i) + kept[i]);
    }
    ZipFile again = OpenBytes(rebuilt);
    ASSERT_TRUE(again);
    const FileSegment& s = Segment(again);
    ASSERT_EQ(s.entries.size(), entries.size() - 1);
    for (size_t i = 1; i < entries.size(); ++i) {
      const ExtraFields& f = s.entries[i - 1]->extraFields;
      EXPECT_EQ(Bytes(f.bytes(), f.bytes() + f.byteCount()), kept[i]) << i;
      // Local headers are copied as they lay, their own fields with them.
      EXPECT_EQ(EntryBytes(again, W(entries[i].name).c_str()), entries[i].data);
    }
#if !defined(_WIN32)  // Python is a Linux program here
    std::string out;
    ASSERT_EQ(
        quarn::test::Run(
            "python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())' " +
                Quote(dir / "b.zip"),
            &out),
        0);
    EXPECT_EQ(out, "None\n");
#endif
  }
}

// The walk over a block of kept fields, and a block put together field by
// field, which the writers copy out as it is.
TEST(ZipKeptFields, BlockWalk) {
  struct Case {
    const char* what;
    KeptFields fields;
  } cases[] = {
      {"none", {}},
      {"one empty field", {{0x1234, {}}}},
      {"several",
       {{0xAAAA, {9}}, {0xBBBB, {}}, {0x5455, {1, 2, 3, 4, 5}}, {0xFFFF, Bytes(300, 7)}}},
      {"a field of 65,535 bytes", {{0x0101, Bytes(65535, 1)}, {0x0202, {2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExtraFields f = MakeFields(c.fields);
    EXPECT_EQ(FieldsOf(f), c.fields);
    EXPECT_EQ(f.size(), c.fields.size());
    EXPECT_EQ(f.empty(), c.fields.empty());
    Bytes raw;
    for (const auto& [id, data] : c.fields) raw = raw + Extra(id, data);
    EXPECT_EQ(Bytes(f.bytes(), f.bytes() + f.byteCount()), raw);
    for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(f[i].id, c.fields[i].first);
    // Copies are deep, and the writers put the block out unchanged.
    ExtraFields copy = f;
    EXPECT_EQ(FieldsOf(copy), c.fields);
    FileInfo r;
    r.name = L"x";
    r.extraFields = std::move(copy);
    const Bytes central = zipformat::BuildCentralExtra(r);
    EXPECT_EQ(Bytes(central.begin() + 36, central.end()), raw);  // after the NTFS field
  }
  // A block taken raw that ends inside a field: the walk stops at the block's end.
  ExtraFields cut;
  const Bytes raw = Extra(0x0001, {1, 2}) + Bytes{0x34, 0x12, 10, 0, 1};
  cut.AssignRaw(raw.data(), raw.size());
  EXPECT_EQ(FieldsOf(cut), (KeptFields{{0x0001, {1, 2}}, {0x1234, {1}}}));
}

// The kept fields of opened records live in memory of their block of
// records: a record copied or moved out keeps its own, which stays sound
// once the archive and the block are gone; a record held keeps its block.
TEST(ZipKeptFields, RecordsOutliveTheirBlock) {
  std::vector<BuildEntry> entries;
  for (uint32_t i = 0; i < 600; ++i) {  // three blocks of records
    BuildEntry e;
    e.name = "n";
    e.name += std::to_string(i);
    e.centralExtra = SmallFields(20 + 8 * (i % 3), i);
    e.comment = i % 100 == 0 ? "a comment" : "";
    entries.push_back(std::move(e));
  }
  const Built a = BuildZip(entries);
  std::vector<FileInfo> copies, moved;
  FileInfoPtr held;
  {
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    FileSegment& s = Segment(zip);
    ASSERT_EQ(s.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); i += 7) copies.push_back(*s.entries[i]);
    for (size_t i = 3; i < entries.size(); i += 7) moved.push_back(std::move(*s.entries[i]));
    held = s.entries[599];
    EXPECT_TRUE(zip.Close());
  }
  auto raw = [](const FileInfo& r) {
    return Bytes(r.extraFields.bytes(), r.extraFields.bytes() + r.extraFields.byteCount());
  };
  for (size_t k = 0; k < copies.size(); ++k) {
    EXPECT_EQ(raw(copies[k]), entries[7 * k].centralExtra);
    EXPECT_EQ(KivPlatform::ToNarrow(copies[k].comment.str()), entries[7 * k].comment);
  }
  for (size_t k = 0; k < moved.size(); ++k)
    EXPECT_EQ(raw(moved[k]), entries[3 + 7 * k].centralExtra);
  EXPECT_EQ(raw(*held), entries[599].centralExtra);
  EXPECT_EQ(held->name.str(), L"n599");
}

// A walk over the directory gives each header's record in directory order,
// left-out entries included and marked, as opening would decode them; made
// one at a time, the records a visit does not keep go with it, so that the
// walk holds about one piece of the directory however many entries it has.
TEST(ZipDirectoryPieces, WalkHoldsAboutOnePiece) {
  std::vector<BuildEntry> entries;
  for (int i = 0; i < 20000; ++i) {
    BuildEntry e;
    e.name = "folder/sub/entry-with-a-longer-name-";
    e.name += std::to_string(i);
    e.data = ToBytes("x");
    e.centralExtra = SmallFields(i % 3 ? 24 : 0, uint32_t(i));
    if (i == 7) e.flags |= 1;  // encrypted: left out
    entries.push_back(std::move(e));
  }
  const Built a = BuildZip(entries);
  ASSERT_GT(a.directorySize, kPiece);

  std::vector<bool> readable;
  readable.reserve(entries.size());
  size_t keptBytes = 0;
  size_t at = size_t(a.directoryOffset);
  bool same = true;  // every record and header as the directory holds it
  CentralDirectoryPlace place;
  const size_t held = MostHeld([&] {
    KivUtils::Stream s = KivUtils::MemStream::OpenOnRef(a.bytes.data(), a.bytes.size());
    const bool ok = WalkCentralDirectory(
        s, false, false,
        [&](const CentralDirectoryPlace& p) {
          place = p;
          return true;
        },
        [&](CentralRecord& r) {
          const BuildEntry& e = entries.at(readable.size());
          same = same && KivPlatform::ToNarrow(r.record->name.str()) == e.name &&
                 r.headerLength == 46 + e.name.size() + e.centralExtra.size() &&
                 std::equal(r.header, r.header + r.headerLength, a.bytes.begin() + long(at));
          at += r.headerLength;
          readable.push_back(r.readable);
          keptBytes += r.record->extraFields.byteCount();
          return true;
        });
    EXPECT_TRUE(ok);
  });
  EXPECT_TRUE(same);
  EXPECT_EQ(place.offset, a.directoryOffset);
  EXPECT_EQ(place.size, a.directorySize);
  EXPECT_EQ(place.entries, entries.size());
  ASSERT_EQ(readable.size(), entries.size());
  size_t expectedKept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(readable[i], i != 7) << i;
    expectedKept += entries[i].centralExtra.size();
  }
  EXPECT_EQ(keptBytes, expectedKept);
  EXPECT_LT(held, kPiece + (kPiece >> 2));

  // Opening keeps every record: many times as much.
  ZipFile zip;
  const size_t opened = MostHeld([&] { zip = OpenBytes(a.bytes); });
  ASSERT_TRUE(zip);
  EXPECT_EQ(Segment(zip).entries.size() + Segment(zip).leftOut.size(), entries.size());
  EXPECT_GT(opened, 3 * held);

  // A visit that answers false stops the walk, which fails.
  size_t visits = 0;
  KivUtils::Stream s = KivUtils::MemStream::OpenOnRef(a.bytes.data(), a.bytes.size());
  EXPECT_FALSE(WalkCentralDirectory(
      s, false, false, [](const CentralDirectoryPlace&) { return true; },
      [&](CentralRecord&) { return ++visits < 10; }));
  EXPECT_EQ(visits, 10u);
}
