// The record writers, field by field, and archives assembled from them that
// this reader and Python's zipfile read back.
#include "zip/format.h"

#include "kept_fields_util.h"
#include "zip_test_util.h"

#include <kiv/time.h>

using namespace quarn::test;
using namespace zipformat;

namespace {

// A stream that accepts `room` bytes and then refuses writes.
class FullStream final : public KivUtils::StreamBase {
 public:
  // room is a byte budget for the whole life of the stream, not a limit on a single write.
  explicit FullStream(size_t room) : room_(room) {}
  // A write is taken whole or not at all. One larger than the room left reports 0 bytes and leaves
  // the room as it was, so a smaller write can still succeed afterwards. The bytes are only
  // counted, not stored.
  HRESULT Write(const void*, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (cb > room_) return STG_E_MEDIUMFULL;
    room_ -= cb;
    if (written) *written = cb;
    return S_OK;
  }

 private:
  // Bytes that can still be accepted; the check in Write keeps the subtraction from wrapping
  // round.
  size_t room_;
};

// The baseline that the writer tests edit one aspect at a time. The name is 12 bytes long and the
// comment 3 bytes once in UTF-8, lengths that the size checks below count on.
FileInfo Record(const wchar_t* name = L"dir/file.txt") {
  FileInfo r;
  r.name = name;
  r.comment = L"c\u00e9";
  r.modifiedTime = KivUtils::Time::FromUnixTime(1735732800).ToFileTime();  // 2025-01-01 12:00 UTC
  // The three times differ by one 100 ns tick each, so a writer that swapped two of them would be
  // caught.
  r.accessedTime = r.modifiedTime + 1;
  r.createdTime = r.modifiedTime - 1;
  r.versionNeeded = 20;
  // Bit 0x0800, which marks UTF-8 text, is left out on purpose: the writers have to add it
  // themselves.
  r.flags = 0x0002;
  r.method = 8;
  r.internalAttributes = 1;
  r.crc = 0xCAFEBABE;
  r.externalAttributes = 0x81A40020;
  r.compressedSize = 1000;
  r.uncompressedSize = 5000;
  r.localHeaderOffset = 77;
  return r;
}

// Runs a writer over a memory stream and returns whatever reached it, even when the writer
// answered false. The answer is passed on only through ok, so a caller that leaves ok out relies
// on comparing the bytes.
Bytes Written(const std::function<bool(KivUtils::Stream&)>& write, bool* ok = nullptr) {
  Bytes out;
  KivUtils::Stream s = KivUtils::MemStream::CreateOnRef(out);
  const bool r = write(s);
  if (ok) *ok = r;
  return out;
}

// The DOS fields are in local time. Converting here as well, instead of writing the numbers down,
// keeps the tests independent of the machine's time zone.
uint16_t DosDate(uint64_t fileTime) {
  uint16_t d = 0, t = 0;
  KivUtils::Time::FromFileTime(fileTime).ToLocalDosDate(d, t);
  return d;
}
uint16_t DosTime(uint64_t fileTime) {
  uint16_t d = 0, t = 0;
  KivUtils::Time::FromFileTime(fileTime).ToLocalDosDate(d, t);
  return t;
}

// The largest 32-bit value, one short of 4 GiB. In a 32-bit field it means that the real value is
// in the Zip64 field, so a size of exactly k4G already has to go there.
constexpr uint64_t k4G = 0xFFFFFFFFull;

}  // namespace

// Each case edits the baseline record and states what the crc and size fields and the extra bytes
// must then be; all other fields are checked against the same record.
TEST(ZipFormatWriters, LocalHeader) {
  struct Case {
    const char* what;
    std::function<void(FileInfo&)> edit;
    // The values expected in the 32-bit header fields, which are not always those of the record: a
    // size at or over the limit appears as 0xFFFFFFFF.
    uint32_t crc, compressed, uncompressed;
    Bytes extra;
  };
  const Bytes kept = Extra(0x5455, {1, 2, 3});
  const Case cases[] = {
      {"small", [](FileInfo&) {}, 0xCAFEBABE, 1000, 5000, {}},
      {"kept fields",
       [&](FileInfo& r) {
         r.extraFields.Add(0x5455, {1, 2, 3});
       },
       0xCAFEBABE, 1000, 5000, kept},
      {"uncompressed size at the limit", [](FileInfo& r) { r.uncompressedSize = k4G; }, 0xCAFEBABE,
       1000, 0xFFFFFFFF, Zip64Extra({k4G})},
      {"both sizes beyond",
       [](FileInfo& r) {
         // The two sizes exceed the limit by different amounts, so the expected field also fixes
         // their order: uncompressed first, then compressed.
         r.uncompressedSize = k4G + 10;
         r.compressedSize = k4G + 5;
       },
       0xCAFEBABE, 0xFFFFFFFF, 0xFFFFFFFF, Zip64Extra({k4G + 10, k4G + 5})},
      {"large offset needs nothing locally",
       [](FileInfo& r) { r.localHeaderOffset = k4G * 3; },
       0xCAFEBABE,
       1000,
       5000,
       {}},
      {"data descriptor",
       [&](FileInfo& r) {
         // Bit 3 says that the crc and sizes follow the data, so the header has zeros for all
         // three. The uncompressed size is over the limit here, yet no Zip64 field may appear; the
         // kept field still does.
         r.flags |= 8;
         r.uncompressedSize = k4G + 10;
         r.extraFields.Add(0x5455, {1, 2, 3});
       },
       0, 0, 0, kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileInfo r = Record();
    c.edit(r);
    bool ok = false;
    const Bytes b =
        Written([&](KivUtils::Stream& s) { return WriteLocalHeader(r, s, false); }, &ok);
    ASSERT_TRUE(ok);
    // 30 fixed bytes, the 12 of the name, then the extras. With the kept field of 4 + 3 bytes that
    // makes 49; with both sizes in a Zip64 field of 4 + 16 bytes, 62.
    ASSERT_EQ(b.size(), 30 + 12 + c.extra.size());
    EXPECT_EQ(Get32(b, 0), 0x04034b50u);
    EXPECT_EQ(Get16(b, 4), 20);
    // 0x0802 for the baseline and 0x080A with a data descriptor. The UTF-8 bit is expected even
    // though this name is plain ASCII.
    EXPECT_EQ(Get16(b, 6), r.flags | 0x0800);
    EXPECT_EQ(Get16(b, 8), 8);
    EXPECT_EQ(Get16(b, 10), DosTime(r.modifiedTime));
    EXPECT_EQ(Get16(b, 12), DosDate(r.modifiedTime));
    EXPECT_EQ(Get32(b, 14), c.crc);
    EXPECT_EQ(Get32(b, 18), c.compressed);
    EXPECT_EQ(Get32(b, 22), c.uncompressed);
    EXPECT_EQ(Get16(b, 26), 12);
    EXPECT_EQ(Get16(b, 28), c.extra.size());
    EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 42), "dir/file.txt");
    EXPECT_EQ(Bytes(b.begin() + 42, b.end()), c.extra);

    // headerOnly: the same 30 bytes and nothing else.
    const Bytes head = Written([&](KivUtils::Stream& s) { return WriteLocalHeader(r, s, true); });
    // The name and extra lengths inside these 30 bytes still count the parts left out, so they
    // match the start of the full header exactly.
    EXPECT_EQ(head, Bytes(b.begin(), b.begin() + 30));
  }
}

// The name and extra lengths are 16-bit fields, so 65,535 bytes is the most either can describe. A
// header over that must be refused before its first byte is written, since a partial one would
// corrupt the stream.
TEST(ZipFormatWriters, LocalHeaderRefusals) {
  struct Case {
    const char* what;
    std::function<void(FileInfo&)> edit;
    // 1 << 20 stands for no limit and selects the memory stream; a smaller value selects a
    // FullStream with that much room.
    size_t room;  // of the stream
    bool ok;
    // Bytes expected in the memory buffer. It stays empty when a FullStream is used, because
    // nothing is connected to it then.
    size_t written;
  } cases[] = {
      {"name of 65,535 bytes", [](FileInfo& r) { r.name = std::wstring(65535, L'n'); }, 1 << 20,
       true, 30 + 65535},
      {"name of 65,536 bytes", [](FileInfo& r) { r.name = std::wstring(65536, L'n'); }, 1 << 20,
       false, 0},
      {"name over 65,535 bytes once in UTF-8",
       [](FileInfo& r) { r.name = std::wstring(32768, L'\u00e9'); }, 1 << 20, false, 0},
      {"local extra over 65,535 bytes",
       [](FileInfo& r) {
         // Either field alone would fit. Together, with 4 bytes of id and length each, they take
         // 80,008 bytes, so the limit has to be checked on the sum. In the case above, 32,768
         // characters of two bytes each give 65,536, one too many.
         r.extraFields.Add(0x1234, Bytes(40000, 1));
         r.extraFields.Add(0x1235, Bytes(40000, 2));
       },
       1 << 20, false, 0},
      {"stream full", [](FileInfo&) {}, 20, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileInfo r = Record();
    c.edit(r);
    Bytes out;
    KivUtils::Stream s = KivUtils::MemStream::CreateOnRef(out);
    // Room for 20 bytes is less than the fixed 30, so some write is refused however the writer
    // divides the header.
    if (c.room < (1u << 20)) s = KivUtils::Stream(new FullStream(c.room), false);
    EXPECT_EQ(WriteLocalHeader(r, s, false), c.ok);
    EXPECT_EQ(out.size(), c.written);
  }
}

// The Zip64 field holds just the values that do not fit in 32 bits, without placeholders for the
// others. A reader finds out which ones are there from the header fields that read 0xFFFFFFFF, so
// the order must be uncompressed size, compressed size, offset.
TEST(ZipFormatWriters, CentralExtraBlock) {
  struct Case {
    const char* what;
    uint64_t uncompressed, compressed, offset;
    Bytes zip64;
  } cases[] = {
      {"no Zip64", 10, 5, 0, {}},
      {"exactly 0xFFFFFFFF goes in the field too", k4G, 5, 0, Zip64Extra({k4G})},
      {"compressed only", 10, k4G + 1, 0, Zip64Extra({k4G + 1})},
      {"offset only", 10, 5, k4G * 2, Zip64Extra({k4G * 2})},
      {"all three, in order", k4G + 3, k4G + 2, k4G + 1, Zip64Extra({k4G + 3, k4G + 2, k4G + 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileInfo r = Record();
    r.uncompressedSize = c.uncompressed;
    r.compressedSize = c.compressed;
    r.localHeaderOffset = c.offset;
    // The second field has no data; it must survive as a bare id and a zero length.
    r.extraFields = MakeFields({{0xAAAA, {9}}, {0xBBBB, {}}});
    const Bytes block = BuildCentralExtra(r);
    // The order is part of the expectation: NTFS times first, Zip64 if needed, then the kept
    // fields in the order they were added.
    const Bytes expected = NtfsExtra(r.modifiedTime, r.accessedTime, r.createdTime) + c.zip64 +
                           Extra(0xAAAA, {9}) + Extra(0xBBBB, {});
    EXPECT_EQ(block, expected);
  }
}

TEST(ZipFormatWriters, CentralHeader) {
  struct Case {
    const char* what;
    uint64_t uncompressed, compressed, offset;
  } cases[] = {
      {"small", 5000, 1000, 77},
      {"clamped", k4G + 9, k4G, k4G * 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name has 9 characters but 10 bytes in UTF-8, so a length field that counted characters
    // would show.
    FileInfo r = Record(L"na\u00efve.txt");
    r.uncompressedSize = c.uncompressed;
    r.compressedSize = c.compressed;
    r.localHeaderOffset = c.offset;
    bool ok = false;
    const Bytes b = Written([&](KivUtils::Stream& s) { return WriteCentralHeader(r, s); }, &ok);
    ASSERT_TRUE(ok);
    // The block's own layout is tested above; here it serves to check its length and place. With
    // 36 bytes of NTFS times the small case comes to 46 + 10 + 36 + 3 = 95 bytes; the clamped one
    // has 28 more for three Zip64 values.
    const Bytes extra = BuildCentralExtra(r);
    const std::string name = "na\xC3\xAFve.txt", comment = "c\xC3\xA9";
    ASSERT_EQ(b.size(), 46 + name.size() + extra.size() + comment.size());
    EXPECT_EQ(Get32(b, 0), 0x02014b50u);
    // The version that made the entry is a constant 45, while the version needed, next, comes from
    // the record.
    EXPECT_EQ(Get16(b, 4), 45);
    EXPECT_EQ(Get16(b, 6), 20);
    EXPECT_EQ(Get16(b, 8), 0x0802);
    EXPECT_EQ(Get16(b, 10), 8);
    EXPECT_EQ(Get16(b, 12), DosTime(r.modifiedTime));
    EXPECT_EQ(Get16(b, 14), DosDate(r.modifiedTime));
    EXPECT_EQ(Get32(b, 16), 0xCAFEBABEu);
    EXPECT_EQ(Get32(b, 20), Clamp32(c.compressed));
    EXPECT_EQ(Get32(b, 24), Clamp32(c.uncompressed));
    EXPECT_EQ(Get16(b, 28), name.size());
    EXPECT_EQ(Get16(b, 30), extra.size());
    EXPECT_EQ(Get16(b, 32), comment.size());
    // The number of the disk the entry starts on: these archives have a single part.
    EXPECT_EQ(Get16(b, 34), 0);
    EXPECT_EQ(Get16(b, 36), 1);
    EXPECT_EQ(Get32(b, 38), 0x81A40020u);
    EXPECT_EQ(Get32(b, 42), Clamp32(c.offset));
    EXPECT_EQ(Bytes(b.begin() + 46, b.end()), ToBytes(name) + extra + ToBytes(comment));
  }
  // The comment length is a 16-bit field as well: at 65,536 bytes the header is refused and the
  // stream stays untouched.
  FileInfo r = Record();
  r.comment = std::wstring(65536, L'x');
  Bytes out;
  KivUtils::Stream s = KivUtils::MemStream::CreateOnRef(out);
  EXPECT_FALSE(WriteCentralHeader(r, s));
  EXPECT_TRUE(out.empty());
}

TEST(ZipFormatWriters, EndRecordsAndDescriptor) {
  const Bytes z64 =
      Written([](KivUtils::Stream& s) { return WriteZip64EndRecord(s, 70000, k4G + 1, 123); });
  ASSERT_EQ(z64.size(), 56u);
  EXPECT_EQ(Get32(z64, 0), 0x06064b50u);
  // The record's size leaves out its own signature and this 8-byte field: 56 - 12 = 44.
  EXPECT_EQ(Get64(z64, 4), 44u);
  EXPECT_EQ(Get16(z64, 12), 45);
  EXPECT_EQ(Get16(z64, 14), 45);
  EXPECT_EQ(Get32(z64, 16), 0u);
  EXPECT_EQ(Get32(z64, 20), 0u);
  // The entry count appears twice, for this disk and for the whole archive. They are equal in an
  // archive of one part.
  EXPECT_EQ(Get64(z64, 24), 70000u);
  EXPECT_EQ(Get64(z64, 32), 70000u);
  EXPECT_EQ(Get64(z64, 40), k4G + 1);
  EXPECT_EQ(Get64(z64, 48), 123u);

  const Bytes loc = Written([](KivUtils::Stream& s) { return WriteZip64Locator(s, k4G * 7); });
  // Signature, disk that holds the Zip64 end record, offset of that record, number of disks: 20
  // bytes, with the offset at full width.
  EXPECT_EQ(loc, [] {
    Bytes b;
    Put32(b, 0x07064b50);
    Put32(b, 0);
    Put64(b, k4G * 7);
    Put32(b, 1);
    return b;
  }());

  // A count of 65,534 is the last that is written as itself. 65,535 equals the marker 0xFFFF, so
  // from there on the real count can only be read from the Zip64 record. Size and offset follow
  // the same rule at 0xFFFFFFFF.
  struct Case {
    uint64_t entries, size, offset;
    uint16_t countField;
    uint32_t sizeField, offsetField;
  } cases[] = {
      {3, 200, 1000, 3, 200, 1000},
      {65534, 200, 1000, 65534, 200, 1000},
      {65535, 200, 1000, 0xFFFF, 200, 1000},
      {70000, k4G, k4G + 1, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    const Bytes end = Written([&](KivUtils::Stream& s) {
      return WriteEndRecord(s, c.entries, c.size, c.offset, L"a\u00e9");
    });
    // The comment has two characters but three bytes, and the length field must give the bytes.
    ASSERT_EQ(end.size(), 22u + 3);
    EXPECT_EQ(Get32(end, 0), 0x06054b50u);
    EXPECT_EQ(Get16(end, 4), 0);
    EXPECT_EQ(Get16(end, 6), 0);
    EXPECT_EQ(Get16(end, 8), c.countField);
    EXPECT_EQ(Get16(end, 10), c.countField);
    EXPECT_EQ(Get32(end, 12), c.sizeField);
    EXPECT_EQ(Get32(end, 16), c.offsetField);
    EXPECT_EQ(Get16(end, 20), 3);
    EXPECT_EQ(std::string(end.begin() + 22, end.end()), "a\xC3\xA9");
  }
  // Starts as true so that the check below passes only if the writer really answered false.
  bool ok = true;
  Written([](KivUtils::Stream& s) { return WriteEndRecord(s, 0, 0, 0, std::wstring(65536, L'c')); },
          &ok);
  EXPECT_FALSE(ok);

  FileInfo r = Record();
  r.compressedSize = k4G + 1;
  // Signature and crc take 4 bytes each and the sizes 8 each, 24 in all. The compressed size needs
  // the wide form, and the uncompressed 5000 is then written wide too.
  const Bytes dd = Written([&](KivUtils::Stream& s) { return WriteDataDescriptor(r, s); });
  ASSERT_EQ(dd.size(), 24u);
  EXPECT_EQ(Get32(dd, 0), 0x08074b50u);
  EXPECT_EQ(Get32(dd, 4), 0xCAFEBABEu);
  EXPECT_EQ(Get64(dd, 8), k4G + 1);
  EXPECT_EQ(Get64(dd, 16), 5000u);
}

namespace {

// The two lists run in parallel: contents[i] is the uncompressed data of records[i]. Assemble
// fills in the crc, sizes and offset of each record, so the caller sets only the rest.
struct Assembled {
  std::vector<FileInfo> records;
  std::vector<Bytes> contents;
};

// An archive made the way a save makes one: local headers and data, the
// central directory, the Zip64 records when wanted, the end record.
void Assemble(KivUtils::Stream& s, Assembled& a, bool zip64, const wchar_t* comment) {
  for (size_t i = 0; i < a.records.size(); ++i) {
    FileInfo& r = a.records[i];
    // Method 8 is deflate; for any other method the bytes go in unchanged, so the caller should
    // use only 0 besides it.
    const Bytes stored = r.method == 8 ? RawDeflate(a.contents[i]) : a.contents[i];
    // The crc and uncompressed size describe the data before compression. They and the offset must
    // be set before the local header is written, and the central headers later repeat them.
    r.crc = Crc(a.contents[i]);
    r.compressedSize = stored.size();
    r.uncompressedSize = a.contents[i].size();
    r.localHeaderOffset = s.GetPosition();
    ASSERT_TRUE(WriteLocalHeader(r, s, false));
    ASSERT_TRUE(s.Write(stored.data(), stored.size()));
  }
  const uint64_t dirOffset = s.GetPosition();
  for (const FileInfo& r : a.records) ASSERT_TRUE(WriteCentralHeader(r, s));
  // Taken before any Zip64 record is written: it ends the directory and is also where the Zip64
  // end record starts, which is the offset the locator needs.
  const uint64_t dirEnd = s.GetPosition();
  if (zip64) {
    ASSERT_TRUE(WriteZip64EndRecord(s, a.records.size(), dirEnd - dirOffset, dirOffset));
    ASSERT_TRUE(WriteZip64Locator(s, dirEnd));
  }
  // These archives are small, so this record holds the true values even when the Zip64 records are
  // present.
  ASSERT_TRUE(WriteEndRecord(s, a.records.size(), dirEnd - dirOffset, dirOffset, comment));
}

}  // namespace

// What the writers produce, this reader and a peer read back: names, times,
// kept extra fields, contents.
TEST(ZipFormatRoundTrip, WrittenArchivesReadBack) {
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64);
    TempDir dir;
    Assembled a;
    const wchar_t* names[] = {L"plain.txt", L"sub/\u65e5\u672c.txt", L"folder/", L"stored.bin"};
    for (int i = 0; i < 4; ++i) {
      FileInfo r = Record(names[i]);
      // The first three entries are deflated, the folder included, although it has no data; only
      // stored.bin is stored.
      r.method = i == 3 ? 0 : 8;
      r.flags = 0;
      r.modifiedTime = KivUtils::Time::FromUnixTime(1700000000 + i * 86400).ToFileTime();
      r.extraFields = MakeFields({{0xCAFE, {1, 2, 3, 4}}});
      a.records.push_back(r);
      // The sizes are 5, 20,005, 0 and 60,005 bytes.
      a.contents.push_back(i == 2 ? Bytes{} : TextBytes(20000 * i + 5, i));
    }
    const fs::path path = dir / "w.zip";
    {
      // The stream lives only in this block, so the file is closed before it is opened for
      // reading.
      KivUtils::Stream s = KivUtils::FileStream::Create(KivPlatform::ToWide(path.string()).c_str());
      ASSERT_TRUE(s);
      Assemble(s, a, zip64, L"archive comment");
    }
    ZipFile zip = ZipFile::Open(KivPlatform::ToWide(path.string()).c_str(), ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    // The test looks at the parsed records inside the archive object, where flags, times and kept
    // fields can be compared directly.
    FileSegment& seg = *ZipFileImpl::Of(zip)->segments.at(0);
    EXPECT_EQ(seg.comment.str(), L"archive comment");
    ASSERT_EQ(seg.entries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const FileInfo& got = *seg.entries[i];
      EXPECT_EQ(got.name.str(), names[i]);
      // The records were written with flags 0, so this bit was added by the writers.
      EXPECT_EQ(got.flags, 0x0800);
      EXPECT_EQ(got.modifiedTime, a.records[i].modifiedTime);  // from the NTFS field, exact
      EXPECT_EQ(got.accessedTime, a.records[i].accessedTime);
      // Only the foreign field is listed as kept; the NTFS field, and its times, are not repeated
      // here.
      EXPECT_EQ(FieldsOf(got.extraFields), (KeptFields{{0xCAFE, {1, 2, 3, 4}}}));
      if (i != 2) {
        EXPECT_EQ(EntryBytes(zip, names[i]), a.contents[i]);
      }
    }
#if !defined(_WIN32)  // Python is a Linux program here
    // Python's zipfile agrees, CRCs included.
    std::string out;
    // testzip reads every entry and gives None when no crc is wrong, hence the first word of the
    // expected output.
    ASSERT_EQ(quarn::test::Run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                               "print(z.testzip(), z.comment.decode(), len(z.namelist()))' " +
                                   Quote(path),
                               &out),
              0);
    EXPECT_EQ(out, "None archive comment 4\n");
#endif
  }
}

// An entry whose local header lies beyond 4 GiB (a sparse file) gets a Zip64
// offset in its central header; with the directory beyond 4 GiB too, the
// Zip64 end records are what locate it.
TEST(ZipFormatRoundTrip, OffsetsBeyondFourGiB) {
  TempDir dir;
  const fs::path path = dir / "far.zip";
  FileInfo r1 = Record(L"near.txt"), r2 = Record(L"far.txt");
  r1.method = r2.method = 8;
  const Bytes c1 = TextBytes(1000, 1), c2 = TextBytes(3000, 2);
  KivUtils::Stream s = KivUtils::FileStream::Create(KivPlatform::ToWide(path.string()).c_str());
  ASSERT_TRUE(s);
  std::vector<FileInfo> records{r1, r2};
  const Bytes contents[] = {c1, c2};
  for (size_t i = 0; i < 2; ++i) {
    if (i == 1) {  // a hole up to beyond 4 GiB
      // Seeking past the end and writing there leaves a gap that takes little disk space where the
      // file system supports sparse files. The second local header then starts at 4,294,967,395,
      // which 32 bits cannot hold.
      ASSERT_EQ(s.Seek(int64_t(k4G) + 100, STREAM_SEEK_SET), k4G + 100);
    }
    FileInfo& r = records[i];
    const Bytes stored = RawDeflate(contents[i]);
    r.crc = Crc(contents[i]);
    r.compressedSize = stored.size();
    r.uncompressedSize = contents[i].size();
    r.localHeaderOffset = s.GetPosition();
    ASSERT_TRUE(WriteLocalHeader(r, s, false));
    ASSERT_TRUE(s.Write(stored.data(), stored.size()));
  }
  const uint64_t dirOffset = s.GetPosition();
  for (const FileInfo& r : records) ASSERT_TRUE(WriteCentralHeader(r, s));
  const uint64_t dirEnd = s.GetPosition();
  ASSERT_TRUE(WriteZip64EndRecord(s, 2, dirEnd - dirOffset, dirOffset));
  ASSERT_TRUE(WriteZip64Locator(s, dirEnd));
  // The count and the directory size fit and are written as they are; only the offset becomes
  // 0xFFFFFFFF and sends the reader to the Zip64 record.
  ASSERT_TRUE(WriteEndRecord(s, 2, dirEnd - dirOffset, dirOffset, L""));
  // Closes the file before it is opened again below.
  s.Release();

  ZipFile zip = ZipFile::Open(KivPlatform::ToWide(path.string()).c_str(), ZipFile::ReadOnly);
  ASSERT_TRUE(zip);
  // The entry data ends where the directory starts, a position known here only through the Zip64
  // record.
  EXPECT_EQ(ZipFileImpl::Of(zip)->segments.at(0)->dataEnd, dirOffset);
  EXPECT_EQ(ZipFileImpl::Of(zip)->segments.at(0)->entries.at(1)->localHeaderOffset, k4G + 100);
  EXPECT_EQ(EntryBytes(zip, L"near.txt"), c1);
  EXPECT_EQ(EntryBytes(zip, L"far.txt"), c2);
#if !defined(_WIN32)  // Python is a Linux program here
  std::string out;
  ASSERT_EQ(
      quarn::test::Run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                       "print(len(z.read(\"far.txt\")), z.getinfo(\"far.txt\").header_offset)' " +
                           Quote(path),
                       &out),
      0);
  EXPECT_EQ(out, "3000 " + std::to_string(k4G + 100) + "\n");
#endif
}

// A directory header kept as read (an entry opening left aside) gets its new
// local header offset: in its 32-bit field while that fits, else in a Zip64
// field made or extended, the other fields and extras untouched; reading
// the header back gives the offset and the sizes.
TEST(ZipFormatWriters, KeptCentralHeaderTakesItsNewOffset) {
  struct Case {
    const char* what;
    uint64_t compressed, uncompressed;  // as the record holds them
    uint64_t newOffset;
  } cases[] = {
      {"small offset", 1000, 5000, 123456},
      {"offset beyond 4 GiB", 1000, 5000, 0x1'2345'6789ull},
      {"sizes in Zip64 already, offset moved within 4 GiB", 0x1'0000'0000ull, 0x2'0000'0000ull, 99},
      {"sizes in Zip64 already, offset beyond 4 GiB", 0x1'0000'0000ull, 0x2'0000'0000ull,
       0x3'0000'0000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileInfo r = Record();
    r.compressedSize = c.compressed;
    r.uncompressedSize = c.uncompressed;
    r.extraFields = MakeFields({{0x4444, {1, 2, 3}}});
    Bytes header;
    // Built with the old offset of 77, so a header whose offset was not replaced would fail in
    // every case.
    ASSERT_TRUE(AppendCentralHeader(r, header));
    Bytes out;
    ASSERT_TRUE(AppendKeptCentralHeader(header, r, c.newOffset, out));
    ByteReader reader(out.data(), out.size());
    CentralHeader h;
    ASSERT_TRUE(ReadCentralHeader(reader, h));
    // An offset of exactly 0xFFFFFFFF would count as too large, as it is the marker itself.
    EXPECT_EQ(h.localHeaderOffset, c.newOffset < 0xFFFFFFFF ? uint32_t(c.newOffset) : 0xFFFFFFFFu);
    // Name, extras and comment follow each other, so they must be taken from the reader in this
    // order.
    const uint8_t* name = reader.Bytes(h.nameLength);
    const ByteReader extra = reader.Sub(h.extraLength);
    const uint8_t* comment = reader.Bytes(h.commentLength);
    ASSERT_TRUE(reader.ok());
    // Nothing left over means that the lengths in the header agree with the bytes that follow it,
    // also after the extras have grown.
    EXPECT_EQ(reader.remaining(), 0u);
    FileInfo back;
    // The raw 32-bit values go in first; those that read 0xFFFFFFFF are then replaced from the
    // Zip64 field by ApplyCentralExtra.
    back.compressedSize = h.compressedSize;
    back.uncompressedSize = h.uncompressedSize;
    back.localHeaderOffset = h.localHeaderOffset;
    ApplyCentralExtra(h, extra, name, comment, back);
    EXPECT_EQ(back.localHeaderOffset, c.newOffset);
    EXPECT_EQ(back.compressedSize, c.compressed);
    EXPECT_EQ(back.uncompressedSize, c.uncompressed);
    EXPECT_EQ(back.modifiedTime, r.modifiedTime);  // the NTFS field kept
    EXPECT_EQ(FieldsOf(back.extraFields), (KeptFields{{0x4444, {1, 2, 3}}}));
    // Everything before the offset field is as it was.
    EXPECT_TRUE(std::equal(header.begin(), header.begin() + 30, out.begin()));
    // Bytes 30 and 31, skipped here, are the length of the extras. It grows by 12 when a Zip64
    // field is made for the offset, by 8 when one that holds both sizes is extended, and otherwise
    // stays the same.
    EXPECT_TRUE(std::equal(header.begin() + 32, header.begin() + 42, out.begin() + 32));
  }
}

// The modification time of the extended timestamp field: any unsigned 32-bit
// second, 0 (1970-01-01) included, reads as its FILETIME; a field without
// it, or too short for it, gives 0. The field is kept either way.
TEST(ZipFormatReaders, ExtendedTimestampModificationTime) {
  // 1970-01-01 as a FILETIME, in 100 ns ticks since 1601; one second is 10,000,000 ticks. As it is
  // not 0, second 0 can be told from no time at all.
  constexpr uint64_t kEpoch = 116444736000000000ull;
  struct Case {
    const char* what;
    // The first byte holds flags: bit 0 for a modification time, bit 1 for an access time. The
    // times follow as 4-byte little-endian seconds, so 0x78, 0x56, 0x34, 0x12 reads as 0x12345678.
    // With flags 2 the four bytes are an access time and must not be taken for the other.
    Bytes data;  // of the 0x5455 field
    uint64_t expected;
  } cases[] = {
      {"second 0", {1, 0, 0, 0, 0}, kEpoch},
      {"second 1", {1, 1, 0, 0, 0}, kEpoch + 10000000},
      {"the last second", {1, 0xFF, 0xFF, 0xFF, 0xFF}, kEpoch + 0xFFFFFFFFull * 10000000},
      {"with the access time after it",
       {3, 0x78, 0x56, 0x34, 0x12, 9, 9, 9, 9},
       kEpoch + 0x12345678ull * 10000000},
      {"no modification time", {2, 1, 2, 3, 4}, 0},
      {"too short", {1, 1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes extra = Extra(0x5455, c.data);
    CentralHeader h;
    h.extraLength = uint16_t(extra.size());
    FileInfo r;
    ApplyCentralExtra(h, ByteReader(extra.data(), extra.size()), nullptr, nullptr, r);
    EXPECT_EQ(uint64_t{r.extendedModifiedTime}, c.expected);
    // The whole field is compared, flags and any access time included, and it must be kept even
    // where no time could be read from it.
    EXPECT_EQ(FieldsOf(r.extraFields), (KeptFields{{0x5455, c.data}}));
  }
}
