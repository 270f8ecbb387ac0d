// ExtractToDirectory with ZipExtractOptions: selection, existing files,
// going on past bad entries, modes, exact times, folder times and links,
// over archives crafted by the byte builder and made by Info-ZIP zip.
#include "zip_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;
using qt::Bytes;
using qt::BuildEntry;
using qt::ToBytes;

using qt::File;
using qt::kEpoch;
using qt::Link;
using qt::UnixEntry;

[[maybe_unused]] uint32_t UnixAttributes(uint32_t mode) { return mode << 16; }

// Every event as one line: "Begin a.txt", "Failed b.txt 5", "Skipped c".
struct Log {
  std::vector<std::string> lines;
  std::vector<ZipExtractEvent> failed;  // views cleared
  std::vector<std::string> Kinds(const char* kind) const {
    std::vector<std::string> out;
    const std::string prefix = std::string(kind) + " ";
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
};

KivUtils::basic_safe_function<void(const ZipExtractEvent&)> Recorder(Log& log) {
  return [&log](const ZipExtractEvent& ev) {
    const std::string name = KivPlatform::ToNarrow(std::wstring(ev.name));
    switch (ev.kind) {
      case ZipExtractEvent::Begin: log.lines.push_back("Begin " + name); break;
      case ZipExtractEvent::Data: break;
      case ZipExtractEvent::End: log.lines.push_back("End " + name); break;
      case ZipExtractEvent::Skipped: log.lines.push_back("Skipped " + name); break;
      case ZipExtractEvent::Failed: {
        log.lines.push_back("Failed " + name + " " + std::to_string(int(ev.failure)));
        ZipExtractEvent copy = ev;
        copy.name = {};
        copy.path = {};
        log.failed.push_back(copy);
        break;
      }
    }
  };
}

std::string Text(const fs::path& p) {
  const Bytes b = qt::ReadFile(p);
  return std::string(b.begin(), b.end());
}

std::set<std::string> Tree(const fs::path& root) { return quarn::test::PathsBelow(root); }

std::vector<std::string> Narrow(const ZipFile::NameList& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(KivPlatform::ToNarrow(n.str()));
  return out;
}

#if defined(_WIN32)
uint64_t TicksOf(const FILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; }

// The modification and access times of p, as FILETIME ticks.
uint64_t ModifiedTime(const fs::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  EXPECT_TRUE(::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) << qt::Utf8(p);
  return TicksOf(d.ftLastWriteTime);
}
uint64_t AccessedTime(const fs::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  EXPECT_TRUE(::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) << qt::Utf8(p);
  return TicksOf(d.ftLastAccessTime);
}
#else
struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

uint64_t FileTimeOf(const timespec& ts) {
  return kEpoch + uint64_t(ts.tv_sec) * 10000000 + uint64_t(ts.tv_nsec) / 100;
}

uint64_t ModifiedTime(const fs::path& p) { return FileTimeOf(Lstat(p).st_mtim); }
uint64_t AccessedTime(const fs::path& p) { return FileTimeOf(Lstat(p).st_atim); }
#endif

// Whole seconds since 1970 of a FILETIME.
time_t UnixSeconds(uint64_t fileTime) { return time_t((fileTime - kEpoch) / 10000000); }

// The archive written to a file, opened read-only.
ZipFile Open(const qt::TempDir& dir, const qt::Built& built, const char* name = "t.zip") {
  qt::WriteFile(dir / name, built.bytes);
  return ZipFile::Open(dir.wide(name).c_str(), ZipFile::ReadOnly);
}

TEST(ExtractOptions, SelectionAndLeaveOutFollowTheFolderRule) {
  qt::TempDir dir;
  ZipFile zip = Open(dir, qt::BuildZip({File("README.txt", "r"), File("docs/", ""), File("docs/a.txt", "a"),
                                        File("docs/skip.txt", "s"), File("docsish.txt", "d"), File("other/b.txt", "b")}));
  ASSERT_TRUE(zip);
  ZipExtractOptions o;
  o.names = {L"docs/", L"readme.TXT"};
  o.leaveOut = {L"DOCS/SKIP.TXT"};
  ZipFile::NameList extracted;
  Log log;
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, &extracted, Recorder(log)));
  EXPECT_EQ(Narrow(extracted), (std::vector<std::string>{"README.txt", "docs/", "docs/a.txt"}));
  EXPECT_EQ(Tree(dir / "out"), (std::set<std::string>{"README.txt", "docs/", "docs/a.txt"}));
}

#if !defined(_WIN32)  // links already in the folder (windows_extract_test.cpp has the policies over plain files)
// A file of the entry's name exists already, and a link stands where another
// entry goes, pointing at a file outside the target folder.
TEST(ExtractOptions, ExistingFilePolicies) {
  struct Case {
    ZipExistingFile policy;
    bool keepGoing;
    bool result;
    const char* a;           // a.txt afterwards
    bool linkStays;          // link.txt still a link
    const char* kind;        // the event for a.txt
    bool newFileExtracted;   // c.txt (after both) made
  } cases[] = {
      {ZipExistingFile::Replace, false, true, "new a", false, "End", true},
      {ZipExistingFile::Keep, false, true, "old a", true, "Skipped", true},
      {ZipExistingFile::Refuse, true, false, "old a", true, "Failed", true},
      {ZipExistingFile::Refuse, false, false, "old a", true, "Failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.policy));
    SCOPED_TRACE(c.keepGoing);
    qt::TempDir dir;
    ZipFile zip = Open(dir, qt::BuildZip({File("a.txt", "new a"), File("link.txt", "new link"),
                                          File("dangling.txt", "new dangling"), File("c.txt", "c")}));
    ASSERT_TRUE(zip);
    fs::create_directories(dir / "out");
    qt::WriteFile(dir / "out/a.txt", std::string("old a"));
    qt::WriteFile(dir / "victim", std::string("victim"));
    fs::create_symlink(dir / "victim", dir / "out/link.txt");
    fs::create_symlink(dir / "missing", dir / "out/dangling.txt");
    ZipExtractOptions o;
    o.existing = c.policy;
    o.keepGoing = c.keepGoing;
    Log log;
    EXPECT_EQ(zip.ExtractToDirectory(dir.wide("out").c_str(), o, nullptr, Recorder(log)), c.result);
    EXPECT_EQ(Text(dir / "out/a.txt"), c.a);
    EXPECT_EQ(Text(dir / "victim"), "victim") << "never written through the link";
    EXPECT_EQ(fs::is_symlink(dir / "out/link.txt"), c.linkStays);
    EXPECT_FALSE(fs::exists(dir / "missing")) << "never made through the dangling link";
    if (!c.linkStays) {
      EXPECT_EQ(Text(dir / "out/link.txt"), "new link");
      EXPECT_EQ(Text(dir / "out/dangling.txt"), "new dangling");
    }
    EXPECT_EQ(fs::exists(dir / "out/c.txt"), c.newFileExtracted);
    ASSERT_FALSE(log.lines.empty());
    std::string first = c.kind;
    first += " a.txt";
    if (c.policy == ZipExistingFile::Refuse) first += " 5";  // ZipExtractFailure::Exists
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), first), log.lines.end()) << first;
    // Nothing else is left in the folder: no temporary files.
    std::set<std::string> want = {"a.txt", "link.txt", "dangling.txt"};
    if (c.linkStays)
      want = {"a.txt", "link.txt -> " + (dir / "victim").string(), "dangling.txt -> " + (dir / "missing").string()};
    if (c.newFileExtracted) want.insert("c.txt");
    EXPECT_EQ(Tree(dir / "out"), want);
  }
}
#endif

// Damaged deflate data: the first bytes of a block of the reserved type 3.
Bytes DamagedDeflate() { return Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x02, 0x03}; }

TEST(ExtractOptions, ReplacingWithADamagedEntryKeepsTheOldFile) {
  qt::TempDir dir;
  BuildEntry bad = File("a.txt", std::string(5000, 'n'));
  bad.stored = DamagedDeflate();
  ZipFile zip = Open(dir, qt::BuildZip({bad}));
  ASSERT_TRUE(zip);
  fs::create_directories(dir / "out");
  qt::WriteFile(dir / "out/a.txt", std::string("old a"));
  ZipExtractOptions o;
  o.existing = ZipExistingFile::Replace;
  Log log;
  EXPECT_FALSE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, nullptr, Recorder(log)));
  EXPECT_EQ(Text(dir / "out/a.txt"), "old a");
  EXPECT_EQ(Tree(dir / "out"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(log.Kinds("Failed"), (std::vector<std::string>{"a.txt 3"}));
}

// A stop asked for while an entry is written (here from the observer, as a
// signal handler would from outside) takes that file away again, leaves the
// file it was to replace as it was, begins nothing more (no further entry,
// no folder time) and fails the call; what came before stays. A stop set
// before the call begins nothing at all.
TEST(ExtractOptions, AStopRemovesTheFileBeingWrittenAndEndsTheWalk) {
  qt::TempDir dir;
  const std::string big(3 << 20, 'z');  // many pieces of data
  ZipFile zip = Open(dir, qt::BuildZip({File("first.txt", "1"), File("big.txt", big), File("last.txt", "3")}));
  ASSERT_TRUE(zip);
  fs::create_directories(dir / "out");
  qt::WriteFile(dir / "out/big.txt", std::string("old big"));
  std::atomic<bool> stop{false};
  ZipExtractOptions o;
  o.existing = ZipExistingFile::Replace;
  o.keepGoing = true;  // a stop ends the walk all the same
  o.stop = &stop;
  Log log;
  auto recorder = Recorder(log);
  size_t pieces = 0;
  ZipFile::NameList extracted;
  EXPECT_FALSE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, &extracted, [&](const ZipExtractEvent& ev) {
    if (ev.kind == ZipExtractEvent::Data && std::wstring(ev.name) == L"big.txt" && ++pieces == 2) stop = true;
    recorder(ev);
  }));
  EXPECT_EQ(Text(dir / "out/big.txt"), "old big");
  EXPECT_EQ(Tree(dir / "out"), (std::set<std::string>{"big.txt", "first.txt"}));
  EXPECT_EQ(Narrow(extracted), (std::vector<std::string>{"first.txt"}));
  EXPECT_EQ(log.Kinds("Begin"), (std::vector<std::string>{"first.txt", "big.txt"}));
  EXPECT_EQ(log.Kinds("Failed"), (std::vector<std::string>{"big.txt 8"}));

  // Set before the call, without an observer: nothing is begun.
  EXPECT_FALSE(zip.ExtractToDirectory(dir.wide("none").c_str(), o, &extracted, {}));
  EXPECT_FALSE(fs::exists(dir / "none/first.txt"));
  EXPECT_TRUE(extracted.empty());
}

TEST(ExtractOptions, KeepGoingPastDamagedAndUnreadableEntries) {
  // Unreadable: the encrypted flag or another method in both headers.
  BuildEntry damaged = File("damaged.txt", std::string(5000, 'd'));
  damaged.stored = DamagedDeflate();
  BuildEntry encrypted = File("secret.txt", "xxxxxxxxxxxx", 0);
  encrypted.flags |= 1;
  BuildEntry bzip2 = File("packed.bz2", "BZh9....", 0);
  bzip2.method = 12;
  const qt::Built built = qt::BuildZip(
      {File("one.txt", "one"), damaged, encrypted, File("two.txt", "two"), bzip2, File("three.txt", "three")});
  for (const bool keepGoing : {true, false}) {
    SCOPED_TRACE(keepGoing);
    qt::TempDir dir;
    ZipFile zip = Open(dir, built);
    ASSERT_TRUE(zip);
    ZipExtractOptions o;
    o.keepGoing = keepGoing;
    Log log;
    ZipFile::NameList extracted;
    EXPECT_FALSE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, &extracted, Recorder(log)));
    if (keepGoing) {
      EXPECT_EQ(Narrow(extracted), (std::vector<std::string>{"one.txt", "two.txt", "three.txt"}));
      // In directory order, the unreadable ones among the others.
      EXPECT_EQ(log.Kinds("Failed"), (std::vector<std::string>{"damaged.txt 3", "secret.txt 6", "packed.bz2 6"}));
      ASSERT_EQ(log.failed.size(), 3u);
      EXPECT_EQ(log.failed[1].flags & 1, 1);
      EXPECT_EQ(log.failed[1].method, 0);
      EXPECT_EQ(log.failed[2].method, 12);
      EXPECT_EQ(log.lines.back(), "End three.txt");
      EXPECT_EQ(Tree(dir / "out"), (std::set<std::string>{"one.txt", "two.txt", "three.txt"}));
      EXPECT_EQ(Text(dir / "out/three.txt"), "three");
    } else {
      EXPECT_EQ(Narrow(extracted), (std::vector<std::string>{"one.txt"}));
      EXPECT_EQ(log.Kinds("Failed"), (std::vector<std::string>{"damaged.txt 3"}));
      EXPECT_EQ(Tree(dir / "out"), (std::set<std::string>{"one.txt"})) << "no partial file";
    }
  }
  // The old walk still knows nothing of left-out entries.
  qt::TempDir dir;
  ZipFile zip = Open(dir, qt::BuildZip({File("one.txt", "one"), encrypted, File("two.txt", "two")}));
  EXPECT_TRUE(zip.ExtractToDirectory(dir.wide("old").c_str(), {}));
  EXPECT_EQ(Tree(dir / "old"), (std::set<std::string>{"one.txt", "two.txt"}));
}

#if !defined(_WIN32)  // Unix permission bits (windows_extract_test.cpp: the read-only attribute)
TEST(ExtractOptions, ModesOfUnixEntriesWithoutSpecialBits) {
  qt::TempDir dir;
  BuildEntry dosEntry = File("dos.txt", "d", 0);
  dosEntry.externalAttributes = UnixAttributes(0100700) | 0x20;  // high bits mean nothing from MS-DOS
  ZipFile zip = Open(dir, qt::BuildZip({UnixEntry("run.sh", "#!/bin/sh\n", 0100755),
                                        UnixEntry("suid", "x", 0104755), UnixEntry("sticky", "x", 0101777),
                                        UnixEntry("private", "p", 0100600), UnixEntry("ro/", "", 040555),
                                        UnixEntry("ro/inside.txt", "i", 0100644), dosEntry}));
  ASSERT_TRUE(zip);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore);
    const fs::path out = dir / (restore ? "modes" : "plain");
    ZipExtractOptions o;
    o.restoreModes = restore;
    ASSERT_TRUE(zip.ExtractToDirectory(KivPlatform::ToWide(out.string()).c_str(), o, nullptr, {}));
    const mode_t plain = 0666 & ~mask;
    auto mode = [&](const char* name) { return Lstat(out / name).st_mode & 07777; };
    EXPECT_EQ(mode("run.sh"), restore ? 0755u : plain);
    EXPECT_EQ(mode("suid"), restore ? 0755u : plain) << "set-user-ID dropped";
    EXPECT_EQ(mode("sticky"), restore ? 0777u : plain) << "sticky dropped";
    EXPECT_EQ(mode("private"), restore ? 0600u : plain);
    EXPECT_EQ(mode("dos.txt"), plain);
    // The folder's mode comes last: the file inside was written first.
    EXPECT_EQ(Text(out / "ro/inside.txt"), "i");
    if (restore) {
      EXPECT_EQ(mode("ro"), 0555u);
    }
    ::chmod((out / "ro").c_str(), 0755);
  }
}
#endif

TEST(ExtractOptions, ExactTimesFromNtfsThenExtendedThenDos) {
  qt::TempDir dir;
  const uint64_t ntfsModified = 132500000001234567ull, ntfsAccessed = 132600000007654321ull;
  const uint32_t unixSeconds = 1600000000;  // 2020-09-13 12:26:40 UTC
  BuildEntry ntfs = File("ntfs.txt", "n");
  ntfs.centralExtra = qt::NtfsExtra(ntfsModified, ntfsAccessed, ntfsModified);
  BuildEntry ut = File("ut.txt", "u");
  Bytes utData{1};
  qt::Put32(utData, unixSeconds);
  ut.centralExtra = qt::Extra(0x5455, utData);
  BuildEntry dos = File("dos.txt", "d");
  BuildEntry folder = File("folder/", "");
  folder.centralExtra = qt::NtfsExtra(ntfsModified, ntfsAccessed, ntfsModified);
  BuildEntry deep = File("folder/deep/", "");
  deep.centralExtra = ut.centralExtra;
  ZipFile zip = Open(dir, qt::BuildZip({ntfs, ut, dos, folder, deep, File("folder/deep/f.txt", "f"),
                                        File("folder/g.txt", "g")}));
  ASSERT_TRUE(zip);

  // What the records tell.
  std::map<std::string, ZipEntryDetails> details;
  for (const ZipEntryDetails& d : zip.GetEntryDetails()) details[KivPlatform::ToNarrow(d.info.name.str())] = d;
  EXPECT_TRUE(details["ntfs.txt"].exactTimes);
  EXPECT_FALSE(details["ut.txt"].exactTimes);
  EXPECT_EQ(details["ut.txt"].extendedModifiedTime, kEpoch + uint64_t(unixSeconds) * 10000000);
  EXPECT_EQ(details["dos.txt"].extendedModifiedTime, 0u);
  EXPECT_EQ(details["ut.txt"].madeByHost, 0);
  size_t viewed = 0;
  zip.ForEachEntry(L"ut\\.txt", [&](const ZipEntryView& v) {
    EXPECT_EQ(v.extendedModifiedTime, kEpoch + uint64_t(unixSeconds) * 10000000);
    EXPECT_FALSE(v.exactTimes);
    ++viewed;
  });
  EXPECT_EQ(viewed, 1u);

  ZipExtractOptions o;
  o.restoreTimes = o.restoreFolderTimes = true;
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, nullptr, {}));
  EXPECT_EQ(ModifiedTime(dir / "out/ntfs.txt"), ntfsModified);
  EXPECT_EQ(AccessedTime(dir / "out/ntfs.txt"), ntfsAccessed);
  EXPECT_EQ(UnixSeconds(ModifiedTime(dir / "out/ut.txt")), time_t(unixSeconds));
  EXPECT_EQ(ModifiedTime(dir / "out/dos.txt"), details["dos.txt"].info.modifiedTime);
  // Folders get theirs after the files inside were written.
  EXPECT_EQ(ModifiedTime(dir / "out/folder"), ntfsModified);
  EXPECT_EQ(UnixSeconds(ModifiedTime(dir / "out/folder/deep")), time_t(unixSeconds));

  // Without the options, nothing old.
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide("now").c_str(), ZipExtractOptions(), nullptr, {}));
  EXPECT_GT(UnixSeconds(ModifiedTime(dir / "now/ntfs.txt")), time_t(1700000000));
}

#if !defined(_WIN32)  // Info-ZIP zip, touch and TZ
// The extended timestamp is Unix time: the same whatever the time zone,
// where the DOS time of the same entry moves with it.
TEST(ExtractOptions, ExtendedTimestampOfInfoZipIgnoresTheTimeZone) {
  if (!qt::HaveProgram("zip")) GTEST_SKIP() << "needs Info-ZIP zip";
  qt::TempDir dir;
  qt::WriteFile(dir / "f.txt", std::string("f"));
  ASSERT_EQ(::chmod((dir / "f.txt").c_str(), 0750), 0);
  ASSERT_EQ(qt::Run("touch -d '2021-06-15 10:20:31 UTC' " + qt::Quote(dir / "f.txt")), 0);
  ASSERT_EQ(qt::Run("cd " + qt::Quote(dir.path()) + " && TZ=UTC zip -q t.zip f.txt"), 0);
  const time_t original = Lstat(dir / "f.txt").st_mtim.tv_sec;

  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  ZipFile zip = ZipFile::Open(dir.wide("t.zip").c_str(), ZipFile::ReadOnly);
  ASSERT_TRUE(zip);
  const std::vector<ZipEntryDetails> d = zip.GetEntryDetails();
  ZipExtractOptions o;
  o.restoreTimes = o.restoreModes = true;
  const bool ok = zip.ExtractToDirectory(dir.wide("out").c_str(), o, nullptr, {});
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(ok);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].madeByHost, 3);
  EXPECT_EQ(d[0].extendedModifiedTime, kEpoch + uint64_t(original) * 10000000);
  EXPECT_NE(d[0].info.modifiedTime, d[0].extendedModifiedTime) << "the DOS time read in Tokyo is nine hours off";
  const struct stat st = Lstat(dir / "out/f.txt");
  EXPECT_EQ(st.st_mtim.tv_sec, original);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}
#endif

// The central copy of the extended timestamp: flags for the times of the
// local copy, then the modification time alone. The field is read, and a
// rebuilt archive carries it over byte for byte.
TEST(ExtractOptions, ExtendedTimestampReadAndCarriedOver) {
  qt::TempDir dir;
  struct Case {
    const char* name;
    uint8_t flags;
    uint64_t expected;
  } cases[] = {
      {"m.txt", 1, kEpoch + 1234567890ull * 10000000},
      {"ma.txt", 3, kEpoch + 1234567890ull * 10000000},  // access time only in the local copy
      {"a.txt", 2, 0},                                   // no modification time
      {"late.txt", 1, kEpoch + 0xF0000000ull * 10000000},  // past 2038: unsigned
  };
  std::vector<BuildEntry> entries;
  std::vector<Bytes> fields;
  for (const Case& c : cases) {
    Bytes d{c.flags};
    qt::Put32(d, c.expected ? uint32_t((c.expected - kEpoch) / 10000000) : 1234567890u);
    fields.push_back(qt::Extra(0x5455, d));
    BuildEntry e = File(c.name, "x");
    e.centralExtra = fields.back();
    entries.push_back(e);
  }
  qt::WriteFile(dir / "t.zip", qt::BuildZip(entries).bytes);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    ZipFile zip = ZipFile::Open(dir.wide("t.zip").c_str(), ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    const std::vector<ZipEntryDetails> d = zip.GetEntryDetails(L".*\\.txt");
    ASSERT_EQ(d.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(d[i].extendedModifiedTime, cases[i].expected) << cases[i].name;
  };
  check("as built");
  {
    ZipFile zip = ZipFile::Open(dir.wide("t.zip").c_str(), ZipFile::ReadWrite);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip.AddFile(L"new.bin", "n", 1, ZipFile::Normal));
    ASSERT_TRUE(zip.Close());
  }
  check("rebuilt");
  const Bytes saved = qt::ReadFile(dir / "t.zip");
  for (const Bytes& f : fields)
    EXPECT_NE(std::search(saved.begin(), saved.end(), f.begin(), f.end()), saved.end()) << "the field as it was";
}

#if !defined(_WIN32)  // symbolic links are made on POSIX only (windows_extract_test.cpp: link entries as files)
TEST(ExtractOptions, LinksOnlyWhenTheyStayInside) {
  struct Case {
    std::vector<BuildEntry> entries;
    std::set<std::string> tree;         // the target folder afterwards
    std::vector<std::string> failures;  // "name failure"
  };
  const std::string unsafe = std::string(" ") += std::to_string(int(ZipExtractFailure::UnsafeLink));
  BuildEntry damagedTarget = Link("bad", "data.txt");
  damagedTarget.crc = 0x12345678;
  const Case cases[] = {
      {{File("data.txt", "d"), File("in/", ""), Link("in/ok", "../data.txt"), Link("here", "./data.txt")},
       {"data.txt", "in/", "in/ok -> ../data.txt", "here -> ./data.txt"},
       {}},
      {{Link("up", "../x")}, {}, {"up" + unsafe}},
      {{Link("abs", "/etc/passwd")}, {}, {"abs" + unsafe}},
      {{Link("in/mid", "a/../../x")}, {}, {"in/mid" + unsafe}},
      {{Link("in/far", "../../x")}, {}, {"in/far" + unsafe}},
      {{Link("empty", "")}, {}, {"empty" + unsafe}},
      // Chains: a link's ".." after another link, a link made below a link.
      {{Link("a", "."), Link("b", "a/..")}, {"a -> ."}, {"b" + unsafe}},
      {{Link("d/a", ".."), Link("d/b", "a/..")}, {"d/", "d/a -> .."}, {"d/b" + unsafe}},
      {{File("sub/", ""), Link("l", "sub"), Link("l/x", "../y")}, {"sub/", "l -> sub"}, {"l/x" + unsafe}},
      // A file below a link of the archive is written before any link is
      // made, so the link cannot take its place.
      {{Link("evil", ".."), File("evil/planted.txt", "p")},
       {"evil/", "evil/planted.txt"},
       {"evil " + std::to_string(int(ZipExtractFailure::CannotCreate))}},
      {{damagedTarget}, {}, {"bad " + std::to_string(int(ZipExtractFailure::ReadFault))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.back().name);
    qt::TempDir dir;
    ZipFile zip = Open(dir, qt::BuildZip(c.entries));
    ASSERT_TRUE(zip);
    ZipExtractOptions o;
    o.restoreLinks = o.keepGoing = true;
    o.existing = ZipExistingFile::Replace;
    Log log;
    EXPECT_EQ(zip.ExtractToDirectory(dir.wide("out").c_str(), o, nullptr, Recorder(log)), c.failures.empty());
    EXPECT_EQ(Tree(dir / "out"), c.tree);
    EXPECT_EQ(log.Kinds("Failed"), c.failures);
    std::set<std::string> all = {"t.zip", "out/"};
    for (const std::string& p : c.tree) all.insert("out/" + p);
    EXPECT_EQ(Tree(dir.path()), all) << "nothing outside the target folder";
  }

  // Without restoreLinks a link entry is a file that holds its target.
  qt::TempDir dir;
  ZipFile zip = Open(dir, qt::BuildZip({Link("up", "../x")}));
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide("out").c_str(), ZipExtractOptions(), nullptr, {}));
  EXPECT_FALSE(fs::is_symlink(dir / "out/up"));
  EXPECT_EQ(Text(dir / "out/up"), "../x");
}
#endif

#if !defined(_WIN32)  // symbolic links are made on POSIX only
TEST(ExtractOptions, LinksComeAfterEveryOtherEntry) {
  qt::TempDir dir;
  ZipFile zip = Open(dir, qt::BuildZip({Link("first", "last.txt"), File("last.txt", "l")}));
  ZipExtractOptions o;
  o.restoreLinks = true;
  Log log;
  ZipFile::NameList extracted;
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, &extracted, Recorder(log)));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Begin last.txt", "End last.txt", "Begin first", "End first"}));
  EXPECT_EQ(Narrow(extracted), (std::vector<std::string>{"last.txt", "first"}));
  EXPECT_EQ(Text(dir / "out/first"), "l");
}
#endif

TEST(ExtractOptions, UnsafeNamesAreRefusedAndTheRestGoesOn) {
  qt::TempDir dir;
  ZipFile zip = Open(dir, qt::BuildZip({File("../escaped.txt", "x"), File("/abs.txt", "x"), File("ok.txt", "ok")}));
  ZipExtractOptions o;
  o.keepGoing = true;
  Log log;
  EXPECT_FALSE(zip.ExtractToDirectory(dir.wide("out").c_str(), o, nullptr, Recorder(log)));
  EXPECT_EQ(log.Kinds("Failed"), (std::vector<std::string>{"../escaped.txt 1", "/abs.txt 1"}));
  EXPECT_EQ(Tree(dir.path()), (std::set<std::string>{"t.zip", "out/", "out/ok.txt"}));
}

}  // namespace
