// quarn zip list|extract|cat|test over archives made at test time by Info-ZIP
// zip and Python's zipfile, and over damaged and hostile ones.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "test_util.h"

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

// Drives quarn's zip subcommands through the shell and checks status, text and files against
// Python's zipfile, diff or fixed strings. The fixture zips a small tree before each test; tests
// that need odd or damaged archives write them with a Python script, many of them through the raw
// writer below. Quarn does not change folder, so its paths are full and shell-quoted, while Python
// runs inside the temporary folder and uses bare names. JSON listings go to a file there, which a
// second script reads back.
std::string Tool() { return QUARN_TOOL_PATH; }

// The redirection is added last, so when args already send standard output to a file, errors
// follow it into that file and out receives nothing. Tests that need the two streams apart call
// qt::Run themselves.
int Quarn(const std::string& args, std::string* out = nullptr) {
  return qt::Run(Tool() + " " + args + " 2>&1", out);
}

// A Python function that writes archives byte by byte, for records that
// Python's zipfile will not make: flags set at will (encryption), names that
// are not UTF-8, sizes that the data does not back (Zip64 fields).
const char* const kRawZip =
    "import struct, zlib\n"
    "def raw_zip(path, entries, comment=b''):\n"
    "    out, central = bytearray(), bytearray()\n"
    "    for e in entries:\n"
    "        name, data = e['name'], e.get('data', b'')\n"
    "        method, flags, declared = e.get('method', 0), e.get('flags', 0), e.get('declared')\n"
    "        crc, size, extra, version = zlib.crc32(data), len(data), b'', 20\n"
    "        if declared is not None:\n"
    "            extra, size, version = struct.pack('<HHQQ', 1, 16, declared, declared), 0xFFFFFFFF, 45\n"
    "        at = len(out)\n"
    "        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, version, flags, method, 0x6000, 0x5A21,\n"
    "                           crc, size, size, len(name), len(extra)) + name + extra + data\n"
    "        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, version, flags, method, 0x6000,\n"
    "                               0x5A21, crc, size, size, len(name), len(extra), 0, 0, 0, 0x20, at)\n"
    "        central += name + extra\n"
    "    start = len(out)\n"
    "    out += central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries),\n"
    "                                 len(central), start, len(comment)) + comment\n"
    "    open(path, 'wb').write(out)\n";

// A small tree zipped by Info-ZIP zip: text, binary, an empty file, folders.
class ZipTool : public ::testing::Test {
 protected:
  // The order matters: the tree is complete and a.txt has its fixed time before zip reads them,
  // and archive_ is set once t.zip exists. A skip here keeps the test body from running.
  void SetUp() override {
    if (!qt::HaveProgram("zip") || !qt::HaveProgram("python3")) GTEST_SKIP() << "needs zip and python3";
    fs::create_directories(dir_ / "tree/docs/deep");
    // The size is used again: the list test looks for 20000 in the listing.
    qt::WriteFile(dir_ / "tree/readme.txt", qt::TextBytes(20000, 3));
    qt::WriteFile(dir_ / "tree/docs/a.txt", qt::TextBytes(3000, 4));
    qt::WriteFile(dir_ / "tree/docs/deep/b.bin", qt::RandomBytes(70000, 5));
    qt::WriteFile(dir_ / "tree/empty", std::string());
    // A fixed modification time, so that the restored time can be checked.
    ASSERT_EQ(qt::Run("touch -d '2021-06-15 10:20:30' " + qt::Quote(dir_ / "tree/docs/a.txt")), 0);
    // Zipping "." from inside tree gives names without a tree/ prefix and entries for the folders
    // too. The archive goes one level up, so it cannot end up in itself or in the later diff of
    // the tree.
    ASSERT_EQ(qt::Run("cd " + qt::Quote(dir_ / "tree") + " && zip -qr ../t.zip ."), 0);
    archive_ = qt::Quote(dir_ / "t.zip");
  }

  // Returns all that the script printed, errors included, so callers can compare it with an exact
  // verdict. A failed script is marked with EXPECT_EQ because ASSERT_EQ cannot be used in a
  // function that returns a value.
  std::string Python(const std::string& script) {
    qt::WriteFile(dir_ / "script.py", script);
    std::string out;
    EXPECT_EQ(qt::Run("cd " + qt::Quote(dir_.path()) + " && python3 script.py 2>&1", &out), 0) << out;
    return out;
  }

  qt::TempDir dir_;
  // The path of t.zip already quoted for the shell: paste it into commands as it is, but do not
  // quote it again or open it as a file name.
  std::string archive_;
};

TEST_F(ZipTool, ListShowsEveryEntryAndFiltersByPattern) {
  std::string out;
  ASSERT_EQ(Quarn("zip list " + archive_, &out), 0) << out;
  for (const char* name : {"readme.txt", "docs/", "docs/a.txt", "docs/deep/b.bin", "empty"}) {
    EXPECT_NE(out.find(name), std::string::npos) << name << " missing from\n" << out;
  }
  EXPECT_NE(out.find("20000"), std::string::npos);
  // touch was given a time without a zone, so it is local time, as DOS times in an archive are,
  // and the listing shows the same hour in any zone.
  EXPECT_NE(out.find("2021-06-15 10:20"), std::string::npos) << out;

  ASSERT_EQ(Quarn("zip list " + archive_ + " 'docs/.*\\.txt'", &out), 0) << out;
  EXPECT_NE(out.find("docs/a.txt"), std::string::npos);
  EXPECT_EQ(out.find("readme.txt"), std::string::npos) << "the pattern keeps only what it matches";
  EXPECT_NE(out.find("1 file"), std::string::npos) << out;

  // Status 2 puts a malformed pattern among the usage errors, apart from status 1 for archives
  // that cannot be read.
  ASSERT_EQ(Quarn("zip list " + archive_ + " '[unclosed'", &out), 2) << out;
  EXPECT_NE(out.find("invalid pattern"), std::string::npos) << "an invalid pattern is not an empty listing:\n" << out;
}

TEST_F(ZipTool, VerboseAndJsonListingsAgreeWithPython) {
  std::string out;
  ASSERT_EQ(Quarn("zip list --json " + archive_ + " > " + qt::Quote(dir_ / "list.json"), &out), 0) << out;
  // Every field of the JSON listing against Python's own reading.
  const std::string verdict = Python(
      "import json, zipfile\n"
      "ours = json.load(open('list.json'))\n"
      "theirs = zipfile.ZipFile('t.zip').infolist()\n"
      "assert [e['name'] for e in ours['entries']] == [i.filename for i in theirs], 'names'\n"
      "for e, i in zip(ours['entries'], theirs):\n"
      "    assert e['size'] == i.file_size and e['compressed'] == i.compress_size, i.filename\n"
      "    assert int(e['crc32'], 16) == i.CRC and e['method'] == i.compress_type, i.filename\n"
      "    assert e['folder'] == i.is_dir(), i.filename\n"
      "assert ours['files'] == len(theirs)\n"
      "print('same')\n");
  // An exact comparison: a failed assert would print a traceback in place of this line.
  EXPECT_EQ(verdict, "same\n");

  ASSERT_EQ(Quarn("zip list -v " + archive_, &out), 0) << out;
  // Eight digits with leading zeros, and no newline at the end, because the text is searched for
  // in the middle of a listing line.
  const std::string crc = Python(
      "import zipfile\nprint('%08x' % zipfile.ZipFile('t.zip').getinfo('docs/deep/b.bin').CRC, end='')\n");
  EXPECT_NE(out.find(crc), std::string::npos) << "CRC-32 " << crc << " not in\n" << out;
  EXPECT_NE(out.find("Defl"), std::string::npos);
}

TEST_F(ZipTool, ExtractRestoresContentTimesAndHonoursLeaveOut) {
  std::string out;
  ASSERT_EQ(Quarn("zip extract " + archive_ + " -d " + qt::Quote(dir_ / "out"), &out), 0) << out;
  // diff -r compares names and bytes in both directions, so an extra file fails as well as one
  // left out. It does not look at times, which are checked separately below.
  EXPECT_EQ(qt::Run("diff -r " + qt::Quote(dir_ / "tree") + " " + qt::Quote(dir_ / "out")), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out/docs/a.txt").c_str(), &st), 0);
  struct stat original {};
  ASSERT_EQ(::stat((dir_ / "tree/docs/a.txt").c_str(), &original), 0);
  EXPECT_NEAR(double(st.st_mtime), double(original.st_mtime), 2.0) << "DOS times have two-second steps";

  // Both spellings of the option are used in one command, each with a name in the other case.
  // DOCS/ takes the folder's own entry along with everything below it, so of the whole tree only
  // the file named empty is left.
  ASSERT_EQ(Quarn("zip extract " + archive_ + " -d " + qt::Quote(dir_ / "part") + " --leave-out DOCS/ -x README.TXT",
                  &out), 0) << out;
  EXPECT_TRUE(fs::exists(dir_ / "part/empty"));
  EXPECT_FALSE(fs::exists(dir_ / "part/docs"));
  EXPECT_FALSE(fs::exists(dir_ / "part/readme.txt"));
}

TEST_F(ZipTool, CatWritesOneEntry) {
  std::string out;
  // Standard output alone goes to the file, so it must hold the entry's bytes and nothing else to
  // equal the original.
  ASSERT_EQ(qt::Run(Tool() + " zip cat " + archive_ + " DOCS/A.TXT > " + qt::Quote(dir_ / "a.txt")), 0);
  EXPECT_EQ(qt::ReadFile(dir_ / "a.txt"), qt::ReadFile(dir_ / "tree/docs/a.txt"));
  EXPECT_EQ(Quarn("zip cat " + archive_ + " nothing.txt", &out), 1);
  EXPECT_NE(out.find("no entry 'nothing.txt'"), std::string::npos) << out;
}

// Entries that differ only in case, or share a name, are each read from
// their own record: by test (each checked against its own CRC-32) and by
// cat (the exact name first, then the one name that matches ignoring case).
TEST_F(ZipTool, TestAndCatReadEachRecordOfNamesAlike) {
  Python(
      "import warnings, zipfile\n"
      "warnings.simplefilter('ignore')\n"
      "with zipfile.ZipFile('twins.zip', 'w') as z:\n"
      "    z.writestr('A.txt', 'upper case')\n"
      "    z.writestr('a.txt', 'lower case', compress_type=zipfile.ZIP_DEFLATED)\n"
      "    z.writestr('dup', 'first of two')\n"
      "    z.writestr('dup', 'second of two')\n"
      "    z.writestr('Only.txt', 'only one')\n");
  const std::string twins = qt::Quote(dir_ / "twins.zip");
  std::string out;
  // The two records named dup hold different data with different CRC-32 values, so looking an
  // entry up by name would read one of them twice and fail here.
  ASSERT_EQ(Quarn("zip test " + twins, &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

  struct Case {
    const char* name;
    int status;
    const char* printed;  // standard output
    const char* said;     // standard error
  };
  const Case cases[] = {
      {"A.txt", 0, "upper case", ""},
      {"a.txt", 0, "lower case", ""},
      {"dup", 0, "second of two", ""},     // the last of that exact name
      {"DUP", 0, "second of two", ""},     // one name, if twice
      {"only.TXT", 0, "only one", ""},     // the one that matches ignoring case
      {"A.TXT", 1, "", "several match it ignoring case:\n  A.txt\n  a.txt\n"},
      {"b.txt", 1, "", "no entry 'b.txt'"},
  };
  for (const Case& c : cases) {
    // The streams go to separate files because the entry's data must match exactly, while the
    // message only has to contain the expected text.
    const int status = qt::Run(Tool() + " zip cat " + twins + " " + c.name + " > " + qt::Quote(dir_ / "cat.out") +
                                   " 2> " + qt::Quote(dir_ / "cat.err"));
    EXPECT_EQ(status, c.status) << c.name;
    const auto printed = qt::ReadFile(dir_ / "cat.out");
    const auto said = qt::ReadFile(dir_ / "cat.err");
    EXPECT_EQ(std::string(printed.begin(), printed.end()), c.printed) << c.name;
    EXPECT_NE(std::string(said.begin(), said.end()).find(c.said), std::string::npos)
        << c.name << " said:\n" << std::string(said.begin(), said.end());
  }
}

// Encrypted entries and other methods are listed among the others, marked,
// and named by test (which then fails) and cat.
TEST_F(ZipTool, UnreadableEntriesAreListedSkippedAndNamed) {
  // Flag bit 0 marks an entry as encrypted. The data of secret.txt is in fact plain bytes with a
  // matching CRC-32, so only the flag can tell the tool to refuse it. packed.bin holds real bzip2
  // data under method 12.
  Python(std::string(kRawZip) +
         "import bz2\n"
         "raw_zip('u.zip', [{'name': b'secret.txt', 'data': b'ciphertext', 'flags': 1},\n"
         "                  {'name': b'plain.txt', 'data': b'plain'},\n"
         "                  {'name': b'packed.bin', 'data': bz2.compress(b'x' * 500), 'method': 12},\n"
         "                  {'name': b'last.txt', 'data': b'last'}],\n"
         "        comment=b'The comment.')\n");
  const std::string archive = qt::Quote(dir_ / "u.zip");
  std::string out;
  ASSERT_EQ(Quarn("zip list " + archive, &out), 0) << out;
  // Each search text ends in a newline, so the reason must close the line of an unreadable entry
  // and a readable entry must have nothing after its name. The positions then give the order of
  // the lines.
  const size_t secret = out.find("secret.txt (encrypted: not readable here)\n");
  const size_t plain = out.find("plain.txt\n");
  const size_t packed = out.find("packed.bin (method 12 (bzip2) not supported: not readable here)\n");
  const size_t last = out.find("last.txt\n");
  ASSERT_NE(secret, std::string::npos) << out;
  ASSERT_NE(packed, std::string::npos) << out;
  EXPECT_TRUE(secret < plain && plain < packed && packed < last) << "archive order:\n" << out;
  EXPECT_NE(out.find("4 files"), std::string::npos) << out;
  // Position 0: the archive's name and then its comment have to open the listing.
  EXPECT_EQ(out.find("Archive:  " + (dir_ / "u.zip").string() + "\nThe comment.\n"), 0u) << out;
  ASSERT_EQ(Quarn("zip list -v " + archive, &out), 0) << out;
  EXPECT_NE(out.find("BZip2"), std::string::npos) << out;

  ASSERT_EQ(Quarn("zip list --json " + archive + " > " + qt::Quote(dir_ / "u.json"), &out), 0) << out;
  // get returns None when the key is not there, so readable entries print None and only the two
  // unreadable ones carry a reason.
  EXPECT_EQ(Python("import json\n"
                   "d = json.load(open('u.json'))\n"
                   "print(d['comment'], d['files'])\n"
                   "for e in d['entries']:\n"
                   "    print(e['name'], e['readable'], e.get('reason'))\n"),
            "The comment. 4\n"
            "secret.txt False encrypted\n"
            "plain.txt True None\n"
            "packed.bin False method 12 (bzip2) not supported\n"
            "last.txt True None\n");

  // With -q the lines for entries that pass go away, but skipped entries are still named and the
  // status stays 1.
  for (const char* quiet : {"", " -q"}) {
    ASSERT_EQ(Quarn("zip test" + std::string(quiet) + " " + archive, &out), 1) << out;
    EXPECT_NE(out.find("skipping: secret.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("skipping: packed.bin                               method 12 (bzip2) not supported"),
              std::string::npos) << out;
    EXPECT_NE(out.find("2 entries skipped"), std::string::npos) << out;
    // Skipped entries are a third outcome: the archive is neither reported as free of errors nor
    // as damaged.
    EXPECT_EQ(out.find("No errors detected"), std::string::npos) << out;
    EXPECT_EQ(out.find("error was detected"), std::string::npos) << "skipped is not damaged:\n" << out;
    EXPECT_EQ(out.find("testing: plain.txt") != std::string::npos, !*quiet) << out;
  }
  ASSERT_EQ(Quarn("zip test " + archive, &out), 1) << out;
  EXPECT_NE(out.find("testing: last.txt                                 OK"), std::string::npos) << out;

  // The order of the redirections counts: standard error is first tied to the captured output, and
  // only then is standard output dropped, so out holds the message alone. The name is asked for as
  // SECRET.txt, and the message gives it as stored.
  ASSERT_EQ(qt::Run(Tool() + " zip cat " + archive + " SECRET.txt 2>&1 >/dev/null", &out), 1) << out;
  EXPECT_NE(out.find("secret.txt: encrypted, cannot be read here"), std::string::npos) << out;
  ASSERT_EQ(qt::Run(Tool() + " zip cat " + archive + " packed.bin 2>&1", &out), 1) << out;
  EXPECT_EQ(out, "quarn zip cat: packed.bin: method 12 (bzip2) not supported, cannot be read here\n");
  ASSERT_EQ(qt::Run(Tool() + " zip cat " + archive + " last.txt 2>&1", &out), 0) << out;
  // The entry's four bytes come out with no newline added.
  EXPECT_EQ(out, "last");
}

// Names are escaped for people (a name cannot clear the screen or pass for
// two lines) and exact in --json.
TEST_F(ZipTool, NamesAreEscapedForPeopleAndExactInJson) {
  // The first name holds an escape character, a newline, the byte 0xFF, which is never valid in
  // UTF-8, and a delete character. The second is proper UTF-8 and says so with flag 0x800.
  Python(std::string(kRawZip) +
         "raw_zip('n.zip', [{'name': b'x\\x1b[2J\\ny\\xff\\x7f.txt', 'data': b'hostile'},\n"
         "                  {'name': 'caf\\u00e9'.encode(), 'data': b'fine', 'flags': 0x800}])\n");
  const std::string archive = qt::Quote(dir_ / "n.zip");
  // Control characters take caret form: 0x1B is ^[, newline ^J and 0x7F ^?. The invalid byte
  // becomes the four characters \xff. The second [ belongs to the name itself, which is why two
  // stand together.
  const std::string shown = "x^[[2J^Jy\\xff^?.txt";
  std::string out;
  ASSERT_EQ(Quarn("zip list " + archive, &out), 0) << out;
  EXPECT_NE(out.find("  " + shown + "\n"), std::string::npos) << out;
  // Valid UTF-8 beyond ASCII is printed as it is, not escaped.
  EXPECT_NE(out.find("  caf\xc3\xa9\n"), std::string::npos) << out;
  ASSERT_EQ(Quarn("zip test " + archive, &out), 0) << out;
  EXPECT_NE(out.find("testing: " + shown + " "), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
  EXPECT_EQ(out.find('\xff'), std::string::npos);

  ASSERT_EQ(Quarn("zip list --json " + archive + " > " + qt::Quote(dir_ / "n.json"), &out), 0) << out;
  EXPECT_EQ(Python("import json\n"
                   "names = [e['name'] for e in json.load(open('n.json'))['entries']]\n"
                   "print(names == ['x\\x1b[2J\\ny\\udcff\\x7f.txt', 'caf\\u00e9'])\n"),
            "True\n");
  const auto raw = qt::ReadFile(dir_ / "n.json");
  const std::string json(raw.begin(), raw.end());
  // The bytes of the file are checked too, since a JSON reader hides how a character was written.
  // JSON demands escapes only for control characters below 0x20, so 0x7F may stand raw.
  EXPECT_NE(json.find("\"x\\u001b[2J\\u000ay\\udcff\x7f.txt\""), std::string::npos) << json;

  fs::copy_file(dir_ / "n.zip", dir_ / "d.zip");
  // [\s\S]* is used because the name contains a newline, which a plain dot does not match in the
  // common regex dialects. The pattern thus has to match the stored name, not the escaped one,
  // while the message shows the escaped one.
  ASSERT_EQ(Quarn("zip delete " + qt::Quote(dir_ / "d.zip") + " --regex 'x[\\s\\S]*'", &out), 0) << out;
  EXPECT_NE(out.find("deleting: " + shown + "\ndeleted 1 entry from"), std::string::npos) << out;
}

// Sizes are summed without wrapping: two entries that declare 2^63 bytes
// each (the data need not exist for a listing) total 2^64.
TEST_F(ZipTool, TotalsPassTwoToTheSixtyFour) {
  // Both entries put 0xFFFFFFFF in the 32-bit size fields and 2^63 in the Zip64 extra field, for
  // the packed and the unpacked size alike. Added up in 64 bits, 2^63 + 2^63 would wrap to 0.
  Python(std::string(kRawZip) +
         "raw_zip('huge.zip', [{'name': b'half', 'declared': 1 << 63}, {'name': b'other half', 'declared': 1 << 63}])\n");
  const std::string archive = qt::Quote(dir_ / "huge.zip");
  std::string out;
  for (const std::string verbose : {"", "-v "}) {
    ASSERT_EQ(Quarn("zip list " + verbose + archive, &out), 0) << out;
    EXPECT_NE(out.find("9223372036854775808"), std::string::npos) << out;
    // The plain listing has two blanks between the totals, the verbose one ten, as its columns lie
    // further apart. Equal totals give a ratio of 0%.
    const std::string gap(verbose.empty() ? 2 : 10, ' ');
    EXPECT_NE(out.find("\n18446744073709551616" + gap + "18446744073709551616    0%"), std::string::npos) << out;
  }
  ASSERT_EQ(Quarn("zip list " + archive + " --json > " + qt::Quote(dir_ / "huge.json"), &out), 0) << out;
  // Python chains the comparison, so both totals must equal 2^64, and its integers have no fixed
  // width that could wrap.
  EXPECT_EQ(Python("import json\nd = json.load(open('huge.json'))\nprint(d['size'] == 2 ** 64 == d['compressed'])\n"),
            "True\n");
}

// "-" reads the archive from standard input: a regular file as it is, a
// pipe through a temporary copy.
TEST_F(ZipTool, StandardInputAsTheArchive) {
  std::string byName, out;
  ASSERT_EQ(Quarn("zip list " + archive_, &byName), 0) << byName;
  // Keeps the listing from its first newline on. The first line names the archive and differs for
  // standard input; all the rest must be the same.
  const std::string entries = byName.substr(byName.find('\n'));
  // The first round pipes the archive through cat, the second redirects the file itself with <.
  for (const std::string& feed : {"cat " + archive_ + " | ", std::string()}) {
    const std::string redirect = feed.empty() ? " < " + archive_ : "";
    ASSERT_EQ(qt::Run(feed + Tool() + " zip list -" + redirect + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "Archive:  standard input" + entries);
    ASSERT_EQ(qt::Run(feed + Tool() + " zip test -" + redirect + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("No errors detected in compressed data of standard input."), std::string::npos) << out;
    EXPECT_NE(out.find("testing: docs/deep/b.bin"), std::string::npos) << out;
  }
  ASSERT_EQ(qt::Run("cat " + archive_ + " | " + Tool() + " zip list --json - 2>&1", &out), 0) << out;
  // JSON keeps the "-" that was given as the archive, where the text listing says "standard
  // input".
  EXPECT_NE(out.find("\"archive\": \"-\""), std::string::npos) << out;
  EXPECT_EQ(qt::Run("echo not an archive | " + Tool() + " zip list - 2>&1", &out), 1) << out;
  EXPECT_NE(out.find("standard input: not a ZIP archive"), std::string::npos) << out;
}

TEST_F(ZipTool, TestAndExtractNameADamagedEntry) {
  std::string out;
  ASSERT_EQ(Quarn("zip test " + archive_, &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

  // Flip one byte inside a stored entry's data: its CRC-32 no longer matches.
  Python(
      "import zipfile\n"
      "with zipfile.ZipFile('s.zip', 'w', zipfile.ZIP_STORED) as z:\n"
      "    z.writestr('good.txt', 'fine ' * 100)\n"
      "    z.writestr('bad.txt', 'damaged ' * 100)\n"
      "data = bytearray(open('s.zip', 'rb').read())\n"
      "at = data.index(b'damaged damaged')\n"
      "data[at] ^= 0x20\n"
      "open('s.zip', 'wb').write(data)\n");
  const std::string damaged = qt::Quote(dir_ / "s.zip");
  // XOR with 0x20 turns the first "d" of the data into "D". The entry is stored, not deflated, so
  // nothing but the CRC-32 can show the change.
  ASSERT_EQ(Quarn("zip test " + damaged, &out), 1) << out;
  EXPECT_NE(out.find("bad.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("bad CRC"), std::string::npos) << out;
  EXPECT_NE(out.find("At least one error"), std::string::npos) << out;

  // Only standard error is captured here, so the bytes of the damaged entry, if printed, do not
  // mix with the message.
  ASSERT_EQ(qt::Run(Tool() + " zip cat " + damaged + " bad.txt 2>&1 >/dev/null", &out), 1) << out;
  EXPECT_NE(out.find("bad.txt: bad CRC-32"), std::string::npos) << out;

  ASSERT_EQ(Quarn("zip extract " + damaged + " -d " + qt::Quote(dir_ / "d"), &out), 1) << out;
  EXPECT_NE(out.find("bad.txt: bad CRC-32"), std::string::npos) << out;
  // The good entry is extracted without a word, and its file is checked next: one bad entry does
  // not stop the rest.
  EXPECT_EQ(out.find("good.txt"), std::string::npos) << "only bad entries are named:\n" << out;
  EXPECT_TRUE(fs::exists(dir_ / "d/good.txt"));
}

TEST_F(ZipTool, RefusalsSayWhy) {
  struct Case {
    // A std::string, unlike the literals in the other tables, because most rows are put together
    // from paths known only at run time.
    std::string args;
    int status;
    const char* said;
  };
  qt::WriteFile(dir_ / "not.zip", std::string("this is not an archive"));
  // A regular file at the place where one row asks for the target folder, so the folder cannot be
  // made.
  qt::WriteFile(dir_ / "plain", std::string("x"));
  Python(
      "import zipfile\n"
      "with zipfile.ZipFile('evil.zip', 'w') as z:\n"
      "    z.writestr('ok.txt', 'ok')\n"
      "    z.writestr('../escaped.txt', 'gotcha')\n");
  // Status 1 is for archives and targets that cannot be used, 2 for a command line that is wrong
  // in itself, such as an unknown subcommand or option.
  const Case cases[] = {
      {"zip list " + qt::Quote(dir_ / "missing.zip"), 1, "No such file"},
      {"zip list " + qt::Quote(dir_ / "not.zip"), 1, "not a ZIP archive"},
      {"zip list " + qt::Quote(dir_.path()), 1, "is a folder"},
      {"zip extract " + archive_ + " -d " + qt::Quote(dir_ / "plain"), 1, "cannot make the target folder"},
      {"zip extract " + qt::Quote(dir_ / "evil.zip") + " -d " + qt::Quote(dir_ / "e"), 1, "outside the target folder"},
      {"zip frobnicate " + archive_, 2, "unknown subcommand 'frobnicate'"},
      {"zip", 2, "missing subcommand"},
      {"zip list", 2, "missing argument"},
      {"zip list " + archive_ + " --bogus", 2, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Quarn(c.args, &out), c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.args << " said:\n" << out;
  }
  // The target was the folder e, so ../escaped.txt would have landed right here, beside it.
  EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
}

}  // namespace
