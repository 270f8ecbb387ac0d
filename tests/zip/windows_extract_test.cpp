// Extraction on Windows: names Windows would read as something else
// (separators, drives, streams, wildcards, devices, names ending in a dot or
// a space) are refused; existing files are replaced through a file written
// beside them; the read-only attribute stands for a Unix mode without write
// bits; link entries are written as files that hold their targets; and a
// folder in the target that leads elsewhere (a Unix symbolic link under
// Wine, which a handle opened on it follows however it is opened) is never
// entered.
#include "wine_links.h"
#include "zip_test_util.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;
using qt::BuildEntry;

using qt::UnixEntry;

// A stored entry made on MS-DOS.
BuildEntry File(const std::string& name, const std::string& data) { return qt::File(name, data, 0); }

// Writes the archive as t.zip at the root of dir, which is why listings taken from dir.path()
// include it. Callers check the returned ZipFile as a bool before they use it.
ZipFile Open(const qt::TempDir& dir, const std::vector<BuildEntry>& entries) {
  qt::WriteFile(dir / "t.zip", qt::BuildZip(entries).bytes);
  return ZipFile::Open(dir.wide("t.zip").c_str(), ZipFile::ReadOnly);
}

std::string Text(const fs::path& p) {
  const qt::Bytes b = qt::ReadFile(p);
  return std::string(b.begin(), b.end());
}

// "name failure" for each failed entry, in order.
struct Failures {
  // Nothing clears this between runs, so each extraction that is checked gets a fresh Failures.
  std::vector<std::string> lines;
  // The lambda holds this, so the Failures object must stay in place until the extraction returns.
  // push_back takes no lock, so runs on several threads rely on the observer being called by one
  // thread at a time.
  KivUtils::basic_safe_function<void(const ZipExtractEvent&)> Observer() {
    return [this](const ZipExtractEvent& ev) {
      if (ev.kind == ZipExtractEvent::Failed)
        lines.push_back(KivPlatform::ToNarrow(std::wstring(ev.name)) + " " + std::to_string(int(ev.failure)));
    };
  }
};

TEST(WindowsExtract, NamesWindowsWouldReadOtherwiseAreRefused) {
  // The bad part is sometimes the whole name, sometimes a folder ("prn/inside.txt",
  // "folder./x.txt") and sometimes has an extension after it ("Nul.tar.gz"), so every component
  // must be checked and device names must match in either case. The bytes C2 B9 are the UTF-8 form
  // of a superscript one, a digit Windows also accepts after COM.
  const std::vector<std::string> refused = {
      "back\\slash.txt", "sub\\..\\..\\up.txt", "stream.txt:hidden", "d:drive.txt", "wild*.txt", "what?.txt",
      "quote\".txt", "less<.txt", "more>.txt", "pipe|.txt", "bell\x07.txt", "tab\t.txt", "CON", "con.txt",
      "Nul.tar.gz", "dir/aux", "prn/inside.txt", "COM1", "lpt9.log", "COM\xC2\xB9", "CONIN$", "conout$.txt",
      "CON .txt", "dot.", "space ", "folder./x.txt", "folder /x.txt", "...",
  };
  // Names that only look like them.
  const std::vector<std::string> accepted = {"console.txt", "com10", "lpt", "nul_", "a.b.c", ".hidden", "dir/con-x"};
  std::vector<BuildEntry> entries;
  // All refused names come before the accepted ones, so the accepted files appear only if the run
  // really carries on past every failure.
  for (const std::string& n : refused) entries.push_back(File(n, "refused"));
  for (const std::string& n : accepted) entries.push_back(File(n, "ok"));
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    // Each thread count gets its own folder; otherwise the second run would find the files of the
    // first and the tree check would prove nothing.
    qt::TempDir dir;
    ZipFile zip = Open(dir, entries);
    ASSERT_TRUE(zip);
    ZipExtractOptions o;
    o.keepGoing = true;
    Failures f;
    // With keepGoing the accepted entries are still written, but one failed entry is enough to
    // make the result false.
    EXPECT_FALSE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, nullptr, f.Observer(), threads));
    std::vector<std::string> want;
    for (const std::string& n : refused) want.push_back(n + " " + std::to_string(int(ZipExtractFailure::UnsafeName)));
    // The vectors are compared in order, so four threads must report failures in archive order
    // just as one thread does.
    EXPECT_EQ(f.lines, want);
    // out/dir/ is there because the accepted dir/con-x needs it. No folder, prn or sub is listed,
    // so a refused entry must not leave its parent folder behind either.
    std::set<std::string> tree = {"t.zip", "out/", "out/dir/"};
    for (const std::string& n : accepted) tree.insert("out/" + n);
    EXPECT_EQ(qt::PathsBelow(dir.path()), tree) << "nothing but the accepted names, and nothing beside the folder";
  }
  // The plain extraction stops at the first one.
  qt::TempDir dir;
  ZipFile zip = Open(dir, {File("ok.txt", "ok"), File("a\\..\\..\\x.txt", "x"), File("after.txt", "a")});
  Failures f;
  EXPECT_FALSE(zip.ExtractToDirectory(dir.wide("out").c_str(), {}, nullptr, f.Observer()));
  // The code is spelled as a number here: the line is the entry's name, a space and the failure as
  // an int.
  EXPECT_EQ(f.lines, (std::vector<std::string>{"a\\..\\..\\x.txt 1"}));
  // ok.txt was written before the failure and stays; after.txt is missing because the default
  // options do not keep going.
  EXPECT_EQ(qt::PathsBelow(dir / "out"), (std::set<std::string>{"ok.txt"}));
}

TEST(WindowsExtract, ExistingFilesByPolicy) {
  // Keep and Refuse both leave the old bytes; they differ in the result and in the event. Keep
  // counts as success, Refuse as a failed entry.
  struct Case {
    ZipExistingFile policy;
    bool result;
    const char* a;     // a.txt afterwards
    const char* kind;  // the event for a.txt
  } cases[] = {
      {ZipExistingFile::Replace, true, "new a", "End"},
      {ZipExistingFile::Keep, true, "old a", "Skipped"},
      {ZipExistingFile::Refuse, false, "old a", "Failed"},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(int(c.policy)) + " on " + std::to_string(threads));
      qt::TempDir dir;
      ZipFile zip = Open(dir, {File("a.txt", "new a"), File("sub/b.txt", "new b"), File("c.txt", "c")});
      ASSERT_TRUE(zip);
      fs::create_directories(dir / "out/sub");
      qt::WriteFile(dir / "out/a.txt", std::string("old a"));
      // The old text is 30 characters and the new one 5, so writing over the old file without
      // cutting it would leave a tail that the comparison below catches.
      qt::WriteFile(dir / "out/sub/b.txt", std::string("old b, longer than the new one"));
      ZipExtractOptions o;
      o.existing = c.policy;
      // Under Refuse both a.txt and sub/b.txt fail, and c.txt, the last entry, is still expected
      // to be written.
      o.keepGoing = true;
      std::vector<std::string> events;
      auto observer = [&](const ZipExtractEvent& ev) {
        // Indexed by the event's kind, so the order here must follow the values of the enum.
        const char* kinds[] = {"Begin", "Data", "End", "Failed", "Skipped"};
        if (KivPlatform::ToNarrow(std::wstring(ev.name)) == "a.txt") events.push_back(kinds[int(ev.kind)]);
      };
      EXPECT_EQ(zip.ExtractToDirectory(dir.wide("out").c_str(), o, nullptr, observer, threads), c.result);
      EXPECT_EQ(Text(dir / "out/a.txt"), c.a);
      EXPECT_EQ(Text(dir / "out/sub/b.txt"),
                c.policy == ZipExistingFile::Replace ? "new b" : "old b, longer than the new one");
      EXPECT_EQ(Text(dir / "out/c.txt"), "c");
      // Other events for a.txt, such as Begin, may be recorded too, so only the presence of the
      // expected one is checked.
      EXPECT_NE(std::find(events.begin(), events.end(), c.kind), events.end());
      // No temporary file is left beside them.
      EXPECT_EQ(qt::PathsBelow(dir / "out"), (std::set<std::string>{"a.txt", "c.txt", "sub/", "sub/b.txt"}));
    }
  }
  // ExtractFile replaces the file at the path it is given.
  qt::TempDir dir;
  ZipFile zip = Open(dir, {File("a.txt", "new a")});
  qt::WriteFile(dir / "there.txt", std::string("old"));
  // The entry is stored as a.txt; asking for A.TXT shows that the lookup ignores case.
  ASSERT_TRUE(zip.ExtractFile(L"A.TXT", dir.wide("there.txt").c_str()));
  EXPECT_EQ(Text(dir / "there.txt"), "new a");
  EXPECT_EQ(qt::PathsBelow(dir.path()), (std::set<std::string>{"t.zip", "there.txt"}));
}

bool ReadOnly(const fs::path& p) {
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so a missing file would otherwise pass for a
  // read-only one.
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << qt::Utf8(p);
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

TEST(WindowsExtract, ModesGiveTheReadOnlyAttribute) {
  qt::TempDir dir;
  // Only write bits count: 0444 & 0222 is 0, so ro.txt becomes read-only, while 0644 and 0200 both
  // keep the owner's write bit. The folder comes before the file in it, so its mode 0555 must not
  // stop folder/in.txt from being created.
  ZipFile zip = Open(dir, {UnixEntry("ro.txt", "r", 0100444), UnixEntry("rw.txt", "w", 0100644),
                           UnixEntry("owner-only.txt", "o", 0100200), UnixEntry("folder/", "", 040555),
                           UnixEntry("folder/in.txt", "i", 0100400)});
  ASSERT_TRUE(zip);
  // The modes folder is used again below, where its ro.txt has to be read-only already.
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore);
    const std::string out = restore ? "modes" : "plain";
    ZipExtractOptions o;
    o.restoreModes = restore;
    ASSERT_TRUE(zip.ExtractToDirectory(dir.wide(out).c_str(), o, nullptr, {}));
    EXPECT_EQ(ReadOnly(dir / out / "ro.txt"), restore);
    EXPECT_FALSE(ReadOnly(dir / out / "rw.txt"));
    EXPECT_FALSE(ReadOnly(dir / out / "owner-only.txt"));
    EXPECT_EQ(ReadOnly(dir / out / "folder/in.txt"), restore);
    EXPECT_FALSE(ReadOnly(dir / out / "folder")) << "folders keep their attributes";
    EXPECT_EQ(Text(dir / out / "ro.txt"), "r");
  }
  // A read-only file made here that is replaced by a damaged entry stays.
  qt::Bytes damaged = {0xFF, 0xFF, 0xFF, 0xFF};
  BuildEntry bad = UnixEntry("ro.txt", "new data that does not inflate", 0100444);
  // Method 8 is deflate. The low three bits of the first 0xFF mark a final block of type 3, which
  // deflate reserves, so inflating fails at the start.
  bad.method = 8;
  bad.stored = damaged;
  qt::TempDir other;
  ZipFile again = Open(other, {bad});
  ZipExtractOptions o;
  o.restoreModes = true;
  // The archive lies in other, but the target is the modes folder from the first pass, so the
  // entry meets the read-only ro.txt there.
  EXPECT_FALSE(again.ExtractToDirectory(dir.wide("modes").c_str(), o, nullptr, {}));
  EXPECT_EQ(Text(dir / "modes/ro.txt"), "r");
  EXPECT_EQ(qt::PathsBelow(dir / "modes"),
            (std::set<std::string>{"folder/", "folder/in.txt", "owner-only.txt", "ro.txt", "rw.txt"}));
  // The test folders go: clear the attributes.
  for (const char* f : {"modes/ro.txt", "modes/folder/in.txt"})
    ::SetFileAttributesW((dir / f).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsExtract, LinkEntriesAreFilesHoldingTheirTargets) {
  qt::TempDir dir;
  // One target points out of the folder and one names an entry that comes later. Neither matters
  // here, since a target is only text to be written.
  ZipFile zip = Open(dir, {UnixEntry("up", "../x", 0120777), UnixEntry("in", "data.txt", 0120777),
                           File("data.txt", "d")});
  ASSERT_TRUE(zip);
  ZipExtractOptions o;
  // Even with links asked for, this platform writes plain files.
  o.restoreLinks = true;
  Failures f;
  ZipFile::NameList extracted;
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, &extracted, f.Observer()));
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(extracted, (ZipFile::NameList{L"up", L"in", L"data.txt"})) << "in directory order: no link waits";
  EXPECT_EQ(Text(dir / "out/up"), "../x");
  EXPECT_EQ(Text(dir / "out/in"), "data.txt");
  EXPECT_EQ(qt::PathsBelow(dir.path()), (std::set<std::string>{"t.zip", "out/", "out/up", "out/in", "out/data.txt"}));
}

using qt::UnderWine;
using qt::UnixLink;
using qt::UnixPath;

TEST(WindowsExtract, FoldersThatLeadElsewhereAreNotEntered) {
  if (!UnderWine()) GTEST_SKIP() << "makes its links as Unix symbolic links under Wine";
  struct Case {
    const char* entry;
    ZipExtractFailure failure;  // None: extracted
  } cases[] = {
      {"out/pwn.txt", ZipExtractFailure::LeavesFolder},      // out -> ../outside
      {"abs/pwn.txt", ZipExtractFailure::LeavesFolder},      // abs -> /.../outside
      {"real/up/pwn.txt", ZipExtractFailure::LeavesFolder},  // real/up -> ../../outside
      {"in/x.txt", ZipExtractFailure::LeavesFolder},         // in -> real: any link on the way is refused
      {"readme.txt", ZipExtractFailure::None},               // readme.txt -> ../outside/victim.txt: replaced
      {"real/fine.txt", ZipExtractFailure::None},
  };
  for (unsigned threads : {1u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.entry) + " on " + std::to_string(threads));
      // The tree is rebuilt for each case because a successful extraction replaces links in it.
      qt::TempDir dir;
      const fs::path t = dir / "t";
      fs::create_directories(t / "real");
      // The folder and the victim file must exist before the links: UnixLink waits until the link
      // can be opened through to its target, so a dangling one would time out after 500 tries of
      // 10 ms.
      fs::create_directories(dir / "outside");
      qt::WriteFile(dir / "outside/victim.txt", std::string("victim"));
      ASSERT_TRUE(UnixLink("../outside", t / "out"));
      // ln needs a Unix path, so the absolute target is converted first; the relative ones are
      // already valid as written.
      ASSERT_TRUE(UnixLink(UnixPath(dir / "outside"), t / "abs"));
      ASSERT_TRUE(UnixLink("../../outside", t / "real/up"));
      ASSERT_TRUE(UnixLink("real", t / "in"));
      ASSERT_TRUE(UnixLink("../outside/victim.txt", t / "readme.txt"));
      // Opened by name, they lead where they point.
      ASSERT_EQ(Text(t / "readme.txt"), "victim");

      ZipFile zip = Open(dir, {File(c.entry, "archive data")});
      ASSERT_TRUE(zip);
      ZipExtractOptions o;
      Failures f;
      EXPECT_EQ(zip.ExtractToDirectory(dir.wide("t").c_str(), o, nullptr, f.Observer(), threads),
                c.failure == ZipExtractFailure::None);
      if (c.failure == ZipExtractFailure::None) {
        EXPECT_TRUE(f.lines.empty());
        EXPECT_EQ(Text(t / c.entry), "archive data");
      } else {
        EXPECT_EQ(f.lines, (std::vector<std::string>{std::string(c.entry) + " " + std::to_string(int(c.failure))}));
      }
      // Nothing outside changed, nothing made there.
      EXPECT_EQ(qt::PathsBelow(dir / "outside"), (std::set<std::string>{"victim.txt"}));
      EXPECT_EQ(Text(dir / "outside/victim.txt"), "victim");
      // The plain extraction refuses the same.
      Failures plain;
      // This runs on the tree the first extraction left. Folder links that were refused are still
      // in place, while readme.txt is by now an ordinary file.
      EXPECT_EQ(zip.ExtractToDirectory(dir.wide("t").c_str(), {}, nullptr, plain.Observer()),
                c.failure == ZipExtractFailure::None);
      EXPECT_EQ(qt::PathsBelow(dir / "outside"), (std::set<std::string>{"victim.txt"}));
      EXPECT_EQ(Text(dir / "outside/victim.txt"), "victim");
    }
  }
  // ExtractFile and ExtractArchive: a link at the file's own name is
  // replaced, a folder link on the way refused.
  qt::TempDir dir;
  const fs::path t = dir / "t";
  fs::create_directories(t);
  fs::create_directories(dir / "outside");
  qt::WriteFile(dir / "outside/victim.txt", std::string("victim"));
  ASSERT_TRUE(UnixLink("../outside/victim.txt", t / "other.txt"));
  ASSERT_TRUE(UnixLink("../outside", t / "out"));
  ZipFile zip = Open(dir, {File("readme.txt", "new"), File("out/pwn.txt", "p")});
  // The destination is itself a link to the victim file. Writing through it would change the
  // victim, which is read again at the end.
  ASSERT_TRUE(zip.ExtractFile(L"README.TXT", dir.wide("t/other.txt").c_str()));
  EXPECT_EQ(Text(t / "other.txt"), "new");
  Failures f;
  ZipExtractOptions o;
  // Lets the run go on after a refusal, so the list of failures covers the whole archive;
  // readme.txt comes first and is written in any case.
  o.keepGoing = true;
  EXPECT_FALSE(ZipFile::ExtractArchive(dir.wide("t.zip").c_str(), dir.wide("t").c_str(), o, nullptr, f.Observer()));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"out/pwn.txt " + std::to_string(int(ZipExtractFailure::LeavesFolder))}));
  EXPECT_EQ(Text(t / "readme.txt"), "new");
  EXPECT_EQ(qt::PathsBelow(dir / "outside"), (std::set<std::string>{"victim.txt"}));
  EXPECT_EQ(Text(dir / "outside/victim.txt"), "victim");
}

}  // namespace
