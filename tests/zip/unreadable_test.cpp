// The members for tools that see past the names: entries the library cannot
// read (GetUnreadableEntries, ForEachRecord), entries opened by position
// (OpenEntry), and the archive comment.
#include "zip_test_util.h"

#include <utility>

using namespace quarn::test;

namespace {

// The defaults make a stored entry with a UTF-8 name (flag bit 11). A caller that passes its own
// flags replaces that bit too, so it has to be given again, as in 0x0801.
BuildEntry Entry(const std::string& name, const std::string& data, uint16_t method = 0, uint16_t flags = 0x0800) {
  BuildEntry e;
  e.name = name;
  e.data = ToBytes(data);
  e.method = method;
  e.flags = flags;
  return e;
}

// An encrypted stored entry first, a bzip2 one last, readable ones around
// and between them: the directory order the walks must keep.
Built Mixed() {
  // Nothing is really encrypted: the bytes go in as they are and the flag bit alone makes the
  // entry unreadable, so its CRC-32 and size are those of the plain text.
  BuildEntry secret = Entry("secret.txt", "ciphertext!", 0, 0x0801);  // bit 0 in both headers
  // Ten bytes recorded under method 12, not a whole bzip2 stream. That is enough, as the tests
  // look at its record and never decode its data.
  BuildEntry packed = Entry("data.bz2", "BZh91AY&SY", 12);
  // The upper and lower halves both hold bits, so a test can tell the raw field from the
  // attributes taken out of its low part, 0x21.
  packed.externalAttributes = 0x81A40021;
  return BuildZip({secret, Entry("one.txt", "first"), Entry("two.txt", "second", 8), packed}, {});
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Takes the stream by value so that the result of OpenEntry can be passed straight in. A null
// stream counts as a failure and gives no bytes, so the caller's comparison still runs;
// ASSERT_TRUE cannot be used in a function that returns a value.
Bytes ReadEntry(KivUtils::Stream s) {
  EXPECT_TRUE(s);
  if (!s) return {};
  HRESULT hr = S_OK;
  Bytes b = ReadAll(s, &hr);
  EXPECT_EQ(hr, S_OK);
  return b;
}

// The walk as a list of name and readable flag, in the order of the callbacks. Names are copied,
// so the list can be compared after the archive has changed. Without a pattern it holds all
// records.
std::vector<std::pair<std::wstring, bool>> Records(const ZipFile& zip, const wchar_t* pattern = nullptr) {
  std::vector<std::pair<std::wstring, bool>> out;
  zip.ForEachRecord(pattern, [&](const ZipEntryView& v, bool readable) { out.emplace_back(std::wstring(v.name), readable); });
  return out;
}

using RecordList = std::vector<std::pair<std::wstring, bool>>;

}  // namespace

TEST(ZipUnreadable, ListedWithTheirRecordsInDirectoryOrderAndNowhereElse) {
  const Built a = Mixed();
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);

  const auto unreadable = zip.GetUnreadableEntries();
  // An assertion, because the lines below index both elements.
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0].info.name.str(), L"secret.txt");
  EXPECT_EQ(unreadable[0].method, 0);
  EXPECT_EQ(unreadable[0].flags & 1, 1);
  // The values come from the directory record, so they are there although the data cannot be read:
  // 11 is the length of "ciphertext!".
  EXPECT_EQ(unreadable[0].crc, Crc(std::string("ciphertext!")));
  EXPECT_EQ(unreadable[0].info.uncompressedSize, 11u);
  EXPECT_NE(unreadable[0].info.modifiedTime, 0u);
  EXPECT_EQ(unreadable[1].info.name.str(), L"data.bz2");
  EXPECT_EQ(unreadable[1].method, 12);
  EXPECT_EQ(unreadable[1].info.compressedSize, 10u);
  EXPECT_EQ(unreadable[1].externalAttributes, 0x81A40021u);
  EXPECT_EQ(unreadable[1].info.attributes, 0x21u);

  EXPECT_EQ(Records(zip), (RecordList{{L"secret.txt", false}, {L"one.txt", true}, {L"two.txt", true}, {L"data.bz2", false}}));
  // The pattern rule is GetFileInfo's: whole name, case-sensitive.
  EXPECT_EQ(Records(zip, L".*\\.txt"), (RecordList{{L"secret.txt", false}, {L"one.txt", true}, {L"two.txt", true}}));
  ASSERT_EQ(zip.GetUnreadableEntries(L".*\\.BZ2").size(), 0u);
  // The pattern has to cover the name to its end: "data\." takes "data." and ".*" the remaining
  // "bz2".
  ASSERT_EQ(zip.GetUnreadableEntries(L"data\\..*").size(), 1u);

  // The members that were there before still neither list nor open them.
  EXPECT_EQ(Names(zip), (std::vector<std::wstring>{L"one.txt", L"two.txt"}));
  EXPECT_EQ(zip.GetEntryDetails().size(), 2u);
  size_t viewed = 0;
  zip.ForEachEntry(nullptr, [&](const ZipEntryView&) { ++viewed; });
  EXPECT_EQ(viewed, 2u);
  EXPECT_FALSE(zip.DoesFileExist(L"secret.txt"));
  EXPECT_FALSE(zip.OpenFile(L"data.bz2"));
  // Positions count readable entries only: 0 is one.txt, not the secret.
  EXPECT_EQ(Text(ReadEntry(zip.OpenEntry(0))), "first");
  EXPECT_EQ(Text(ReadEntry(zip.OpenEntry(1))), "second");
  EXPECT_FALSE(zip.OpenEntry(2));
  // The largest index there is: a bounds check that added 1 to it would wrap to 0 and let it
  // through.
  EXPECT_FALSE(zip.OpenEntry(~size_t{0}));
}

// The same rules on an archive from another writer, whose bzip2 entry holds real compressed data
// and stands between two readable ones.
TEST(ZipUnreadable, ABzip2EntryFromPythonIsListedAndNotOpened) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "needs python3";
  TempDir dir;
  WriteFile(dir / "make.py", std::string(
                "import zipfile\n"
                "with zipfile.ZipFile('p.zip', 'w') as z:\n"
                "    z.writestr('plain.txt', 'plain text')\n"
                "    z.writestr('packed.txt', 'packed ' * 1000, compress_type=zipfile.ZIP_BZIP2)\n"
                "    z.writestr('after.txt', 'after', compress_type=zipfile.ZIP_DEFLATED)\n"));
  ASSERT_EQ(quarn::test::Run("cd " + Quote(dir.path()) + " && python3 make.py"), 0);
  ZipFile zip = ZipFile::Open(dir.wide("p.zip").c_str(), ZipFile::ReadOnly);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Records(zip), (RecordList{{L"plain.txt", true}, {L"packed.txt", false}, {L"after.txt", true}}));
  const auto unreadable = zip.GetUnreadableEntries();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].method, 12);
  // "packed " is 7 characters, written 1000 times.
  EXPECT_EQ(unreadable[0].info.uncompressedSize, 7000u);
  // packed.txt takes no position, so after.txt is 1 although it is the third record.
  EXPECT_EQ(Text(ReadEntry(zip.OpenEntry(1))), "after");
}

// Lookup by name ignores case, so it cannot tell these entries apart; the position can. One of
// each pair is stored and the other deflated, and both kinds of stream are tried.
TEST(ZipOpenEntry, NamesThatDifferOnlyInCaseOrNotAtAllOpenTheirOwnData) {
  const Built a = BuildZip({Entry("A.txt", "upper"), Entry("a.txt", "lower", 8), Entry("dup", "one"),
                            Entry("dup", "two", 8), Entry("folder/", "")});
  for (const bool randomAccess : {false, true}) {
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    const auto details = zip.GetEntryDetails();
    ASSERT_EQ(details.size(), 5u);
    // In directory order. The folder is an entry like the others: it has a position and opens as
    // an empty stream.
    const char* const expected[] = {"upper", "lower", "one", "two", ""};
    for (size_t i = 0; i < details.size(); ++i) {
      KivUtils::Stream s = zip.OpenEntry(i, randomAccess);
      const Bytes b = ReadEntry(s);
      EXPECT_EQ(Text(b), expected[i]) << i;
      // Ties the two members together: index i in GetEntryDetails and position i in OpenEntry have
      // to mean the same record, even for the two called "dup".
      EXPECT_EQ(Crc(b), details[i].crc) << i;
    }
    EXPECT_FALSE(zip.OpenEntry(details.size(), randomAccess));
  }
  // A handle with no archive has no positions, so even 0 gives a null stream.
  EXPECT_FALSE(ZipFile().OpenEntry(0));
}

TEST(ZipOpenEntry, PositionsFollowAChangedArchive) {
  TempDir dir;
  const Built a = BuildZip({Entry("first", "1"), Entry("second", "2"), Entry("third", "3")});
  WriteFile(dir / "c.zip", a.bytes);
  ZipFile zip = ZipFile::Open(dir.wide("c.zip").c_str(), ZipFile::ReadWrite);
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip.DeleteFileW(L"first"));
  const std::string added = "new";
  ASSERT_TRUE(zip.AddFile(L"fourth", added.data(), added.size(), ZipFile::None));
  // second, third, fourth: the deleted record is not counted, the new one
  // (in another file segment) follows.
  EXPECT_EQ(Text(ReadEntry(zip.OpenEntry(0))), "2");
  EXPECT_EQ(Text(ReadEntry(zip.OpenEntry(1))), "3");
  EXPECT_EQ(Text(ReadEntry(zip.OpenEntry(2))), "new");
  EXPECT_FALSE(zip.OpenEntry(3));
  EXPECT_TRUE(zip.Discard());
}

TEST(ZipUnreadable, AReplacedEntryLeavesTheUnreadableList) {
  TempDir dir;
  const Built a = Mixed();
  WriteFile(dir / "m.zip", a.bytes);
  ZipFile zip = ZipFile::Open(dir.wide("m.zip").c_str(), ZipFile::ReadWrite);
  ASSERT_TRUE(zip);
  const std::string text = "now readable";
  // Replaces secret.txt, since names match without regard to case. The new record goes to the end
  // of the directory and keeps the spelling given here.
  ASSERT_TRUE(zip.AddFile(L"SECRET.TXT", text.data(), text.size(), ZipFile::Normal));
  const auto unreadable = zip.GetUnreadableEntries();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].info.name.str(), L"data.bz2");
  EXPECT_EQ(Records(zip), (RecordList{{L"one.txt", true}, {L"two.txt", true}, {L"data.bz2", false}, {L"SECRET.TXT", true}}));
  // one.txt is 0 and two.txt is 1; data.bz2 stands before the new entry but is not counted, which
  // makes SECRET.TXT 2.
  EXPECT_EQ(Text(ReadEntry(zip.OpenEntry(2))), text);
  EXPECT_TRUE(zip.Discard());
}

TEST(ZipUnreadable, WalkTakesTheRecordsBeforeCallingBack) {
  TempDir dir;
  const Built a = Mixed();
  WriteFile(dir / "w.zip", a.bytes);
  ZipFile zip = ZipFile::Open(dir.wide("w.zip").c_str(), ZipFile::ReadWrite);
  ASSERT_TRUE(zip);
  RecordList seen;
  zip.ForEachRecord(nullptr, [&](const ZipEntryView& v, bool readable) {
    seen.emplace_back(std::wstring(v.name), readable);
    // Replacing the unreadable entries and deleting readable ones while the
    // walk goes changes nothing it shows.
    const std::string x = "x";
    // This runs once for each of the four records, and first during secret.txt, before the two
    // records it changes are shown. Results are not checked: two.txt is already gone from the
    // second call on.
    zip.AddFile(L"data.bz2", x.data(), x.size(), ZipFile::None);
    zip.DeleteFileW(L"two.txt");
  });
  EXPECT_EQ(seen, (RecordList{{L"secret.txt", false}, {L"one.txt", true}, {L"two.txt", true}, {L"data.bz2", false}}));
  // A new walk sees the changes: two.txt is gone, and the repeated additions replaced one another,
  // leaving a single readable data.bz2.
  EXPECT_EQ(Records(zip), (RecordList{{L"secret.txt", false}, {L"one.txt", true}, {L"data.bz2", true}}));
  EXPECT_TRUE(zip.Discard());
}

TEST(ZipComment, TheArchiveCommentAsTheEndRecordHoldsIt) {
  BuildOptions o;
  o.comment = "made for the tests";
  const Built with = BuildZip({Entry("a", "a")}, o);
  const Built without = BuildZip({Entry("a", "a")});
  EXPECT_EQ(OpenBytes(with.bytes).GetComment().str(), L"made for the tests");
  EXPECT_TRUE(OpenBytes(without.bytes).GetComment().IsEmpty());
  // A handle that was never opened answers with empty results, and its walk makes no callback.
  EXPECT_TRUE(ZipFile().GetComment().IsEmpty());
  EXPECT_TRUE(ZipFile().GetUnreadableEntries().empty());
  bool called = false;
  ZipFile().ForEachRecord(nullptr, [&](const ZipEntryView&, bool) { called = true; });
  EXPECT_FALSE(called);
}
