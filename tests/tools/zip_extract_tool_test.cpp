// quarn zip extract: unzip's command line (-d, NAME operands, -x, -o, -n),
// going on past bad entries, and what it restores (modes, exact times,
// folder times, links that stay inside), over archives made at test time by
// Info-ZIP zip and Python's zipfile.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

// Runs the built quarn binary through the shell on archives made in a temporary folder, then
// checks the exit status, the printed text and what is on disk. A test first writes its archive
// with Python or Info-ZIP zip, then calls Quarn, which works inside that folder, so archives and
// targets are plain relative names. Text, Tree and Lstat read the results back. Status 1 means
// that at least one entry or NAME failed, 2 a usage error that leaves nothing extracted. The
// folder is the state the helpers share; it also holds script.py and the archives.
std::string Tool() { return QUARN_TOOL_PATH; }

// googletest builds a new fixture object for each test, so no test sees the archives or output
// folders of another, and names such as t.zip and out can be used again.
class ZipExtractTool : public ::testing::Test {
 protected:
  // A skip in SetUp keeps googletest from running the test body, so the bodies can call zip and
  // python3 without checking for them again.
  void SetUp() override {
    if (!qt::HaveProgram("zip") || !qt::HaveProgram("python3")) GTEST_SKIP() << "needs zip and python3";
  }

  // Runs the tool in the test's folder; output gets standard output and error.
  int Quarn(const std::string& args, std::string* out = nullptr, const std::string& env = "") {
    // The env text stands after the &&, directly before the tool, so an assignment such as
    // TZ=Asia/Tokyo reaches the tool alone. The args are pasted in unquoted and the shell splits
    // them: a name with blanks would need quoting by the caller.
    return qt::Run("cd " + qt::Quote(dir_.path()) + " && " + env + " " + Tool() + " " + args + " 2>&1", out);
  }

  // The script runs inside the test's folder and opens archives by bare name. script.py stays
  // there afterwards, so a listing of the whole folder contains it.
  void Python(const std::string& script) {
    qt::WriteFile(dir_ / "script.py", script);
    std::string out;
    // ASSERT_EQ returns from this helper only, which is why it has to be void. The calling test
    // goes on after a failed script, and its later checks then fail as well.
    ASSERT_EQ(qt::Run("cd " + qt::Quote(dir_.path()) + " && python3 script.py 2>&1", &out), 0) << out;
  }

  std::string Text(const std::string& name) {
    const auto b = qt::ReadFile(dir_ / name);
    return std::string(b.begin(), b.end());
  }

  // Every path below the folder (relative, sorted), links not followed.
  std::set<std::string> Tree(const std::string& name = "") {
    // In the result a folder ends in a slash and a link reads "name -> target". The expected sets
    // below are written in that form, and the snapshot lambda cuts it apart again.
    return qt::PathsBelow(name.empty() ? dir_.path() : dir_ / name);
  }

  // lstat describes a link itself, not what it points to, which the tests of links depend on. If
  // the path does not exist the test is marked as failed and a zeroed struct comes back, so
  // callers may still read its fields.
  struct stat Lstat(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir_ / name).c_str(), &st), 0) << name;
    return st;
  }

  qt::TempDir dir_;
};

TEST_F(ZipExtractTool, ExistingFilesReplacedKeptOrRefused) {
  Python(
      "import zipfile\n"
      "with zipfile.ZipFile('t.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('a.txt', 'from the archive')\n"
      "    z.writestr('b.txt', 'b')\n");
  // Not replacing a.txt counts as a failure (status 1) when the message is "not replaced", but as
  // a success (status 0) under -n, where keeping it was asked for. The file's content is "mine"
  // both times.
  struct Case {
    const char* flags;
    int status;
    const char* a;     // out/a.txt afterwards
    const char* said;  // in the output
  } cases[] = {
      {"", 1, "mine", "a.txt: exists; not replaced"},
      {"-n", 0, "mine", "a.txt: exists; kept"},
      {"-o", 0, "from the archive", "extracted 2 entries"},
      {"-qo", 0, "from the archive", ""},
      {"-o -n", 2, "mine", "-o and -n exclude each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Each row needs a target that holds just the user's a.txt. Without the reset, b.txt from the
    // row before would be a second clash and a.txt could already carry the archive's text.
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    qt::WriteFile(dir_ / "out/a.txt", std::string("mine"));
    std::string out;
    EXPECT_EQ(Quarn(std::string("zip extract t.zip -d out ") + c.flags, &out), c.status) << out;
    EXPECT_EQ(Text("out/a.txt"), c.a);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    // The contradictory options are found before extraction starts, so that row has no b.txt to
    // read.
    if (c.status != 2) {
      EXPECT_EQ(Text("out/b.txt"), "b") << "the other entries are still extracted";
    }
    // Two paths are a.txt and b.txt; after the usage error only the a.txt written above is there.
    // A leftover temporary file would raise the count.
    EXPECT_EQ(Tree("out").size(), c.status == 2 ? 1u : 2u) << "no temporary file left";
  }
}

TEST_F(ZipExtractTool, NamesSelectAndLeaveOutSkips) {
  fs::create_directories(dir_ / "tree/docs/deep");
  qt::WriteFile(dir_ / "tree/readme.txt", std::string("r"));
  qt::WriteFile(dir_ / "tree/other.txt", std::string("o"));
  qt::WriteFile(dir_ / "tree/docs/a.txt", std::string("a"));
  qt::WriteFile(dir_ / "tree/docs/deep/b.txt", std::string("b"));
  // zip runs inside tree, so the stored names start at docs/ and readme.txt, with no tree/ in
  // front.
  ASSERT_EQ(qt::Run("cd " + qt::Quote(dir_ / "tree") + " && zip -qr ../t.zip ."), 0);
  std::string out;
  // DOCS/ is in the other case on purpose: names match ignoring case, and a folder name stands for
  // everything below it. Of docs/, docs/a.txt, docs/deep/ and docs/deep/b.txt, -x docs/deep/ then
  // takes away the last two.
  ASSERT_EQ(Quarn("zip extract t.zip DOCS/ readme.txt -x docs/deep/ -d sel", &out), 0) << out;
  EXPECT_EQ(Tree("sel"), (std::set<std::string>{"docs/", "docs/a.txt", "readme.txt"}));

  // -x takes every name after it up to the next option, as unzip's does.
  ASSERT_EQ(Quarn("zip extract t.zip -x docs/ other.txt -d rest", &out), 0) << out;
  // Had -x taken only docs/, other.txt would have been a NAME to extract and would be here in
  // place of readme.txt.
  EXPECT_EQ(Tree("rest"), (std::set<std::string>{"readme.txt"}));

  // A NAME that matches nothing is an error; the others are still extracted.
  ASSERT_EQ(Quarn("zip extract t.zip nothing.txt other.txt -d miss", &out), 1) << out;
  EXPECT_NE(out.find("nothing.txt: no such entry"), std::string::npos) << out;
  EXPECT_EQ(Tree("miss"), (std::set<std::string>{"other.txt"}));

  // The old form, a folder after the archive, is a NAME now.
  ASSERT_EQ(Quarn("zip extract t.zip old", &out), 1) << out;
  EXPECT_NE(out.find("old: no such entry"), std::string::npos) << out;
}

// The script walks the central directory from the offset in the end record, stepping 46 bytes plus
// the three variable lengths per record. Flags sit at offset 6 of a local header and 8 of a
// central one, the method two bytes further on, and both copies are changed so that the headers
// agree. The byte 0xFF at the start of damaged.txt's data has its low three bits set: last block,
// type 3, which deflate reserves.
TEST_F(ZipExtractTool, GoesOnPastDamagedAndUnreadableEntries) {
  // A deflate stream that starts with a block of the reserved type; an entry
  // marked encrypted and one of method 12, in both headers; a name with an
  // escape character, which is printed escaped.
  Python(
      "import struct, zipfile\n"
      "with zipfile.ZipFile('t.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('one.txt', 'one ' * 100)\n"
      "    z.writestr('damaged.txt', 'damaged ' * 100)\n"
      "    z.writestr('secret.txt', 'secret', zipfile.ZIP_STORED)\n"
      "    z.writestr('packed.bz2', 'BZh9', zipfile.ZIP_STORED)\n"
      "    z.writestr('esc\\x1b.txt', 'e', zipfile.ZIP_STORED)\n"
      "    z.writestr('two.txt', 'two ' * 100)\n"
      "infos = {i.filename: i for i in zipfile.ZipFile('t.zip').infolist()}\n"
      "data = bytearray(open('t.zip', 'rb').read())\n"
      "end = data.rindex(b'PK\\x05\\x06')\n"
      "at, = struct.unpack('<I', data[end + 16:end + 20])\n"
      "central = {}\n"
      "while data[at:at + 4] == b'PK\\x01\\x02':\n"
      "    n, m, k = struct.unpack('<HHH', data[at + 28:at + 34])\n"
      "    central[data[at + 46:at + 46 + n].decode()] = at\n"
      "    at += 46 + n + m + k\n"
      "local = infos['damaged.txt'].header_offset\n"
      "n, m = struct.unpack('<HH', data[local + 26:local + 30])\n"
      "data[local + 30 + n + m] = 0xFF\n"
      "for name, flag, method in (('secret.txt', 1, None), ('packed.bz2', 0, 12), ('esc\\x1b.txt', 1, None)):\n"
      "    for at, fo in ((infos[name].header_offset, 6), (central[name], 8)):\n"
      "        flags, = struct.unpack('<H', data[at + fo:at + fo + 2])\n"
      "        struct.pack_into('<H', data, at + fo, flags | flag)\n"
      "        if method is not None:\n"
      "            struct.pack_into('<H', data, at + fo + 2, method)\n"
      "open('t.zip', 'wb').write(data)\n");
  std::string out;
  ASSERT_EQ(Quarn("zip extract t.zip -d out", &out), 1) << out;
  EXPECT_NE(out.find("damaged.txt: the entry's data is damaged"), std::string::npos) << out;
  EXPECT_NE(out.find("secret.txt: cannot be read: encrypted"), std::string::npos) << out;
  EXPECT_NE(out.find("packed.bz2: cannot be read: method 12 (bzip2) not supported"), std::string::npos) << out;
  EXPECT_NE(out.find("esc^[.txt: cannot be read: encrypted"), std::string::npos) << out;
  EXPECT_EQ(out.find("esc\x1b"), std::string::npos) << "names are printed escaped";
  // The four are damaged.txt, secret.txt, packed.bz2 and the name with the escape character.
  EXPECT_NE(out.find("4 entries not extracted"), std::string::npos) << out;
  // damaged.txt fails while it is being unpacked, yet no partial file of that name may remain.
  EXPECT_EQ(Tree("out"), (std::set<std::string>{"one.txt", "two.txt"})) << out;
  // two.txt is the last entry, behind all the bad ones, so its full 4 * 100 bytes show that
  // extraction went on to the end.
  EXPECT_EQ(Text("out/two.txt").size(), 400u);
}

// The archive is written under TZ=UTC and extracted under Asia/Tokyo, nine hours apart. DOS times
// carry no zone and count in steps of two seconds, so restoring 10:20:31 from them alone would
// miss by hours and by the odd second. Info-ZIP also stores the time in UTC in an extra field,
// which can give the exact value.
TEST_F(ZipExtractTool, ModesTimesAndFolderTimesFromInfoZip) {
  fs::create_directories(dir_ / "tree/bin");
  qt::WriteFile(dir_ / "tree/bin/run.sh", std::string("#!/bin/sh\necho hi\n"));
  qt::WriteFile(dir_ / "tree/bin/suid", std::string("x"));
  qt::WriteFile(dir_ / "tree/notes.txt", std::string("n"));
  ASSERT_EQ(::chmod((dir_ / "tree/bin/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "tree/bin/suid").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((dir_ / "tree/notes.txt").c_str(), 0640), 0);
  // Odd seconds, which DOS times cannot hold.
  ASSERT_EQ(qt::Run("touch -d '2021-06-15 10:20:31 UTC' " + qt::Quote(dir_ / "tree/notes.txt")), 0);
  // This comes after the files in bin are written, since creating a file in a folder changes the
  // folder's own time.
  ASSERT_EQ(qt::Run("touch -d '2019-01-02 03:04:05 UTC' " + qt::Quote(dir_ / "tree/bin")), 0);
  ASSERT_EQ(qt::Run("cd " + qt::Quote(dir_ / "tree") + " && TZ=UTC zip -qr ../t.zip ."), 0);
  std::string out;
  ASSERT_EQ(Quarn("zip extract t.zip -d out", &out, "TZ=Asia/Tokyo"), 0) << out;
  // The mask 07777 drops the file type and keeps the permission, set-ID and sticky bits, so a
  // set-user-ID bit left on would show up as 04755 in the next check.
  EXPECT_EQ(Lstat("out/bin/run.sh").st_mode & 07777, 0755u);
  EXPECT_EQ(Lstat("out/bin/suid").st_mode & 07777, 0755u) << "set-user-ID dropped";
  EXPECT_EQ(Lstat("out/notes.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(Lstat("out/notes.txt").st_mtime, Lstat("tree/notes.txt").st_mtime) << "exact, whatever the time zone";
  EXPECT_EQ(Lstat("out/bin").st_mtime, Lstat("tree/bin").st_mtime) << "the folder's time, set after its files";
}

// A link is an entry marked as made on Unix (create_system 3) whose mode, in the high 16 bits of
// external_attr, is 0o120777; its data is the target. The pair a and b is the subtle case: as text
// a/.. comes to the folder itself, but a points to ".", so following it first and then going up
// leaves the target folder. That is why a is made and b is refused.
TEST_F(ZipExtractTool, LinksInsideAreMadeAndEscapingOnesRefused) {
  Python(
      "import zipfile\n"
      "def link(z, name, target):\n"
      "    i = zipfile.ZipInfo(name)\n"
      "    i.create_system = 3\n"
      "    i.external_attr = 0o120777 << 16\n"
      "    z.writestr(i, target)\n"
      "with zipfile.ZipFile('t.zip', 'w') as z:\n"
      "    z.writestr('data.txt', 'data')\n"
      "    link(z, 'sub/ok', '../data.txt')\n"
      "    link(z, 'esc', '../outside.txt')\n"
      "    link(z, 'abs', '/etc/passwd')\n"
      "    link(z, 'a', '.')\n"
      "    link(z, 'b', 'a/..')\n");
  // Taken after the script has run, so script.py and t.zip are in both lists and only what the
  // extraction adds can differ.
  const std::set<std::string> before = Tree();
  std::string out;
  ASSERT_EQ(Quarn("zip extract t.zip -d out", &out), 1) << out;
  for (const char* name : {"esc", "abs", "b"})
    EXPECT_NE(out.find(std::string(name) + ": refused: a symbolic link"), std::string::npos) << name << "\n" << out;
  EXPECT_EQ(Tree("out"), (std::set<std::string>{"data.txt", "sub/", "sub/ok -> ../data.txt", "a -> ."}));
  // The read goes through the link: ../data.txt counts from out/sub and so reaches out/data.txt.
  EXPECT_EQ(Text("out/sub/ok"), "data");
  std::set<std::string> after = Tree();
  // Tree("out") gives paths relative to out while the full listing has them with out/ in front, so
  // the prefix is put back before erasing. The out/ folder itself is not in its own listing and is
  // erased separately.
  for (const std::string& p : Tree("out")) after.erase("out/" + p);
  after.erase("out/");
  EXPECT_EQ(after, before) << "nothing written outside the target folder";
}

}  // namespace

// A link already in the target folder that leads out, and an archive whose
// records share one local header: each entry is refused with its reason,
// the rest is extracted, and nothing outside the folder changes.
TEST_F(ZipExtractTool, PlantedLinksAndOverlappingEntriesAreRefused) {
  // bomb.zip has one local header and one run of compressed data, but three central records, f0 to
  // f2, that all give offset 0. Unpacking each would write the same 100000 bytes three times.
  Python(
      "import struct, zipfile, zlib\n"
      "with zipfile.ZipFile('planted.zip', 'w') as z:\n"
      "    z.writestr('link/pwn.txt', 'through the link')\n"
      "    z.writestr('readme.txt', 'a readme')\n"
      "data = b'\\0' * 100000\n"
      "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
      "packed = c.compress(data) + c.flush()\n"
      "crc = zlib.crc32(data)\n"
      "body = struct.pack('<IHHHHHIIIHH', 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(packed), len(data), 1, 0)\n"
      "body += b'a' + packed\n"
      "cd = b''.join(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(packed),\n"
      "                          len(data), 2, 0, 0, 0, 0, 0, 0) + b'f%d' % i for i in range(3))\n"
      "end = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 3, 3, len(cd), len(body), 0)\n"
      "open('bomb.zip', 'wb').write(body + cd + end)\n");
  fs::create_directories(dir_ / "target");
  fs::create_directories(dir_ / "outside");
  qt::WriteFile(dir_ / "outside/victim.txt", std::string("victim"));
  // A relative link target counts from the link's own folder, here target, so ../outside is the
  // sibling folder made above.
  fs::create_directory_symlink("../outside", dir_ / "target/link");
  fs::create_symlink("../outside/victim.txt", dir_ / "target/readme.txt");

  std::string out;
  // With -o the existing readme.txt may be replaced. Status 1 therefore comes from link/pwn.txt,
  // whose way leads through the planted folder link.
  EXPECT_EQ(Quarn("zip extract -o planted.zip -d target", &out), 1) << out;
  EXPECT_NE(out.find("link/pwn.txt: refused: a folder on its way is a symbolic link that leads outside the target "
                     "folder"),
            std::string::npos)
      << out;
  EXPECT_EQ(Tree("outside"), std::set<std::string>{"victim.txt"});
  EXPECT_EQ(Text("outside/victim.txt"), "victim");
  // Replacing has to put a new file in the link's place. Writing through the link would have left
  // it a link and changed victim.txt, which is checked above.
  EXPECT_FALSE(S_ISLNK(Lstat("target/readme.txt").st_mode));
  EXPECT_EQ(Text("target/readme.txt"), "a readme");

  EXPECT_EQ(Quarn("zip extract bomb.zip -d bomb", &out), 1) << out;
  for (const char* name : {"f0", "f1", "f2"})
    EXPECT_NE(out.find(std::string(name) + ": refused: its data overlaps another entry's"), std::string::npos) << out;
  // All three records are refused, the first one included, so no file is left.
  EXPECT_TRUE(Tree("bomb").empty());
}

// -j N: the same files, modes, times, notes (in another order at most) and
// exit status on one thread, on four and on every core; with many small
// files in folders, a name twice, a file where another entry's folder goes,
// a damaged entry, one whose data does not match its CRC-32 and a link.
TEST_F(ZipExtractTool, ThreadsGiveWhatOneThreadGives) {
  // Entries go 50 to a folder, d0 to d7, with modes 0600, 0644 and 0710 in turn; odd ones are
  // deflated and even ones stored, and i % 97 makes some of them empty, such as entry 97. For
  // badcrc.txt only the CRC-32 in the central directory (offset 16) is changed: its data still
  // unpacks, and just the final check fails.
  Python(
      "import struct, zipfile\n"
      "with zipfile.ZipFile('t.zip', 'w') as z:\n"
      "    for i in range(400):\n"
      "        info = zipfile.ZipInfo('d%d/f%d.txt' % (i // 50, i), (2020, 1, 2, 3, 4, 6 + i % 50))\n"
      "        info.external_attr = (0o100600 + (i % 3) * 0o44) << 16\n"
      "        info.create_system = 3\n"
      "        info.compress_type = zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED\n"
      "        z.writestr(info, ('entry %d ' % i) * (i % 97))\n"
      "    z.writestr('twice.txt', 'first')\n"
      "    z.writestr('twice.txt', 'second')\n"
      "    z.writestr('a', 'a file')\n"
      "    z.writestr('a/b', 'below a file')\n"
      "    z.writestr('damaged.txt', 'damaged ' * 100, zipfile.ZIP_DEFLATED)\n"
      "    z.writestr('badcrc.txt', 'crc ' * 100, zipfile.ZIP_DEFLATED)\n"
      "    link = zipfile.ZipInfo('link')\n"
      "    link.create_system = 3\n"
      "    link.external_attr = 0o120777 << 16\n"
      "    z.writestr(link, 'd0/f1.txt')\n"
      "infos = {i.filename: i for i in zipfile.ZipFile('t.zip').infolist()}\n"
      "data = bytearray(open('t.zip', 'rb').read())\n"
      "local = infos['damaged.txt'].header_offset\n"
      "n, m = struct.unpack('<HH', data[local + 26:local + 30])\n"
      "data[local + 30 + n + m] = 0xFF\n"
      "end = data.rindex(b'PK\\x05\\x06')\n"
      "at, = struct.unpack('<I', data[end + 16:end + 20])\n"
      "while data[at:at + 4] == b'PK\\x01\\x02':\n"
      "    n, m, k = struct.unpack('<HHH', data[at + 28:at + 34])\n"
      "    if data[at + 46:at + 46 + n] == b'badcrc.txt':\n"
      "        struct.pack_into('<I', data, at + 16, 0x12345678)\n"
      "    at += 46 + n + m + k\n"
      "open('t.zip', 'wb').write(data)\n");
  // What a run leaves: every path with its kind, bits, time and bytes.
  auto snapshot = [&](const std::string& folder) {
    std::set<std::string> out;
    for (const std::string& p : Tree(folder)) {
      // "link -> d0/f1.txt" becomes "out1/link", a path that Lstat can use. The uncut form still
      // goes into the line below, so link targets are compared too.
      std::string path = folder + "/" + p.substr(0, p.find(" -> "));
      if (path.back() == '/') path.pop_back();
      const struct stat st = Lstat(path);
      // Appended piece by piece: GCC 12 warns (-Wrestrict) about
      // literal + std::string here.
      std::string line = p;
      line.append(" ").append(std::to_string(st.st_mode));
      // Folder times are left out because the archive has no entries for d0 to d7: nothing in it
      // gives their time, which may differ from run to run.
      if (!S_ISDIR(st.st_mode)) line.append(" ").append(std::to_string(st.st_mtime));
      if (S_ISREG(st.st_mode)) line.append(" ").append(Text(path));
      out.insert(line);
    }
    return out;
  };
  // The lines of the output, sorted, the folder's name made DIR.
  auto lines = [](std::string text, const std::string& folder) {
    // Each search starts again at the front, which ends only because DIR does not contain the
    // folder's name.
    for (size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "DIR");
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    // Threads may report in any order, so only the set of lines, repeats included, is compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  std::string one;
  // The run on one thread is the reference for both the tree and the messages of the runs below.
  ASSERT_EQ(Quarn("zip extract t.zip -j 1 -d out1", &one), 1) << one;
  EXPECT_NE(one.find("damaged.txt: the entry's data is damaged"), std::string::npos) << one;
  EXPECT_NE(one.find("badcrc.txt: bad CRC-32"), std::string::npos) << one;
  EXPECT_NE(one.find("a/b: cannot create"), std::string::npos) << one;
  EXPECT_NE(one.find("twice.txt: exists; not replaced"), std::string::npos) << one;
  // The second twice.txt meets the file that the first has just made and, without -o, leaves it
  // alone. The snapshots demand the same winner on several threads.
  EXPECT_EQ(Text("out1/twice.txt"), "first");
  const auto tree = snapshot("out1");
  // 412 paths: damaged.txt, a/b and the second twice.txt add none, while badcrc.txt stays on disk
  // although it is reported as bad.
  EXPECT_EQ(tree.size(), 400u + 8 + 4) << "files, folders, twice.txt, a, badcrc.txt, link";
  const struct {
    const char* flags;
    // Each run needs a folder of its own, or the files of the run before would be reported as
    // existing.
    const char* folder;
  } runs[] = {{"-j 4", "out4"}, {"--threads 3", "out3"}, {"", "outN"}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.flags);
    std::string out;
    EXPECT_EQ(Quarn(std::string("zip extract t.zip ") + r.flags + " -d " + r.folder, &out), 1) << out;
    EXPECT_EQ(snapshot(r.folder), tree);
    EXPECT_EQ(lines(out, r.folder), lines(one, "out1"));
  }
  // Bad counts are usage errors, and nothing is written.
  for (const char* bad : {"-j 0", "-j x", "-j -2", "-j 5000", "-j"}) {
    SCOPED_TRACE(bad);
    std::string out;
    // The bad option comes last so that a bare -j has no value after it. The target folder must
    // not even be made, so the count has to be checked before any work on disk.
    EXPECT_EQ(Quarn(std::string("zip extract t.zip -d bad ") + bad, &out), 2) << out;
    EXPECT_FALSE(fs::exists(dir_ / "bad"));
  }
}
