// Entry read streams: stored and deflated reads, seeking, Stat, damaged
// entries, and the random-access wrapper.
#include "zip_test_util.h"

#include <cstring>

using namespace quarn::test;

namespace {

HRESULT SeekTo(KivUtils::Stream& s, int64_t move, DWORD origin, uint64_t* where = nullptr) {
  LARGE_INTEGER m;
  m.QuadPart = move;
  ULARGE_INTEGER p;
  p.QuadPart = 12345;
  const HRESULT hr = s->Seek(m, origin, &p);
  if (where) *where = p.QuadPart;
  return hr;
}

Bytes ReadN(KivUtils::Stream& s, ULONG n, HRESULT* result = nullptr) {
  Bytes b(n);
  ULONG got = 0;
  const HRESULT hr = s->Read(b.data(), n, &got);
  if (result) *result = hr;
  b.resize(got);
  return b;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

uint64_t StatSize(KivUtils::Stream& s, DWORD* mode = nullptr) {
  STATSTG st{};
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  if (mode) *mode = st.grfMode;
  return st.cbSize.QuadPart;
}

class EntryStream : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    BuildEntry e;
    e.name = "e.bin";
    e.data = content;
    e.method = GetParam();
    BuildEntry empty;
    empty.name = "empty";
    empty.method = GetParam();
    archive = BuildZip({e, empty}).bytes;
    zip = OpenBytes(archive);
    ASSERT_TRUE(zip);
  }
  // Larger than the 64 KiB input buffer, so that refills are exercised.
  const Bytes content = TextBytes(200000, 7) + RandomBytes(30000, 8);
  Bytes archive;
  ZipFile zip;
};

}  // namespace

TEST_P(EntryStream, ReadsTheWholeEntryInAnyPieceSize) {
  for (ULONG piece : {1u, 1000u, 65536u, 1u << 20}) {
    SCOPED_TRACE(piece);
    KivUtils::Stream s = zip.OpenFile(L"E.BIN");
    ASSERT_TRUE(s);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(ReadAll(s, &hr, piece), content);
    EXPECT_EQ(hr, S_OK);
    // At the end every further read delivers nothing and succeeds.
    for (int i = 0; i < 2; ++i) {
      HRESULT again = E_FAIL;
      EXPECT_TRUE(ReadN(s, 100, &again).empty());
      EXPECT_EQ(again, S_OK);
    }
  }
}

TEST_P(EntryStream, EmptyEntry) {
  KivUtils::Stream s = zip.OpenFile(L"empty");
  ASSERT_TRUE(s);
  EXPECT_EQ(StatSize(s), 0u);
  HRESULT hr = E_FAIL;
  EXPECT_TRUE(ReadN(s, 10, &hr).empty());
  EXPECT_EQ(hr, S_OK);
}

TEST_P(EntryStream, StatReportsTheEntrySize) {
  KivUtils::Stream s = zip.OpenFile(L"e.bin");
  ASSERT_TRUE(s);
  DWORD mode = 0;
  EXPECT_EQ(StatSize(s, &mode), content.size());
  EXPECT_EQ(mode, STGM_SIMPLE | STGM_READ);
}

TEST_P(EntryStream, SeekThenRead) {
  KivUtils::Stream s = zip.OpenFile(L"e.bin");
  ASSERT_TRUE(s);
  struct Step {
    int64_t move;
    DWORD origin;
    uint64_t position;  // after the seek
    ULONG read;         // bytes asked for then
  } steps[] = {
      {10, STREAM_SEEK_SET, 10, 5},
      {3, STREAM_SEEK_SET, 3, 50},         // backwards: decoding starts again
      {150000, STREAM_SEEK_SET, 150000, 70000},  // forward over input buffer refills
      {-10, STREAM_SEEK_CUR, 219990, 20},
      {-(int64_t{1} << 40), STREAM_SEEK_CUR, 0, 7},  // clamped at 0
      {-100, STREAM_SEEK_END, content.size() - 100, 1000},
      {5, STREAM_SEEK_END, content.size() + 5, 10},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << st.move << " from " << st.origin);
    uint64_t where = 0;
    ASSERT_EQ(SeekTo(s, st.move, st.origin, &where), S_OK);
    EXPECT_EQ(where, st.position);
    HRESULT hr = E_FAIL;
    const Bytes got = ReadN(s, st.read, &hr);
    EXPECT_TRUE(SUCCEEDED(hr));
    const size_t expected =
        st.position >= content.size() ? 0 : std::min<size_t>(st.read, content.size() - st.position);
    ASSERT_EQ(got.size(), expected);
    if (expected) {
      EXPECT_EQ(got, Slice(content, st.position, expected));
    }
  }
}

TEST_P(EntryStream, SeekWithAnUnknownOriginChangesNothing) {
  KivUtils::Stream s = zip.OpenFile(L"e.bin");
  ASSERT_TRUE(s);
  ASSERT_EQ(SeekTo(s, 42, STREAM_SEEK_SET), S_OK);
  EXPECT_EQ(SeekTo(s, 0, 3), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(ReadN(s, 8), Slice(content, 42, 8));
}

// Each stream reads through a position of its own.
TEST_P(EntryStream, InterleavedStreams) {
  KivUtils::Stream a = zip.OpenFile(L"e.bin");
  KivUtils::Stream b = zip.OpenFile(L"e.bin");
  ASSERT_TRUE(a && b);
  Bytes ra, rb;
  for (size_t i = 0; i * 3000 < content.size(); ++i) {
    const Bytes x = ReadN(a, 3000), y = ReadN(b, 3000);
    ra.insert(ra.end(), x.begin(), x.end());
    rb.insert(rb.end(), y.begin(), y.end());
  }
  EXPECT_EQ(ra, content);
  EXPECT_EQ(rb, content);
}

TEST_P(EntryStream, RandomAccess) {
  KivUtils::Stream s = zip.OpenFile(L"e.bin", true);
  ASSERT_TRUE(s);
  DWORD mode = 0;
  EXPECT_EQ(StatSize(s, &mode), content.size());
  // A stored entry is its own stream; a deflated one comes in the host's
  // wrapper, which is plain STGM_READ.
  EXPECT_EQ(mode, GetParam() == 0 ? (STGM_SIMPLE | STGM_READ) : DWORD{STGM_READ});
  for (uint64_t at : {uint64_t{200000}, uint64_t{5}, uint64_t{100000}, uint64_t{0}}) {
    ASSERT_EQ(SeekTo(s, int64_t(at), STREAM_SEEK_SET), S_OK);
    EXPECT_EQ(ReadN(s, 1000), Slice(content, at, 1000));
  }
}

INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, EntryStream, ::testing::Values(uint16_t{0}, uint16_t{8}),
                         [](const auto& info) { return info.param == 0 ? "Stored" : "Deflated"; });

// Entries whose data does not deliver what the record promises fail with a
// read fault, and extracting them leaves no file behind.
TEST(ZipReadStreamFaults, DamagedEntriesAreReadFaults) {
  const Bytes content = TextBytes(100000, 3);
  const Bytes deflated = RawDeflate(content);
  struct Case {
    const char* what;
    std::function<void(BuildEntry&)> edit;
  } cases[] = {
      {"deflate data cut short", [&](BuildEntry& e) {
         e.method = 8;
         e.stored = Slice(deflated, 0, deflated.size() / 2);
       }},
      {"deflate stream ends before the recorded size", [&](BuildEntry& e) {
         e.method = 8;
         e.uncompressedField = uint32_t(content.size() + 1);
       }},
      {"deflate data corrupt", [&](BuildEntry& e) {
         e.method = 8;
         Bytes bad = deflated;
         for (size_t i = 100; i < 200 && i < bad.size(); ++i) bad[i] = 0xFF;
         e.stored = bad;
       }},
      {"stored data beyond the end of the archive", [&](BuildEntry& e) {
         e.compressedField = e.uncompressedField = 0x7FFFFFFF;
       }},
      {"stored size beyond the stored bytes, the directory after them", [&](BuildEntry& e) {
         e.uncompressedField = uint32_t(content.size() + 10);
       }},
      {"deflate data beyond the end of the archive", [&](BuildEntry& e) {
         e.method = 8;
         e.compressedField = 0x7FFFFFFF;
         e.uncompressedField = 0x7FFFFFFF;
       }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildEntry e;
    e.name = "d.txt";
    e.data = content;
    c.edit(e);
    const Built a = BuildZip({e});
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    KivUtils::Stream s = zip.OpenFile(L"d.txt");
    ASSERT_TRUE(s);
    HRESULT hr = S_OK;
    ReadAll(s, &hr, 65536);
    EXPECT_EQ(hr, STG_E_READFAULT);
    EXPECT_FALSE(zip.ExtractFile(L"d.txt", dir.wide("out.txt").c_str()));
    EXPECT_FALSE(fs::exists(dir / "out.txt"));
  }
}

// The CRC-32 is not checked: a wrong one reads without error.
TEST(ZipReadStreamFaults, WrongCrcIsNotAReadFault) {
  for (uint16_t method : {0, 8}) {
    BuildEntry e;
    e.name = "c";
    e.data = TextBytes(5000);
    e.method = method;
    e.crc = 0x12345678;
    const Built a = BuildZip({e});
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    EXPECT_EQ(EntryBytes(zip, L"c"), e.data);
  }
}

// A deflate stream that would produce more than the recorded size is cut at
// that size.
TEST(ZipReadStreamFaults, DeflateOutputIsBoundedByTheRecordedSize) {
  BuildEntry e;
  e.name = "long";
  e.data = TextBytes(10000);
  e.method = 8;
  e.uncompressedField = 4000;
  const Built a = BuildZip({e});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(EntryBytes(zip, L"long"), Slice(e.data, 0, 4000));
}

// The stream keeps the archive alive after the handle is gone.
TEST(ZipReadStreamLifetime, StreamOutlivesTheHandle) {
  const Bytes content = TextBytes(3000);
  BuildEntry e;
  e.name = "x";
  e.data = content;
  e.method = 8;
  const Built a = BuildZip({e});
  KivUtils::Stream s;
  {
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    s = zip.OpenFile(L"x");
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(s), content);
}

// A source that fails partway through an entry's data: a stored entry passes
// the source's own code on, a deflated one reports a read fault; extraction
// fails either way and leaves no file.
TEST(ZipReadStreamFaults, FailingSource) {
  const Bytes content = TextBytes(300000, 4);
  for (uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    BuildEntry e;
    e.name = "f";
    e.data = content;
    e.method = method;
    const Built a = BuildZip({e});
    const uint64_t failAt = a.localOffsets[0] + 30 + 1 + (a.directoryOffset - 31) / 2;
    ZipFile zip = ZipFile::Open(KivUtils::Stream(new FailingStream(a.bytes, failAt, STG_E_ACCESSDENIED), false),
                                ZipFile::ReadOnly);
    // Opening reads only the directory and the end records.
    ASSERT_TRUE(zip);
    KivUtils::Stream s = zip.OpenFile(L"f");
    ASSERT_TRUE(s);
    HRESULT hr = S_OK;
    const Bytes got = ReadAll(s, &hr, 65536);
    EXPECT_EQ(hr, method == 0 ? STG_E_ACCESSDENIED : STG_E_READFAULT);
    EXPECT_LT(got.size(), content.size());
    EXPECT_EQ(got, Slice(content, 0, got.size()));
    TempDir dir;
    EXPECT_FALSE(zip.ExtractFile(L"f", dir.wide("f").c_str()));
    EXPECT_FALSE(fs::exists(dir / "f"));
  }
}
