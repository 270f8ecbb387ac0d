// The archive model behind the handle: what opening puts in the file
// segment, lookups over deleted and busy records, raw entry streams, the
// save's refusals and the entry-name rule.
#include "zip/format.h"
#include "zip/model.h"
#include "zip/read_stream.h"

#include "kept_fields_util.h"
#include "zip_test_util.h"

using namespace quarn::test;

namespace {

FileSegment& Segment(const ZipFile& zip) { return *ZipFileImpl::Of(zip)->segments.at(0); }

BuildEntry Entry(const std::string& name, const std::string& content = {}, uint16_t method = 0) {
  BuildEntry e;
  e.name = name;
  e.data = ToBytes(content);
  e.method = method;
  return e;
}

}  // namespace

TEST(ZipModel, OpeningFillsTheSegment) {
  BuildOptions o;
  o.prefix.assign(10, 0);
  o.comment = std::string("comment \xFF\x01 bytes", 16);
  BuildEntry keptFields = Entry("k.txt", "k");
  keptFields.flags = 0x0806;  // deflate option bits survive
  keptFields.dataDescriptor = true;  // bit 3 does not
  keptFields.centralExtra = Extra(0x4444, {1}) + NtfsExtra(5, 6, 7) + Extra(0x000A, Bytes(8, 0)) +
                            UnicodeExtra(0x7075, 2, 0, "x") + Extra(0x7075, {1, 2}) +
                            Zip64Extra({}) + Extra(0x5555, {});
  const Built a = BuildZip({Entry("a", "1"), keptFields}, o);
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  const FileSegment& s = Segment(zip);
  EXPECT_EQ(s.dataEnd, a.directoryOffset);
  EXPECT_EQ(s.comment.str(), KivPlatform::ToWide(o.comment));
  EXPECT_EQ(KivPlatform::ToNarrow(s.comment.str()), o.comment);  // byte for byte
  EXPECT_TRUE(s.readOnly);
  EXPECT_FALSE(s.modified);
  ASSERT_EQ(s.entries.size(), 2u);
  const FileInfo& k = *s.entries[1];
  EXPECT_EQ(k.flags, 0x0806);
  EXPECT_EQ(k.localHeaderOffset, a.localOffsets[1]);
  EXPECT_EQ(k.modifiedTime, 5u);
  // Kept, in order: the unknown ids, the NTFS field that is too short, the
  // Unicode path field that is too short. Consumed: Zip64, NTFS, the
  // Unicode field of a version that is not used.
  EXPECT_EQ(FieldsOf(k.extraFields),
            (KeptFields{{0x4444, {1}}, {0x000A, Bytes(8, 0)}, {0x7075, {1, 2}}, {0x5555, {}}}));
  EXPECT_EQ(s.Index().size(), 2u);
  EXPECT_EQ(s.Index().at(L"k.txt"), s.entries[1]);
}

TEST(ZipModel, CommentClippedToTheStream) {
  BuildOptions o;
  o.comment = "abc";
  o.commentLengthField = 40000;
  const Built a = BuildZip({}, o);
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Segment(zip).comment.str(), L"abc");
}

// Entries that cannot be read are kept aside with their directory header,
// so that rebuilding the archive can carry them over.
TEST(ZipModel, LeftOutEntriesAreKeptAside) {
  BuildEntry enc = Entry("secret.bin", "xxxxxxxx", 8);
  enc.flags = 0x0801;
  enc.comment = "c";
  BuildEntry bz = Entry("other.bz2", "yyyy");
  bz.method = 12;
  bz.stored = ToBytes("BZh9....");
  const Built a = BuildZip({Entry("a", "1"), enc, Entry("b", "2"), bz});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  const FileSegment& s = Segment(zip);
  ASSERT_EQ(s.leftOut.size(), 2u);
  EXPECT_EQ(s.leftOut[0].record->name.str(), L"secret.bin");
  EXPECT_EQ(s.leftOut[0].record->localHeaderOffset, a.localOffsets[1]);
  EXPECT_EQ(s.leftOut[1].record->method, 12);
  EXPECT_EQ(s.leftOut[1].record->compressedSize, 8u);
  // The headers as they lie in the directory.
  const size_t h1 = a.directoryOffset + 46 + 1;
  EXPECT_EQ(s.leftOut[0].centralHeader, Bytes(a.bytes.begin() + h1, a.bytes.begin() + h1 + 46 + 10 + 1));
  EXPECT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.Index().count(L"secret.bin"), 0u);
}

TEST(ZipModel, FindEntrySkipsDeletedRecords) {
  const Built a = BuildZip({Entry("Same", "old"), Entry("other", "o"), Entry("SAME", "new")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  FileSegment& s = Segment(zip);
  EXPECT_EQ(s.FindEntry(L"same"), s.entries[2]);
  // The newest record deleted: the scan finds the older one.
  s.entries[2]->deleted = true;
  EXPECT_EQ(s.FindEntry(L"sAmE"), s.entries[0]);
  EXPECT_EQ(EntryBytes(zip, L"same"), ToBytes("old"));
  EXPECT_EQ(zip.GetFileNames().size(), 2u);
  s.entries[0]->deleted = true;
  EXPECT_EQ(s.FindEntry(L"same"), nullptr);
  EXPECT_FALSE(zip.DoesFileExist(L"SAME"));
  EXPECT_FALSE(zip.OpenFile(L"Same"));
  TempDir dir;
  EXPECT_FALSE(zip.ExtractFile(L"same", dir.wide("x").c_str()));
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_EQ(Names(zip), std::vector<std::wstring>{L"other"});
}

// An entry with an open write stream is listed and found, but cannot be
// read, and the archive cannot be saved meanwhile.
TEST(ZipModel, EntryBeingWritten) {
  const Built a = BuildZip({Entry("busy", "b"), Entry("idle", "i")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  FileSegment& s = Segment(zip);
  s.entries[0]->beingWritten = true;
  EXPECT_TRUE(zip.DoesFileExist(L"busy"));
  EXPECT_EQ(zip.GetFileNames().size(), 2u);
  EXPECT_FALSE(zip.OpenFile(L"busy"));
  TempDir dir;
  EXPECT_FALSE(zip.ExtractToDirectory(dir.wide().c_str(), {}));
  EXPECT_FALSE(zip.Close());
  EXPECT_TRUE(s.stream);  // nothing released
  s.entries[0]->beingWritten = false;
  EXPECT_TRUE(zip.Close());
}

TEST(ZipModel, CloseReleasesTheStreams) {
  const Built a = BuildZip({Entry("x", "1")});
  Bytes copy = a.bytes;
  KivUtils::Stream held = KivUtils::MemStream::OpenOnRef(copy.data(), copy.size());
  ZipFile zip = ZipFile::Open(held, ZipFile::ReadOnly);
  ASSERT_TRUE(zip);
  FileSegment& s = Segment(zip);
  ZipFile second = zip;
  EXPECT_FALSE(zip.Close());
  EXPECT_TRUE(s.stream);
  second = ZipFile();
  EXPECT_TRUE(zip.Close());
}

// Raw streams deliver the stored bytes of any entry, bounded by the
// compressed size.
TEST(ZipModel, RawEntryStream) {
  const Bytes content = TextBytes(100000, 9);
  const Built a = BuildZip({Entry("s.txt", "stored"), [&] {
                              BuildEntry e = Entry("d.txt", "", 8);
                              e.data = content;
                              return e;
                            }()});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  FileSegment& s = Segment(zip);
  struct Case {
    size_t index;
    Bytes stored;
  } cases[] = {{0, ToBytes("stored")}, {1, RawDeflate(content)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    for (bool randomAccess : {false, true}) {
      KivUtils::Stream r =
          ZipReadStream::OpenEntryStream(s, s.entries[c.index], ZipFileRef(ZipFileImpl::Of(zip), true), true,
                                         randomAccess);
      ASSERT_TRUE(r);
      STATSTG st{};
      ASSERT_EQ(r->Stat(&st, STATFLAG_NONAME), S_OK);
      EXPECT_EQ(st.cbSize.QuadPart, c.stored.size());
      EXPECT_EQ(st.grfMode, STGM_SIMPLE | STGM_READ);  // never wrapped
      EXPECT_EQ(ReadAll(r, nullptr, 1000), c.stored);
      LARGE_INTEGER m;
      m.QuadPart = -4;
      ULARGE_INTEGER p;
      ASSERT_EQ(r->Seek(m, STREAM_SEEK_END, &p), S_OK);
      EXPECT_EQ(p.QuadPart, c.stored.size() - 4);
      EXPECT_EQ(ReadAll(r), Bytes(c.stored.end() - 4, c.stored.end()));
    }
  }
}

TEST(ZipModel, EntryNameMatches) {
  struct Case {
    const wchar_t* name;
    const wchar_t* pattern;
    bool matches;
  } cases[] = {
      {L"docs/", L"docs/", true},       {L"docs/a.txt", L"docs/", true},   {L"DOCS/a.txt", L"docs/", true},
      {L"docs", L"docs/", false},       {L"docs2/a", L"docs/", false},     {L"readme.txt", L"README.TXT", true},
      {L"sub/readme.txt", L"readme.txt", false}, {L"readme.txt.bak", L"readme.txt", false},
      {L"a*", L"a*", true},             {L"ab", L"a*", false},             {L"", L"", true},
      {L"x", L"", false},               {L"a\\b", L"a/b", false},          {L"a/b", L"a\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KivPlatform::ToNarrow(c.name) + " ~ " + KivPlatform::ToNarrow(c.pattern));
    EXPECT_EQ(EntryNameMatches(c.name, c.pattern), c.matches);
  }
}

// 32-bit FNV-1a over UTF-16 code units: characters beyond the BMP hash as
// their surrogate pairs.
TEST(ZipModel, IndexHash) {
  const EntryNameHash h;
  EXPECT_EQ(h(L""), 0x811c9dc5u);
  EXPECT_EQ(h(L"a"), 0xe40c292cu);
  EXPECT_EQ(h(L"\U0001F600"), 0xcb31c4b8u);
  EXPECT_EQ(h(L"a\U0001F600b"), 0x8fca8501u);
}

TEST(ZipModel, SegmentPath) {
  TempDir dir;
  const Built a = BuildZip({Entry("x", "1")});
  WriteFile(dir / "a b%.zip", a.bytes);
  ZipFile onFile = ZipFile::Open(dir.wide("a b%.zip").c_str(), ZipFile::ReadOnly);
  ASSERT_TRUE(onFile);
  EXPECT_EQ(Segment(onFile).GetSegmentPath().str(), dir.wide("a b%.zip"));
  ZipFile inMemory = OpenBytes(a.bytes);
  ASSERT_TRUE(inMemory);
  EXPECT_TRUE(Segment(inMemory).GetSegmentPath().IsEmpty());
  Segment(onFile).stream.Release();
  EXPECT_TRUE(Segment(onFile).GetSegmentPath().IsEmpty());
}
