// Listing and extracting entries.
#include "zip_test_util.h"

using namespace quarn::test;

namespace {

// Method 0 stores the content and method 8 deflates it, as numbered in the ZIP format; a name
// ending in a slash makes a folder entry. Anything else a test needs, such as an extra field or a
// false size, it sets on the returned entry before BuildZip.
BuildEntry Entry(const std::string& name, const std::string& content = {}, uint16_t method = 0) {
  BuildEntry e;
  e.name = name;
  e.data = ToBytes(content);
  e.method = method;
  return e;
}

// Every regular file and folder below root, relative, sorted.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  // The added slash tells an empty folder from an empty file of the same name, and matches how
  // folder entries are spelled in the archive.
  for (const auto& p : fs::recursive_directory_iterator(root))
    out.push_back(GenericUtf8(fs::relative(p.path(), root)) + (p.is_directory() ? "/" : ""));
  // Directory iteration has no specified order, so without the sort the comparisons would depend
  // on the file system.
  std::sort(out.begin(), out.end());
  return out;
}

std::string FileText(const fs::path& p) {
  const Bytes b = ReadFile(p);
  return std::string(b.begin(), b.end());
}

}  // namespace

// A null and an empty pattern both list everything, while text that is no valid expression, such
// as "(unclosed", lists nothing instead of throwing. Expected names stand in archive order, not
// sorted.
TEST(ZipList, PatternsAreWholeNameCaseSensitiveRegularExpressions) {
  const Built a = BuildZip({Entry("A.txt"), Entry("a.txt"), Entry("dir/"), Entry("dir/a.txt"), Entry("b.md")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  struct Case {
    const wchar_t* pattern;
    std::vector<std::wstring> names;
  } cases[] = {
      {nullptr, {L"A.txt", L"a.txt", L"dir/", L"dir/a.txt", L"b.md"}},
      {L"", {L"A.txt", L"a.txt", L"dir/", L"dir/a.txt", L"b.md"}},
      {L"a.*", {L"a.txt"}},
      {L"a", {}},  // the whole name must match
      {L".*\\.txt", {L"A.txt", L"a.txt", L"dir/a.txt"}},
      {L"dir/.*", {L"dir/", L"dir/a.txt"}},
      {L"(unclosed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern ? KivPlatform::ToNarrow(c.pattern) : "null");
    EXPECT_EQ(Names(zip, c.pattern), c.names);
    // Names and GetFileInfo must select the same entries in the same order for one pattern.
    const auto info = zip.GetFileInfo(c.pattern);
    // Stops the test on a size mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(info.size(), c.names.size());
    for (size_t i = 0; i < info.size(); ++i) EXPECT_EQ(info[i].name.str(), c.names[i]);
  }
}

TEST(ZipList, FileInfoFields) {
  BuildEntry e = Entry("doc.txt", "", 8);
  e.data = TextBytes(4000);
  e.comment = "the comment";
  // Three different values, so that a mix-up of the modified, accessed and created times would
  // show below.
  e.centralExtra = NtfsExtra(1, 2, 3);
  e.externalAttributes = 0x01;
  const Built a = BuildZip({e});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  const auto info = zip.GetFileInfo();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].name.str(), L"doc.txt");
  EXPECT_EQ(info[0].comment.str(), L"the comment");
  EXPECT_EQ(info[0].modifiedTime, 1u);
  EXPECT_EQ(info[0].accessedTime, 2u);
  EXPECT_EQ(info[0].createdTime, 3u);
  // Deflating the same bytes here gives the expected size without fixing a number that depends on
  // the compressor.
  EXPECT_EQ(info[0].compressedSize, RawDeflate(e.data).size());
  EXPECT_EQ(info[0].uncompressedSize, 4000u);
  EXPECT_EQ(info[0].attributes, 1u);
}

// Only case is ignored: the rest of the stored name must match in full, including its folder part
// and the trailing slash of a folder entry. So "folder/" is found, but "folder" and "file.txt" are
// not.
TEST(ZipList, DoesFileExistIgnoresCase) {
  const Built a = BuildZip({Entry("dir/file.txt"), Entry("Folder/")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip.DoesFileExist(L"DIR/File.TXT"));
  EXPECT_TRUE(zip.DoesFileExist(L"folder/"));
  EXPECT_FALSE(zip.DoesFileExist(L"folder"));
  EXPECT_FALSE(zip.DoesFileExist(L"dir\\file.txt"));  // back-slashes are not separators
  EXPECT_FALSE(zip.DoesFileExist(L"file.txt"));
  EXPECT_FALSE(zip.DoesFileExist(nullptr));
}

TEST(ZipList, ForEachFileNameWalksArchiveOrder) {
  const Built a = BuildZip({Entry("b"), Entry("a/"), Entry("a/c")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  std::vector<std::wstring> seen;
  // The name comes as a view, so it is copied into a string that outlives the call.
  zip.ForEachFileName([&](KivStringViewT<wchar_t> n) { seen.emplace_back(n); });
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"b", L"a/", L"a/c"}));
  zip.ForEachFileName({});  // an empty function is not called
}

// The walk goes over a snapshot: a function that drops the archive it walks
// does not pull the names from under it.
TEST(ZipList, ForEachFileNameSurvivesAFunctionThatDropsTheArchive) {
  const Built a = BuildZip({Entry("one", "1"), Entry("two", "2"), Entry("three", "3")});
  const Built other = BuildZip({Entry("x")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  ZipFile* walked = &zip;
  std::vector<std::wstring> seen;
  // The first call already replaces the archive, so "two" and "three" arrive when zip holds only
  // "x". The name is copied before the assignment, and the later calls simply replace the archive
  // again.
  zip.ForEachFileName([&](KivStringViewT<wchar_t> n) {
    seen.emplace_back(n);
    *walked = OpenBytes(other.bytes);  // releases the archive being walked
  });
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"one", L"two", L"three"}));
  EXPECT_EQ(Names(zip), std::vector<std::wstring>{L"x"});
}

TEST(ZipExtract, ExtractFile) {
  const Bytes big = TextBytes(300000, 5);
  BuildEntry deflated = Entry("big.txt", "", 8);
  deflated.data = big;
  const Built a = BuildZip({Entry("small.txt", "small"), deflated, Entry("sub/")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  TempDir dir;
  // The entry is looked up without regard to case, as in DoesFileExist.
  EXPECT_TRUE(zip.ExtractFile(L"SMALL.TXT", dir.wide("s").c_str()));
  EXPECT_EQ(FileText(dir / "s"), "small");
  EXPECT_TRUE(zip.ExtractFile(L"big.txt", dir.wide("b").c_str()));
  EXPECT_EQ(ReadFile(dir / "b"), big);
  // An existing file is replaced, not appended to.
  EXPECT_TRUE(zip.ExtractFile(L"small.txt", dir.wide("b").c_str()));
  // The file held 300000 bytes before; had it been overwritten without being cut, the old text
  // would still follow the five new bytes.
  EXPECT_EQ(FileText(dir / "b"), "small");
  // A folder entry makes the folder.
  EXPECT_TRUE(zip.ExtractFile(L"sub/", dir.wide("made/").c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  // A missing entry touches nothing; a missing folder is not made.
  EXPECT_FALSE(zip.ExtractFile(L"nope", dir.wide("n").c_str()));
  EXPECT_FALSE(fs::exists(dir / "n"));
  EXPECT_FALSE(zip.ExtractFile(L"small.txt", dir.wide("no/such/folder/s").c_str()));
  // Checks the topmost missing folder, so that not even a part of the path may be left behind.
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// A left-out name ending in a slash drops that folder and what lies below it; without a slash it
// drops only the entry of exactly that name. Case is ignored in both. So "readme.txt" drops
// README.TXT but not sub/readme.txt, and "docs" drops nothing, because the folder entry is named
// "docs/".
TEST(ZipExtract, ExtractToDirectoryWithLeaveOut) {
  const Built a = BuildZip({Entry("README.TXT", "top"), Entry("docs/"), Entry("docs/a.txt", "a"),
                            Entry("Docs2/b.txt", "b"), Entry("sub/readme.txt", "sub", 8), Entry("keep.bin", "k")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  struct Case {
    std::vector<std::wstring> leaveOut;
    std::vector<std::string> names;  // extracted, in archive order
  } cases[] = {
      {{}, {"README.TXT", "docs/", "docs/a.txt", "Docs2/b.txt", "sub/readme.txt", "keep.bin"}},
      {{L"DOCS/"}, {"README.TXT", "Docs2/b.txt", "sub/readme.txt", "keep.bin"}},
      {{L"readme.txt"}, {"docs/", "docs/a.txt", "Docs2/b.txt", "sub/readme.txt", "keep.bin"}},
      {{L"docs"}, {"README.TXT", "docs/", "docs/a.txt", "Docs2/b.txt", "sub/readme.txt", "keep.bin"}},
      {{L"sub/", L"keep.bin", L"README.txt", L"docs/", L"docs2/"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    TempDir dir;
    // The stale name shows that the call empties the list before filling it.
    ZipFile::NameList leaveOut, extracted{L"stale"};
    for (const auto& n : c.leaveOut) leaveOut.emplace_back(n);
    ASSERT_TRUE(zip.ExtractToDirectory(dir.wide().c_str(), leaveOut, &extracted));
    std::vector<std::string> got;
    for (const auto& n : extracted) got.push_back(KivPlatform::ToNarrow(n.str()));
    EXPECT_EQ(got, c.names);
    // What is on disk is exactly what was extracted, with its folders.
    std::vector<std::string> expectTree;
    for (const auto& n : c.names) {
      // Adds each parent folder of a name: "docs/a.txt" has its slash at 4 and yields "docs/". For
      // "docs/" itself, i + 1 equals the size, so the loop ends and the name is added once, below.
      for (size_t i = n.find('/'); i != std::string::npos && i + 1 < n.size(); i = n.find('/', i + 1))
        expectTree.push_back(n.substr(0, i + 1));
      expectTree.push_back(n);
    }
    std::sort(expectTree.begin(), expectTree.end());
    // "docs/" comes both from its own entry and as the parent of docs/a.txt. std::unique drops
    // only neighbouring equals, hence the sort first.
    expectTree.erase(std::unique(expectTree.begin(), expectTree.end()), expectTree.end());
    EXPECT_EQ(Tree(dir.path()), expectTree);
  }
  TempDir dir;
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide().c_str(), {}));
  EXPECT_EQ(FileText(dir / "sub/readme.txt"), "sub");
  EXPECT_EQ(FileText(dir / "docs/a.txt"), "a");
}

// Each entry is extracted from its own record: names that differ only in
// case land with their own data.
TEST(ZipExtract, CaseOnlyDuplicatesKeepTheirOwnData) {
  // Finding the data again by a lookup that ignores case would give both files the same content.
  const Built a = BuildZip({Entry("Note.txt", "first", 8), Entry("NOTE.TXT", "second")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  TempDir dir;
  ZipFile::NameList extracted;
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide().c_str(), {}, &extracted));
  EXPECT_EQ(extracted.size(), 2u);
#if defined(_WIN32)
  // Windows names ignore case: the later entry replaces the earlier one,
  // under the name the first one made.
  EXPECT_EQ(FileText(dir / "Note.txt"), "second");
  EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{"Note.txt"});
#else
  // Expects a file system that tells case apart, as otherwise both names would share one file.
  EXPECT_EQ(FileText(dir / "Note.txt"), "first");
  EXPECT_EQ(FileText(dir / "NOTE.TXT"), "second");
#endif
}

// Names that would land outside the target folder are refused: nothing is
// written for them or after them, and what came before stays.
TEST(ZipExtract, HostileNamesAreRefused) {
  // Names with an embedded NUL need their length given, or the string would end at the NUL and
  // become plain "ok" or "nul".
  const std::string cases[] = {
      "../evil.txt", "a/../../evil.txt", "/tmp/evil.txt", "\\evil.txt", "C:evil.txt", "c:/evil.txt",
      "a\\..\\..\\evil.txt", "..", "a/..", std::string("ok\0/../../evil.txt", 18),
      std::string("nul\0name", 8),  // the file system would see "nul"
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    TempDir dir;
    // The target lies one level below the temporary folder, so a name like "../evil.txt" would
    // land where Tree(dir.path()) sees it.
    fs::create_directories(dir / "target");
    const Built a = BuildZip({Entry("before.txt", "b"), Entry(bad, "evil"), Entry("after.txt", "a")});
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    ZipFile::NameList extracted;
    EXPECT_FALSE(zip.ExtractToDirectory(dir.wide("target").c_str(), {}, &extracted));
    ASSERT_EQ(extracted.size(), 1u);
    EXPECT_EQ(extracted[0].str(), L"before.txt");
    EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"target/", "target/before.txt"}));
  }
}

// Harmless names that look a little like hostile ones extract normally.
TEST(ZipExtract, DotsInsideNamesAreFine) {
#if defined(_WIN32)
  // Windows takes no name that ends in a dot (windows_extract_test.cpp).
  const char* names[] = {"..a/b..c", "a/./c", "...d"};
#else
  // Only a path component that is exactly ".." climbs; "..a", "b.." and "..." are ordinary names
  // that merely contain it.
  const char* names[] = {"..a/b..", "a/./c", "..."};
#endif
  const Built a = BuildZip({Entry(names[0], "1"), Entry(names[1], "2"), Entry(names[2], "3")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  TempDir dir;
  EXPECT_TRUE(zip.ExtractToDirectory(dir.wide().c_str(), {}));
  EXPECT_EQ(FileText(dir / names[0]), "1");
  // The "." component stands for the folder itself, so "a/./c" ends up as a/c.
  EXPECT_EQ(FileText(dir / "a/c"), "2");
  EXPECT_EQ(FileText(dir / names[2]), "3");
}

TEST(ZipExtract, StopsAtTheFirstFailure) {
  BuildEntry broken = Entry("broken.txt", "", 8);
  broken.data = TextBytes(1000);
  // The header promises 2000 bytes but the data inflates to 1000. The archive still opens; the
  // mismatch shows only on extraction.
  broken.uncompressedField = 2000;  // the deflate data ends early
  const Built a = BuildZip({Entry("one", "1"), broken, Entry("three", "3")});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  TempDir dir;
  ZipFile::NameList extracted;
  EXPECT_FALSE(zip.ExtractToDirectory(dir.wide().c_str(), {}, &extracted));
  ASSERT_EQ(extracted.size(), 1u);
  // Neither a partial broken.txt nor the entry after it may be on disk.
  EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{"one"});
}

TEST(ZipExtract, EmptyArchive) {
  const Built a = BuildZip({});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  TempDir dir;
  // With no entries the call still succeeds, and it still clears the caller's list.
  ZipFile::NameList extracted{L"stale"};
  EXPECT_TRUE(zip.ExtractToDirectory(dir.wide().c_str(), {}, &extracted));
  EXPECT_TRUE(extracted.empty());
}
