// The archive handle: sharing, closing, the queries, and the factories over
// paths and streams.
#include "zip_test_util.h"

using namespace quarn::test;

namespace {

// Builds the archive most tests here start from: a single entry a.txt holding the five bytes
// "alpha".
Built OneEntry() {
  BuildEntry e;
  e.name = "a.txt";
  e.data = ToBytes("alpha");
  return BuildZip({e});
}

}  // namespace

// On a handle with no archive, each call has to return its neutral result (false, an empty list,
// ReadOnly) instead of touching the archive.
TEST(ZipHandle, NullHandleFailsEverything) {
  ZipFile zip;
  EXPECT_FALSE(zip);
  EXPECT_FALSE(zip.Close());
  EXPECT_FALSE(zip.IsModified());
  EXPECT_FALSE(zip.IsCreated());
  EXPECT_EQ(zip.GetMode(), ZipFile::ReadOnly);
  EXPECT_FALSE(zip.OpenFile(L"a.txt"));
  EXPECT_FALSE(zip.DoesFileExist(L"a.txt"));
  EXPECT_TRUE(zip.GetFileInfo().empty());
  EXPECT_TRUE(zip.GetFileNames().empty());
  bool called = false;
  zip.ForEachFileName([&](KivStringViewT<wchar_t>) { called = true; });
  EXPECT_FALSE(called);
  TempDir dir;
  // Seeded with one name, so a failing extraction that cleared the list or added to it would
  // change the size from 1.
  ZipFile::NameList extracted{L"untouched"};
  EXPECT_FALSE(zip.ExtractToDirectory(dir.wide().c_str(), {}, &extracted));
  EXPECT_EQ(extracted.size(), 1u);
  EXPECT_FALSE(zip.ExtractFile(L"a.txt", dir.wide("x").c_str()));
  // Nothing is returned to check; the test passes if the call comes back on a null handle.
  zip.OnNewFileSegment({});
}

TEST(ZipHandle, CopiesShareAndCloseWaitsForTheLastOne) {
  const Built a = OneEntry();
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  ZipFile copy = zip;
  // A refused Close must leave both handles working, which the next two checks confirm.
  EXPECT_FALSE(zip.Close());  // two references
  EXPECT_TRUE(zip);
  EXPECT_TRUE(copy.DoesFileExist(L"a.txt"));
  // Assigning an empty handle drops the copy's reference, so zip is the sole owner and Close can
  // succeed.
  copy = ZipFile();
  EXPECT_TRUE(zip.Close());
  EXPECT_FALSE(zip);
  EXPECT_FALSE(zip.Close());
}

TEST(ZipHandle, MovesAndSelfAssignment) {
  const Built a = OneEntry();
  ZipFile zip = OpenBytes(a.bytes);
  ZipFile moved(std::move(zip));
  EXPECT_FALSE(zip);  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(moved);
  // The const reference selects copy assignment, with the same object on both sides. An operator
  // that released its archive before taking the source's would lose it here.
  const ZipFile& self = moved;
  moved = self;
  EXPECT_TRUE(moved.DoesFileExist(L"a.txt"));
  ZipFile other;
  other = std::move(moved);  // swaps: moved now holds other's (null) archive
  EXPECT_FALSE(moved);       // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(other.DoesFileExist(L"a.txt"));
  // Close needs a sole reference, so success also shows that the moves and the self-assignment
  // left no extra one behind.
  EXPECT_TRUE(other.Close());
}

TEST(ZipHandle, OpenStreamKeepsCloseFromSaving) {
  const Built a = OneEntry();
  ZipFile zip = OpenBytes(a.bytes);
  KivUtils::Stream s = zip.OpenFile(L"a.txt");
  ASSERT_TRUE(s);
  // An open entry stream counts against Close just as a second handle does, and the refusal leaves
  // the stream readable. Only after the Release below can Close succeed.
  EXPECT_FALSE(zip.Close());
  EXPECT_EQ(ReadAll(s), ToBytes("alpha"));
  s.Release();
  EXPECT_TRUE(zip.Close());
}

TEST(ZipHandle, Queries) {
  const Built a = OneEntry();
  // The mode is handed back as given, even 7: opening neither rejects nor clamps it.
  for (int32_t mode : {0, 1, 2, 7}) {
    SCOPED_TRACE(mode);
    ZipFile zip = OpenBytes(a.bytes, false, static_cast<ZipFile::OpenMode>(mode));
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip.GetMode(), mode);
    EXPECT_FALSE(zip.IsCreated());
    EXPECT_FALSE(zip.IsModified());
  }
  Bytes empty;
  ZipFile made = ZipFile::Create(KivUtils::MemStream::CreateOnRef(empty));
  ASSERT_TRUE(made);
  EXPECT_EQ(made.GetMode(), ZipFile::Append);
  EXPECT_TRUE(made.IsCreated());
  EXPECT_FALSE(made.IsModified());
  EXPECT_TRUE(made.GetFileNames().empty());
}

TEST(ZipHandle, OpenByPath) {
  TempDir dir;
  const Built a = OneEntry();
  WriteFile(dir / "a.zip", a.bytes);
  WriteFile(dir / "not.zip", std::string("this is not an archive at all"));
  for (auto mode : {ZipFile::ReadOnly, ZipFile::ReadWrite, ZipFile::Append}) {
    SCOPED_TRACE(mode);
    ZipFile zip = ZipFile::Open(dir.wide("a.zip").c_str(), mode);
    ASSERT_TRUE(zip);
    EXPECT_EQ(EntryBytes(zip, L"a.txt"), ToBytes("alpha"));
    EXPECT_TRUE(zip.Close());
    // A file that is not an archive gives null and stays as it was.
    EXPECT_FALSE(ZipFile::Open(dir.wide("not.zip").c_str(), mode));
    // 29 is the length of the text written to not.zip above.
    EXPECT_EQ(ReadFile(dir / "not.zip").size(), 29u);
  }
  EXPECT_EQ(ReadFile(dir / "a.zip"), a.bytes);  // opening and closing writes nothing

  EXPECT_FALSE(ZipFile::Open(dir.wide("missing.zip").c_str(), ZipFile::ReadOnly));
  // Must come before the ReadWrite open below, which accepts the missing path and starts a new
  // archive, reported as Append rather than ReadWrite.
  EXPECT_FALSE(fs::exists(dir / "missing.zip"));
  ZipFile made = ZipFile::Open(dir.wide("missing.zip").c_str(), ZipFile::ReadWrite);
  ASSERT_TRUE(made);
  EXPECT_EQ(made.GetMode(), ZipFile::Append);
  EXPECT_TRUE(made.IsCreated());
  EXPECT_FALSE(ZipFile::Open(dir.wide("no/such/folder/x.zip").c_str(), ZipFile::ReadWrite));
  // The cast gives the null pointer the type of a path, so the path overload is the one called.
  EXPECT_FALSE(ZipFile::Open(static_cast<const wchar_t*>(nullptr), ZipFile::ReadOnly));
}

TEST(ZipHandle, CreateWritesNothingUntilEntriesArrive) {
  TempDir dir;
  ZipFile zip = ZipFile::Create(dir.wide("new.zip").c_str());
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip.Close());
  ASSERT_TRUE(fs::exists(dir / "new.zip"));
  // The file exists after Create and Close but holds no bytes, not even an end record, so opening
  // it as an archive fails next.
  EXPECT_EQ(fs::file_size(dir / "new.zip"), 0u);
  EXPECT_FALSE(ZipFile::Open(dir.wide("new.zip").c_str(), ZipFile::ReadOnly));
  EXPECT_FALSE(ZipFile::Create(dir.wide("no/such/folder/x.zip").c_str()));

  // Create over a stream that already has content must not truncate it: with no entries added, all
  // 18 bytes survive Close.
  Bytes held = ToBytes("data already there");
  ZipFile over = ZipFile::Create(KivUtils::MemStream::CreateOnRef(held));
  ASSERT_TRUE(over);
  EXPECT_TRUE(over.Close());
  EXPECT_EQ(held, ToBytes("data already there"));
  EXPECT_FALSE(ZipFile::Create(KivUtils::Stream()));
}

// Entry streams of an archive opened by path read the file through clones
// of their own, also after the handle is gone.
TEST(ZipHandle, StreamsOverAFile) {
  TempDir dir;
  BuildEntry e;
  e.name = "big";
  e.data = TextBytes(150000);
  e.method = 8;
  const Built a = BuildZip({e});
  WriteFile(dir / "f.zip", a.bytes);
  // Declared outside the block so that they outlive zip, which is destroyed before either stream
  // is read.
  KivUtils::Stream s1, s2;
  {
    ZipFile zip = ZipFile::Open(dir.wide("f.zip").c_str(), ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    s1 = zip.OpenFile(L"big");
    s2 = zip.OpenFile(L"big", true);
  }
  ASSERT_TRUE(s1 && s2);
  // Read in the reverse of the opening order, each to its end. If the two shared one file
  // position, s1 would start where s2 stopped and its bytes would differ.
  EXPECT_EQ(ReadAll(s2), e.data);
  EXPECT_EQ(ReadAll(s1), e.data);
}
