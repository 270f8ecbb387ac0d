// Opening archives: the end record search, Zip64 end records, the checks of
// the end record and the central directory, and how entries are decoded.
#include "zip_test_util.h"

#include <kiv/encoding.h>

#include <ctime>
#include <functional>

using namespace quarn::test;

namespace {

BuildEntry Stored(const std::string& name, const std::string& content) {
  BuildEntry e;
  e.name = name;
  e.data = ToBytes(content);
  return e;
}

BuildEntry Deflated(const std::string& name, const Bytes& content) {
  BuildEntry e;
  e.name = name;
  e.data = content;
  e.method = 8;
  return e;
}

}  // namespace

TEST(ZipOpen, TooShortOrEmptyStreamsFail) {
  for (size_t n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    const Bytes b(n, 0x50);
    EXPECT_FALSE(OpenBytes(b));
  }
  EXPECT_FALSE(ZipFile::Open(KivUtils::Stream(), ZipFile::ReadOnly));
}

TEST(ZipOpen, BareEndRecordIsAnEmptyArchive) {
  const Built a = BuildZip({});
  ASSERT_EQ(a.bytes.size(), 22u);
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip.GetFileNames().empty());
  EXPECT_FALSE(zip.IsModified());
}

// The end record is searched for in the last 65,578 bytes, in chunks of 42,
// 4,096, 4,096, 8,192, ... bytes; a signature may straddle two chunks.
TEST(ZipOpen, EndRecordSearchWindow) {
  struct Case {
    size_t trailing;  // bytes after the end record
    bool found;
  } cases[] = {
      {0, true},       {19, true},      {20, true},     {22, true},  // signature across the first chunk edge
      {4117, true},    {4118, true},    {4119, true},                // across the second chunk edge
      {65556, true},   {65557, false},  {100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trailing);
    BuildOptions o;
    o.trailing.assign(c.trailing, 0xAB);
    const Built a = BuildZip({Stored("a.txt", "hello")}, o);
    ZipFile zip = OpenBytes(a.bytes);
    EXPECT_EQ(static_cast<bool>(zip), c.found);
    if (zip) {
      EXPECT_EQ(EntryBytes(zip, L"a.txt"), ToBytes("hello"));
    }
  }
}

TEST(ZipOpen, LongestCommentStillFindsTheEndRecord) {
  BuildOptions o;
  o.comment.assign(65535, 'c');
  const Built a = BuildZip({Stored("a.txt", "x")}, o);
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Names(zip), std::vector<std::wstring>{L"a.txt"});
}

// The end record nearest to the end of the stream is the one used: here an
// empty archive's end record in the comment of a one-entry archive.
TEST(ZipOpen, NearestEndRecordWins) {
  const Built inner = BuildZip({});
  BuildOptions o;
  o.comment.assign(inner.bytes.begin(), inner.bytes.end());
  const Built outer = BuildZip({Stored("outer.txt", "out")}, o);
  ZipFile zip = OpenBytes(outer.bytes);
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip.GetFileNames().empty());
}

TEST(ZipOpen, EndRecordChecks) {
  struct Case {
    const char* what;
    BuildOptions options;
    bool opens;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, bool opens, auto edit) {
    BuildOptions o;
    edit(o);
    cases.push_back({what, o, opens});
  };
  add("plain", true, [](BuildOptions&) {});
  add("disk number 1", false, [](BuildOptions& o) { o.disk = 1; });
  add("directory disk 1", false, [](BuildOptions& o) { o.directoryDisk = 1; });
  add("counts differ", false, [](BuildOptions& o) { o.entriesOnDisk = 1; });
  add("count above what the directory holds", false, [](BuildOptions& o) {
    o.entriesOnDisk = 3;
    o.totalEntries = 3;
  });
  add("0xFFFF entries, no Zip64", false, [](BuildOptions& o) {
    o.entriesOnDisk = 0xFFFF;
    o.totalEntries = 0xFFFF;
  });
  add("directory beyond the stream", false, [](BuildOptions& o) { o.directoryOffsetField = 0x7FFFFFF0; });
  add("directory size beyond the stream", false, [](BuildOptions& o) { o.directorySizeField = 0x7FFFFFF0; });
  add("directory offset into the middle of a header", false, [](BuildOptions& o) { o.directoryOffsetField = 60; });
  add("comment length beyond the stream", true, [](BuildOptions& o) {
    o.comment = "short";
    o.commentLengthField = 500;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built a = BuildZip({Stored("a.txt", "alpha"), Deflated("b.txt", TextBytes(3000))}, c.options);
    ZipFile zip = OpenBytes(a.bytes);
    EXPECT_EQ(static_cast<bool>(zip), c.opens);
    if (zip) {
      EXPECT_EQ(EntryBytes(zip, L"b.txt"), TextBytes(3000));
    }
  }
}

// The declared count is used as it is when no Zip64 record says otherwise.
TEST(ZipOpen, FullCountWithoutZip64) {
  std::vector<BuildEntry> entries;
  for (int i = 0; i < 0xFFFF; ++i) {
    BuildEntry e;
    e.name = std::to_string(i);
    e.name.insert(0, 1, 'f');
    entries.push_back(std::move(e));
  }
  entries.back().data = ToBytes("last");
  const Built a = BuildZip(entries);
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip.GetFileNames().size(), 0xFFFFu);
  EXPECT_EQ(EntryBytes(zip, L"f65534"), ToBytes("last"));
}

TEST(ZipOpen, Zip64EndRecord) {
  const Bytes big = TextBytes(5000);
  struct Case {
    const char* what;
    std::function<void(BuildOptions&)> edit;
    bool opens;
  };
  // Each case starts from an archive with a Zip64 end record whose end record
  // fields are saturated, so the Zip64 values decide.
  const Case cases[] = {
      {"version 1", [](BuildOptions&) {}, true},
      {"locator on disk 1", [](BuildOptions& o) { o.locatorDisk = 1; }, false},
      {"version 2, plain", [](BuildOptions& o) {
         o.zip64VersionNeeded = 62;
         o.zip64Tail.assign(28, 0);
       }, true},
      {"version 2, compressed directory", [](BuildOptions& o) {
         o.zip64VersionNeeded = 62;
         o.zip64Tail.assign(28, 0);
         o.zip64Tail[0] = 8;  // method at offset 56
       }, false},
      {"high byte of the version ignored", [](BuildOptions& o) {
         o.zip64VersionNeeded = 0x3E33;  // low byte 51: version 1, the version-2 fields are not examined
         o.zip64Tail.assign(28, 0);
         o.zip64Tail[18] = 0x01;  // encryption id at offset 74, not examined here
       }, true},
      {"version 2 (low byte 62), encrypted directory", [](BuildOptions& o) {
         o.zip64VersionNeeded = 0x003E;
         o.zip64Tail.assign(28, 0);
         o.zip64Tail[18] = 0x01;
       }, false},
      {"Zip64 count disagrees with the directory", [](BuildOptions& o) { o.zip64Entries = 7; }, false},
      {"Zip64 directory size beyond the stream", [](BuildOptions& o) {
         o.zip64DirectorySize = uint64_t{1} << 62;
       }, false},
      {"Zip64 count beyond what the directory holds", [](BuildOptions& o) {
         o.zip64Entries = uint64_t{1} << 60;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildOptions o;
    o.zip64 = true;
    o.entriesOnDisk = o.totalEntries = 0xFFFF;
    o.directorySizeField = o.directoryOffsetField = 0xFFFFFFFF;
    c.edit(o);
    const Built a = BuildZip({Stored("a.txt", "alpha"), Deflated("b.bin", big)}, o);
    ZipFile zip = OpenBytes(a.bytes);
    EXPECT_EQ(static_cast<bool>(zip), c.opens);
    if (zip) {
      EXPECT_EQ(Names(zip), (std::vector<std::wstring>{L"a.txt", L"b.bin"}));
      EXPECT_EQ(EntryBytes(zip, L"b.bin"), big);
    }
  }
}

// The Zip64 locator is the 20 bytes before the end record. An archive comment
// can put the end record at the front of a search chunk (42, 4,096, 4,096,
// 8,192, ... bytes from the end), with the locator in front of it not read
// yet; it must be found all the same. Each archive has the real counts or
// offset only in its Zip64 end record, so it opens only when the locator is
// found. A locator on disk 1 refuses an archive whose end record alone would
// do.
TEST(ZipOpen, Zip64LocatorBeforeAnyCommentLength) {
  const Bytes big = TextBytes(5000);
  const size_t lengths[] = {0,    1,    19,   20,   21,   22,   41,   42,   100,  4000,
                            4096, 4097, 4106, 4116, 4117, 4126, 8200, 8212, 8213, 65535};
  struct Saturated {
    const char* what;
    bool counts, offset;
  } saturated[] = {
      {"counts", true, false}, {"offset", false, true}, {"counts and offset", true, true}};
  for (size_t length : lengths) {
    for (const Saturated& f : saturated) {
      SCOPED_TRACE(std::to_string(length) + "-byte comment, saturated " + f.what);
      BuildOptions o;
      o.zip64 = true;
      o.comment.assign(length, 'c');
      if (f.counts) o.entriesOnDisk = o.totalEntries = 0xFFFF;
      if (f.offset) o.directoryOffsetField = 0xFFFFFFFF;
      const Built a = BuildZip({Stored("a.txt", "alpha"), Deflated("b.bin", big)}, o);
      ZipFile zip = OpenBytes(a.bytes);
      EXPECT_TRUE(zip);
      if (zip) {
        EXPECT_EQ(Names(zip), (std::vector<std::wstring>{L"a.txt", L"b.bin"}));
        EXPECT_EQ(EntryBytes(zip, L"b.bin"), big);
      }
    }
    SCOPED_TRACE(std::to_string(length) + "-byte comment, locator on disk 1");
    BuildOptions o;
    o.zip64 = true;
    o.comment.assign(length, 'c');
    o.locatorDisk = 1;
    const Built other = BuildZip({Stored("a.txt", "alpha")}, o);
    EXPECT_FALSE(OpenBytes(other.bytes));
    o.locatorDisk = 0;
    const Built same = BuildZip({Stored("a.txt", "alpha")}, o);
    EXPECT_TRUE(OpenBytes(same.bytes)) << "the same archive with its locator on disk 0";
  }
}

// A locator whose target is not a usable Zip64 end record: the archive is
// read with the end record alone.
TEST(ZipOpen, UnusableZip64RecordFallsBackOnTheEndRecord) {
  struct Case {
    const char* what;
    std::function<void(Bytes&, const Built&)> spoil;
  } cases[] = {
      {"wrong signature", [](Bytes& b, const Built& a) { b[a.directoryOffset + a.directorySize] ^= 0xFF; }},
      {"size of the rest beyond the stream",
       [](Bytes& b, const Built& a) { b[a.directoryOffset + a.directorySize + 11] = 0x7F; }},
      {"record too short for its values",
       [](Bytes& b, const Built& a) { b[a.directoryOffset + a.directorySize + 4] = 20; }},
      {"locator offset beyond the stream", [](Bytes& b, const Built& a) { b[a.endOffset - 20 + 15] = 0x40; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BuildOptions o;
    o.zip64 = true;
    const Built a = BuildZip({Stored("a.txt", "alpha")}, o);
    Bytes b = a.bytes;
    c.spoil(b, a);
    ZipFile zip = OpenBytes(b);
    ASSERT_TRUE(zip);
    EXPECT_EQ(EntryBytes(zip, L"a.txt"), ToBytes("alpha"));
  }
}

TEST(ZipOpen, Zip64ExtraFieldValues) {
  const Bytes content = TextBytes(2000);
  const Bytes stored = RawDeflate(content);
  struct Case {
    const char* what;
    std::optional<uint32_t> uField, cField, oField;
    uint16_t diskStart;
    std::vector<uint64_t> values;  // of the Zip64 extra field
    uint64_t wantCompressed, wantUncompressed;
    bool readable;
  };
  const uint64_t U = content.size(), C = stored.size();
  const Case cases[] = {
      {"both sizes", 0xFFFFFFFF, 0xFFFFFFFF, {}, 0, {U, C}, C, U, true},
      {"compressed only", {}, 0xFFFFFFFF, {}, 0, {C}, C, U, true},
      {"offset only", {}, {}, 0xFFFFFFFF, 0, {0}, C, U, true},
      {"all three and disk start", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, {U, C, 0}, C, U, true},
      // The field holds one value for two saturated fields: the first is
      // taken, the second keeps 0xFFFFFFFF.
      {"cut short", 0xFFFFFFFF, 0xFFFFFFFF, {}, 0, {U}, 0xFFFFFFFF, U, true},
      // Values are not taken for fields that are not saturated.
      {"value for a field that is not saturated", {}, {}, {}, 0, {12345}, C, U, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildEntry e = Deflated("z.txt", content);
    e.uncompressedField = c.uField;
    e.compressedField = c.cField;
    e.offsetField = c.oField;
    e.diskStart = c.diskStart;
    e.centralExtra = Zip64Extra(c.values);
    const Built a = BuildZip({e});
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    const auto info = zip.GetFileInfo();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].compressedSize, c.wantCompressed);
    EXPECT_EQ(info[0].uncompressedSize, c.wantUncompressed);
    if (c.wantCompressed == C) {
      EXPECT_EQ(EntryBytes(zip, L"z.txt"), content);
    }
  }
}

TEST(ZipOpen, HeaderThatDoesNotFitFailsTheOpen) {
  struct Case {
    const char* what;
    std::function<void(Bytes&, const Built&)> spoil;
  } cases[] = {
      {"second signature wrong", [](Bytes& b, const Built& a) { b[a.directoryOffset + 46 + 5] = 'X'; }},
      {"name runs past the directory",
       [](Bytes& b, const Built& a) { b[a.directoryOffset + 46 + 5 + 28] = 0xFF; }},
      {"comment runs past the directory",
       [](Bytes& b, const Built& a) { b[a.directoryOffset + 46 + 5 + 32] = 200; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Built a = BuildZip({Stored("a.txt", "1"), Stored("b.txt", "2")});
    Bytes b = a.bytes;
    c.spoil(b, a);
    EXPECT_FALSE(OpenBytes(b));
  }
}

// Entries that cannot be read are left out; the counting still reaches the
// declared total and the other entries read as usual.
TEST(ZipOpen, UnreadableEntriesAreLeftOut) {
  struct Case {
    const char* what;
    uint16_t flags, method;
  } cases[] = {
      {"encrypted", 0x0801, 8}, {"patched data", 0x0820, 8}, {"strong encryption", 0x0841, 8},
      {"masked directory", 0x2800, 8}, {"method 12", 0x0800, 12}, {"method 99", 0x0800, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildEntry odd = Deflated("odd.bin", TextBytes(100));
    odd.flags = c.flags;
    odd.method = c.method;
    const Built a = BuildZip({Stored("first.txt", "1"), odd, Stored("last.txt", "3")});
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    EXPECT_EQ(Names(zip), (std::vector<std::wstring>{L"first.txt", L"last.txt"}));
    EXPECT_FALSE(zip.DoesFileExist(L"odd.bin"));
    EXPECT_FALSE(zip.OpenFile(L"odd.bin"));
    EXPECT_EQ(EntryBytes(zip, L"last.txt"), ToBytes("3"));
  }
}

TEST(ZipOpen, NamesAndComments) {
  const std::string utf8Name = "gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5.txt";  // "grüße/日.txt"
  const std::string cp = "caf\xE9.txt";  // not UTF-8
  struct Case {
    const char* what;
    BuildEntry entry;
    bool lower;
    std::wstring name, comment;
  };
  std::vector<Case> cases;
  auto entry = [](std::string name, uint16_t flags, Bytes extra = {}, std::string comment = {}) {
    BuildEntry e;
    e.name = std::move(name);
    e.flags = flags;
    e.centralExtra = std::move(extra);
    e.comment = std::move(comment);
    return e;
  };
  cases.push_back({"UTF-8 flag", entry(utf8Name, 0x0800), false, W(utf8Name), L""});
  cases.push_back({"code page bytes keep every byte", entry(cp, 0), false,
                   KivUtils::DataEncoding::Utf8Decode(cp).str(), L""});
  cases.push_back({"Unicode path with matching CRC", entry("OLD.TXT", 0, UnicodeExtra(0x7075, 1, Crc("OLD.TXT"), utf8Name)),
                   false, W(utf8Name), L""});
  cases.push_back({"Unicode path with CRC of something else",
                   entry("OLD.TXT", 0, UnicodeExtra(0x7075, 1, Crc("old.txt"), utf8Name)), false, L"OLD.TXT", L""});
  cases.push_back({"Unicode path of version 2", entry("OLD.TXT", 0, UnicodeExtra(0x7075, 2, Crc("OLD.TXT"), utf8Name)),
                   false, L"OLD.TXT", L""});
  cases.push_back({"lower-cased names", entry("Dir/MiXed.TXT", 0x0800), true, L"dir/mixed.txt", L""});
  cases.push_back({"Unicode path is not lower-cased",
                   entry("OLD.TXT", 0, UnicodeExtra(0x7075, 1, Crc("OLD.TXT"), "New/Name.Txt")), true,
                   L"New/Name.Txt", L""});
  cases.push_back({"entry comment", entry("c.txt", 0x0800, {}, "note"), false, L"c.txt", L"note"});
  cases.push_back({"Unicode comment with matching CRC",
                   entry("c.txt", 0, UnicodeExtra(0x6375, 1, Crc("note"), "r\xC3\xA9sum\xC3\xA9"), "note"), false,
                   L"c.txt", L"r\u00e9sum\u00e9"});
  cases.push_back({"Unicode comment with wrong CRC",
                   entry("c.txt", 0, UnicodeExtra(0x6375, 1, Crc("nope"), "other"), "note"), false, L"c.txt",
                   L"note"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built a = BuildZip({c.entry});
    ZipFile zip = OpenBytes(a.bytes, c.lower);
    ASSERT_TRUE(zip);
    const auto info = zip.GetFileInfo();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].name.str(), c.name);
    EXPECT_EQ(info[0].comment.str(), c.comment);
    EXPECT_TRUE(zip.DoesFileExist(c.name.c_str()));
  }
}

TEST(ZipOpen, Times) {
  const uint64_t m = 133000000000000000ull, ac = 133000000010000000ull, cr = 132000000000000000ull;
  // The DOS date of the test entries, 2025-01-01 12:00:00 local time.
  struct tm t{};
  t.tm_year = 125;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  const uint64_t dos = (uint64_t(mktime(&t)) + 11644473600ull) * 10000000ull;
  struct Case {
    const char* what;
    Bytes extra;
    uint64_t modified, accessed, created;
  } cases[] = {
      {"DOS time only", {}, dos, dos, dos},
      {"NTFS field", NtfsExtra(m, ac, cr), m, ac, cr},
      {"NTFS field with another attribute tag", NtfsExtra(m, ac, cr, 2), dos, dos, dos},
      {"NTFS field with another attribute size", NtfsExtra(m, ac, cr, 1, 16), dos, dos, dos},
      {"NTFS field too short", Extra(0x000A, Bytes(20, 0)), dos, dos, dos},
      {"unknown field before NTFS", Extra(0xCAFE, Bytes(3, 1)) + NtfsExtra(m, ac, cr), m, ac, cr},
      {"NTFS field running past the extra area", [&] {
         Bytes b = NtfsExtra(m, ac, cr);
         b[2] = 40;
         return b;
       }(), dos, dos, dos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildEntry e;
    e.name = "t.txt";
    e.data = ToBytes("time");
    e.centralExtra = c.extra;
    const Built a = BuildZip({e});
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    const auto info = zip.GetFileInfo();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].modifiedTime, c.modified);
    EXPECT_EQ(info[0].accessedTime, c.accessed);
    EXPECT_EQ(info[0].createdTime, c.created);
    // The entry stays readable whatever its extra field holds.
    EXPECT_EQ(EntryBytes(zip, L"t.txt"), ToBytes("time"));
  }
}

TEST(ZipOpen, AttributesAreTheLowByte) {
  BuildEntry e = Stored("x", "");
  e.externalAttributes = 0x81A40021;
  const Built a = BuildZip({e});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip.GetFileInfo().at(0).attributes, 0x21u);
}

// Entries whose names differ only in case are both listed; a lookup by name
// finds the later one.
TEST(ZipOpen, CaseOnlyDuplicates) {
  const Built a = BuildZip({Stored("Read.Me", "first"), Stored("other", "o"), Stored("READ.ME", "second")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Names(zip), (std::vector<std::wstring>{L"Read.Me", L"other", L"READ.ME"}));
  for (const wchar_t* n : {L"Read.Me", L"READ.ME", L"read.me", L"rEAD.mE"}) {
    SCOPED_TRACE(KivPlatform::ToNarrow(n));
    EXPECT_TRUE(zip.DoesFileExist(n));
    EXPECT_EQ(EntryBytes(zip, n), ToBytes("second"));
  }
}

// Opening the local header takes its own name and extra lengths.
TEST(ZipOpen, LocalHeader) {
  struct Case {
    const char* what;
    std::function<void(BuildEntry&)> edit;
    bool opens;
  } cases[] = {
      {"longer local name", [](BuildEntry& e) { e.localName = "a-much-longer-local-name.txt"; }, true},
      {"local extra field", [](BuildEntry& e) { e.localExtra = Extra(0x5455, Bytes(9, 7)); }, true},
      {"wrong signature", [](BuildEntry& e) { e.offsetField = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildEntry e = Deflated("d.txt", TextBytes(700));
    c.edit(e);
    const Built a = BuildZip({Stored("ok.txt", "fine"), e});
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    KivUtils::Stream s = zip.OpenFile(L"d.txt");
    EXPECT_EQ(static_cast<bool>(s), c.opens);
    if (s) {
      EXPECT_EQ(ReadAll(s), TextBytes(700));
    }
    EXPECT_EQ(EntryBytes(zip, L"ok.txt"), ToBytes("fine"));
  }
}

// Archives with data in front of them (a self-extractor stub) open as long
// as their offsets are right.
TEST(ZipOpen, PrefixedArchive) {
  BuildOptions o;
  o.prefix.assign(1000, 0x90);
  const Built a = BuildZip({Stored("a", "A"), Deflated("b", TextBytes(10))}, o);
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(EntryBytes(zip, L"b"), TextBytes(10));
}
