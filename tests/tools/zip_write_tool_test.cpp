// quarn zip create|add|delete|copy, checked with unzip and Python's zipfile:
// what goes into the archive, names, times and modes, and that a command
// that fails leaves the user's files exactly as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "test_util.h"

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

std::string Tool() { return QUARN_TOOL_PATH; }

class ZipWriteTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qt::HaveProgram("unzip") || !qt::HaveProgram("python3")) GTEST_SKIP() << "needs unzip and python3";
    fs::create_directories(dir_ / "tree/docs/deep");
    fs::create_directories(dir_ / "tree/empty folder");
    qt::WriteFile(dir_ / "tree/readme.txt", qt::TextBytes(20000, 3));
    qt::WriteFile(dir_ / "tree/docs/a b.txt", qt::TextBytes(3000, 4));
    qt::WriteFile(dir_ / "tree/docs/deep/b.bin", qt::RandomBytes(70000, 5));
    qt::WriteFile(dir_ / "tree/empty", std::string());
    qt::WriteFile(dir_ / "tree/run.sh", std::string("#!/bin/sh\necho hi\n"));
    fs::permissions(dir_ / "tree/run.sh", fs::perms(0755));
    // A time with nanoseconds and an odd second, which the DOS field cannot hold.
    EXPECT_EQ(qt::Run("touch -d '2021-06-15 10:20:31.123456789' " + qt::Quote(dir_ / "tree/docs/a b.txt")), 0);
  }

  // The tool run in dir_ (so that relative paths name entries), with its
  // standard error in out.
  int Quarn(const std::string& args, std::string* out = nullptr) {
    return qt::Run("cd " + qt::Quote(dir_.path()) + " && " + Tool() + " " + args + " 2>&1", out);
  }

  std::string Python(const std::string& script) {
    qt::WriteFile(dir_ / "script.py", script);
    std::string out;
    EXPECT_EQ(qt::Run("cd " + qt::Quote(dir_.path()) + " && python3 script.py 2>&1", &out), 0) << out;
    return out;
  }

  // The entry names as unzip lists them, one per line.
  std::string Names(const std::string& archive) {
    std::string out;
    EXPECT_EQ(qt::Run("unzip -Z1 " + qt::Quote(dir_ / archive), &out), 0) << out;
    return out;
  }

  bool UnzipTests(const std::string& archive) {
    std::string out;
    const int status = qt::Run("unzip -tqq " + qt::Quote(dir_ / archive) + " 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    return status == 0;
  }

  // The names of the files in dir_ itself: a failed command leaves no
  // temporary file behind.
  std::set<std::string> FilesHere() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }

  qt::TempDir dir_;
};

TEST_F(ZipWriteTool, CreateKeepsContentsTimesAndModes) {
  std::string out;
  ASSERT_EQ(Quarn("zip create t.zip tree", &out), 0) << out;
  EXPECT_NE(out.find("created t.zip: 9 entries"), std::string::npos) << out;
  ASSERT_TRUE(UnzipTests("t.zip"));
  EXPECT_EQ(Names("t.zip"),
            "tree/\ntree/docs/\ntree/docs/a b.txt\ntree/docs/deep/\ntree/docs/deep/b.bin\ntree/empty\n"
            "tree/empty folder/\ntree/readme.txt\ntree/run.sh\n");
  ASSERT_EQ(qt::Run("unzip -qq -d " + qt::Quote(dir_ / "u") + " " + qt::Quote(dir_ / "t.zip")), 0);
  EXPECT_EQ(qt::Run("diff -r " + qt::Quote(dir_ / "tree") + " " + qt::Quote(dir_ / "u/tree")), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "u/tree/empty folder"));
  // unzip restores the mode of an archive made on Unix, and the time from
  // the DOS field (2 s steps, local time).
  EXPECT_EQ(fs::status(dir_ / "u/tree/run.sh").permissions() & fs::perms::all, fs::perms(0755));
  Python(
      "import zipfile\n"
      "z = zipfile.ZipFile('t.zip')\n"
      "i = z.getinfo('tree/docs/a b.txt')\n"
      "assert i.date_time == (2021, 6, 15, 10, 20, 30), i.date_time\n"
      "assert i.external_attr >> 16 == 0o100644, oct(i.external_attr)\n"
      "assert z.getinfo('tree/run.sh').external_attr >> 16 == 0o100755\n"
      "assert z.getinfo('tree/docs/').external_attr >> 16 == 0o40755\n"
      "assert z.getinfo('tree/readme.txt').compress_type == zipfile.ZIP_DEFLATED\n");
  // The exact time, to the 100 ns tick, for the tool's own extraction.
  ASSERT_EQ(Quarn("zip extract -q t.zip -d q", &out), 0) << out;
  struct stat before {}, after {};
  ASSERT_EQ(::stat((dir_ / "tree/docs/a b.txt").c_str(), &before), 0);
  ASSERT_EQ(::stat((dir_ / "q/tree/docs/a b.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec / 100, before.st_mtim.tv_nsec / 100);
}

// Each level option gives deflate data exactly as zlib makes it at that
// level, or stored data.
TEST_F(ZipWriteTool, LevelOptions) {
  struct Case {
    const char* option;
    int level;  // 0: stored
  } cases[] = {{"-0", 0}, {"--store", 0}, {"-1", 1}, {"-3", 3}, {"--level 5", 5}, {"--level=8", 8}, {"-9", 9}, {"", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::string out;
    // With --zlib, zlib's own bytes at the level; without, another
    // deflater's, which must read back the same.
    ASSERT_EQ(Quarn(std::string("zip create -q ") + c.option + " f.zip tree/readme.txt", &out), 0) << out;
    Python(
        "import zipfile\n"
        "z = zipfile.ZipFile('f.zip')\n"
        "i = z.getinfo('tree/readme.txt')\n"
        "assert i.compress_type == (zipfile.ZIP_STORED if " + std::to_string(c.level) + " == 0 else zipfile.ZIP_DEFLATED)\n"
        "assert z.read(i) == open('tree/readme.txt', 'rb').read()\n");
    fs::remove(dir_ / "f.zip");
    ASSERT_EQ(Quarn(std::string("zip create -q --zlib ") + c.option + " l.zip tree/readme.txt", &out), 0) << out;
    Python(
        "import zipfile, zlib\n"
        "level = " + std::to_string(c.level) + "\n"
        "z = zipfile.ZipFile('l.zip')\n"
        "i = z.getinfo('tree/readme.txt')\n"
        "data = open('tree/readme.txt', 'rb').read()\n"
        "f = open('l.zip', 'rb'); f.seek(i.header_offset + 26)\n"
        "n, m = int.from_bytes(f.read(2), 'little'), int.from_bytes(f.read(2), 'little')\n"
        "f.seek(i.header_offset + 30 + n + m); stored = f.read(i.compress_size)\n"
        "if level == 0:\n"
        "    assert i.compress_type == zipfile.ZIP_STORED and stored == data\n"
        "else:\n"
        "    c = zlib.compressobj(level, zlib.DEFLATED, -15)\n"
        "    assert i.compress_type == zipfile.ZIP_DEFLATED\n"
        "    assert stored == c.compress(data) + c.flush(), 'not zlib level %d' % level\n"
        "assert z.read(i) == data\n");
    fs::remove(dir_ / "l.zip");
  }
  std::string out;
  EXPECT_EQ(Quarn("zip create --level 10 l.zip tree", &out), 2) << out;
  EXPECT_FALSE(fs::exists(dir_ / "l.zip"));
}

// -j: any number of threads makes the same archive, byte for byte, with
// files deflated whole, in pieces (past 16 MiB) and stored, by either
// deflater; the messages are the same too.
TEST_F(ZipWriteTool, ThreadCountsMakeTheSameArchive) {
  qt::WriteFile(dir_ / "tree/docs/big.txt", qt::TextBytes((17 << 20) + 5, 6));
  qt::WriteFile(dir_ / "tree/docs/big.bin", qt::RandomBytes((5 << 20) + 3, 7));
  for (int i = 0; i < 50; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    qt::WriteFile(dir_ / "tree/docs" / name, qt::TextBytes(size_t(i) * 97, uint32_t(i)));
  }
  std::string out;
  // A first run reads every file once, so that no later one changes their
  // access times (which the entries record).
  ASSERT_EQ(Quarn("zip create -q warm.zip tree", &out), 0) << out;
  std::string verbose;
  for (const char* level : {"-6", "-0", "-1 --zlib"}) {
    SCOPED_TRACE(level);
    std::string first, firstOut;
    for (const char* threads : {"-j 1", "-j 3", "", "--threads=16"}) {
      SCOPED_TRACE(threads);
      fs::remove(dir_ / "j.zip");
      ASSERT_EQ(Quarn(std::string("zip create -v ") + level + " " + threads + " j.zip tree", &out), 0) << out;
      const std::vector<uint8_t> bytes = qt::ReadFile(dir_ / "j.zip");
      const std::string archive(bytes.begin(), bytes.end());
      if (first.empty()) {
        first = archive;
        firstOut = out;
        EXPECT_TRUE(UnzipTests("j.zip"));
      } else {
        EXPECT_TRUE(archive == first) << "differs from -j 1";
        EXPECT_EQ(out, firstOut);
      }
    }
    verbose = firstOut;
  }
  EXPECT_NE(verbose.find("  adding: tree/docs/big.txt"), std::string::npos) << verbose;
  ASSERT_EQ(Quarn("zip create --help", &out), 0);
  EXPECT_NE(out.find("-j N"), std::string::npos) << out;
  ASSERT_EQ(Quarn("zip add --help", &out), 0);
  EXPECT_NE(out.find("-j N"), std::string::npos) << out;
}

// Files are read in 1 MiB pieces: sizes around a piece's arrive whole.
TEST_F(ZipWriteTool, FileSizesAroundAReadPiece) {
  const size_t sizes[] = {0, 1, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 3 << 20};
  fs::create_directory(dir_ / "sizes");
  for (size_t n : sizes) qt::WriteFile(dir_ / "sizes" / std::to_string(n), qt::RandomBytes(n, uint32_t(n)));
  std::string out;
  ASSERT_EQ(Quarn("zip create -q -1 s.zip sizes", &out), 0) << out;
  ASSERT_TRUE(UnzipTests("s.zip"));
  ASSERT_EQ(qt::Run("unzip -qq -d " + qt::Quote(dir_ / "u") + " " + qt::Quote(dir_ / "s.zip")), 0);
  for (size_t n : sizes) EXPECT_EQ(qt::ReadFile(dir_ / "u/sizes" / std::to_string(n)), qt::RandomBytes(n, uint32_t(n))) << n;
}

// Entry names are relative: no leading '/', no "..", no "." segments.
TEST_F(ZipWriteTool, EntryNamesAreRelative) {
  struct Case {
    std::string cwd, operand, names;
  } cases[] = {
      {"tree", ".", "docs/\ndocs/a b.txt\ndocs/deep/\ndocs/deep/b.bin\nreadme.txt\n"},
      {"tree/docs", "../readme.txt", "readme.txt\n"},
      {"tree", "./docs/deep/", "docs/deep/\ndocs/deep/b.bin\n"},
      {"tree", (dir_ / "tree/docs/deep").string(), ""},  // filled in below
  };
  cases[3].names = (dir_ / "tree/docs/deep").string().substr(1) + "/\n" +
                   (dir_ / "tree/docs/deep/b.bin").string().substr(1) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operand);
    std::string out;
    ASSERT_EQ(qt::Run("cd " + qt::Quote(dir_ / c.cwd) + " && " + Tool() + " zip create -q " +
                          qt::Quote(dir_ / "n.zip") + " " + qt::Quote(c.operand) + " --leave-out empty" +
                          " --leave-out 'EMPTY FOLDER/' -x run.sh 2>&1",
                      &out),
              0)
        << out;
    EXPECT_EQ(Names("n.zip"), c.names);
    fs::remove(dir_ / "n.zip");
  }
}

// Links to files go in with their contents; a link back up the tree is not
// followed, a dangling link and a pipe are passed over, each with a note;
// the archive never takes itself in.
TEST_F(ZipWriteTool, LinksPipesAndTheArchiveItself) {
  fs::create_symlink("readme.txt", dir_ / "tree/linked.txt");
  fs::create_directory_symlink("..", dir_ / "tree/docs/up");
  fs::create_symlink("nowhere", dir_ / "tree/dangling");
  ASSERT_EQ(::mkfifo((dir_ / "tree/pipe").c_str(), 0644), 0);
  std::string out;
  ASSERT_EQ(Quarn("zip create tree/self.zip tree", &out), 0) << out;
  EXPECT_NE(out.find("tree/docs/up: a symbolic link back into a folder"), std::string::npos) << out;
  EXPECT_NE(out.find("tree/dangling: a symbolic link to nothing"), std::string::npos) << out;
  EXPECT_NE(out.find("tree/pipe: not a file or a folder"), std::string::npos) << out;
  ASSERT_TRUE(UnzipTests("tree/self.zip"));
  const std::string names = Names("tree/self.zip");
  EXPECT_NE(names.find("tree/linked.txt\n"), std::string::npos) << names;
  for (const char* absent : {"self.zip", "up", "dangling", "pipe", ".quarn"})
    EXPECT_EQ(names.find(absent), std::string::npos) << absent << " in\n" << names;
  std::string linked;
  ASSERT_EQ(qt::Run("unzip -p " + qt::Quote(dir_ / "tree/self.zip") + " tree/linked.txt", &linked), 0);
  const std::vector<uint8_t> readme = qt::TextBytes(20000, 3);
  EXPECT_EQ(linked, std::string(readme.begin(), readme.end()));
}

// A command that fails or is refused leaves what was there byte for byte,
// and no archive or temporary file where there was none.
TEST_F(ZipWriteTool, FailuresLeaveFilesAsTheyWere) {
  std::string out;
  ASSERT_EQ(Quarn("zip create -q old.zip tree/readme.txt", &out), 0) << out;
  const std::vector<uint8_t> old = qt::ReadFile(dir_ / "old.zip");
  qt::WriteFile(dir_ / "tree/README.TXT", std::string("same name in another case"));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  const std::set<std::string> files = FilesHere();
  struct Case {
    std::string args;
    int status;
    const char* said;
  } cases[] = {
      {"zip create old.zip tree", 1, "old.zip: already exists (-f replaces it)"},
      {"zip create -f old.zip missing", 1, "missing: No such file"},
      {"zip create new.zip tree/readme.txt missing", 1, "missing: No such file"},
      {"zip create new.zip fifo", 1, "fifo: not a file or a folder"},
      {"zip create -f old.zip tree", 1, "differ only in case"},
      {"zip create tree new.zip", 1, "tree: is a folder"},
      {"zip add old.zip missing", 1, "missing: No such file"},
      {"zip create new.zip tree/readme.txt -x tree/readme.txt", 1, "nothing to add"},
      {"zip add old.zip tree/empty -x tree/empty", 1, "nothing to add"},
      {"zip add tree/readme.txt tree/empty", 1, "not a ZIP archive"},
      {"zip delete old.zip tree/readme.txt nothing.txt", 1, "no entry 'nothing.txt'"},
      {"zip delete old.zip --folder tree/docs", 1, "no folder entry"},
      {"zip delete old.zip --regex 'x.*'", 1, "no entry matches"},
      {"zip delete old.zip --regex '(('", 2, "invalid pattern"},
      {"zip delete old.zip", 2, "nothing to delete"},
      {"zip copy tree/readme.txt new.zip", 1, "not a ZIP archive"},
      {"zip copy old.zip old.zip", 1, "already exists"},
      {"zip create -7 --level x new.zip tree", 2, "--level takes 0"},
      {"zip create -j 0 new.zip tree", 2, "-j takes a number of threads"},
      {"zip create -j x new.zip tree", 2, "-j takes a number of threads"},
      {"zip add old.zip tree -j -2", 2, "-j takes a number of threads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Quarn(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(qt::ReadFile(dir_ / "old.zip"), old);
    EXPECT_EQ(FilesHere(), files);
  }
  EXPECT_EQ(qt::ReadFile(dir_ / "tree/readme.txt"), qt::TextBytes(20000, 3));
}

// A file that cannot be read part-way through: the entries added before it
// are dropped again, so the archive is as it was (in-place additions cut
// off), and a new archive is not left at all. Run unprivileged so that the
// file's permissions hold.
TEST_F(ZipWriteTool, AnUnreadableFileUndoesTheWholeCommand) {
  std::string out;
  ASSERT_EQ(Quarn("zip create -q old.zip tree/readme.txt", &out), 0) << out;
  fs::create_directory(dir_ / "more");
  qt::WriteFile(dir_ / "more/a.txt", qt::TextBytes(300000, 8));
  qt::WriteFile(dir_ / "more/b.txt", std::string("secret"));
  fs::permissions(dir_ / "more/b.txt", fs::perms(0));
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(dir_ / "old.zip", fs::perms(0666));
  const std::vector<uint8_t> old = qt::ReadFile(dir_ / "old.zip");
  const std::set<std::string> files = FilesHere();
  for (const char* command : {"zip add old.zip more", "zip create new.zip more", "zip create -f old.zip more"}) {
    SCOPED_TRACE(command);
    const int status = qt::InChild([&] { return Quarn(command) == 1 ? 0 : 1; }, true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qt::ReadFile(dir_ / "old.zip"), old);
    EXPECT_EQ(FilesHere(), files);
  }
}

// Past the file-size limit a write fails, as on a full disk: the command
// undoes what it wrote (in-place additions included) instead of dying.
TEST_F(ZipWriteTool, AFileSizeLimitUndoesTheWholeCommand) {
  std::string out;
  ASSERT_EQ(Quarn("zip create -q old.zip tree/readme.txt", &out), 0) << out;
  fs::create_directory(dir_ / "big");
  qt::WriteFile(dir_ / "big/r.bin", qt::RandomBytes(3 << 20, 9));
  ASSERT_EQ(Quarn("zip create -q -0 big.zip big", &out), 0) << out;
  const std::vector<uint8_t> old = qt::ReadFile(dir_ / "old.zip");
  const std::set<std::string> files = FilesHere();
  for (const char* command : {"zip add old.zip big", "zip create -f old.zip big", "zip create new.zip big",
                              "zip copy -f big.zip old.zip"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Quarn(std::string("--version >/dev/null && ulimit -f 1024 && ") + Tool() + " " + command, &out), 1)
        << out;
    EXPECT_NE(out.find("full"), std::string::npos) << out;
    EXPECT_EQ(qt::ReadFile(dir_ / "old.zip"), old);
    EXPECT_EQ(FilesHere(), files);
  }
}

TEST_F(ZipWriteTool, AddAppendsInPlaceAndReplaces) {
  std::string out;
  ASSERT_EQ(Quarn("zip add -q t.zip tree/docs", &out), 0) << out;  // made when missing
  const std::vector<uint8_t> before = qt::ReadFile(dir_ / "t.zip");
  ASSERT_EQ(Quarn("zip add t.zip tree/readme.txt", &out), 0) << out;
  EXPECT_NE(out.find("updated t.zip: 1 entry"), std::string::npos) << out;
  // Written in place: everything up to the old directory is still there.
  const std::vector<uint8_t> after = qt::ReadFile(dir_ / "t.zip");
  const size_t end = before.size() - 22;  // no comment
  const size_t data = before[end + 16] | before[end + 17] << 8 | before[end + 18] << 16 | size_t(before[end + 19]) << 24;
  ASSERT_GT(after.size(), before.size());
  ASSERT_LT(data, before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + long(data), after.begin()));

  qt::WriteFile(dir_ / "tree/docs/a b.txt", std::string("changed"));
  ASSERT_EQ(Quarn("zip add -v t.zip tree/docs/a\\ b.txt", &out), 0) << out;
  EXPECT_NE(out.find("updating: tree/docs/a b.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("1 replaced"), std::string::npos) << out;
  ASSERT_TRUE(UnzipTests("t.zip"));
  std::string content;
  ASSERT_EQ(qt::Run("unzip -p " + qt::Quote(dir_ / "t.zip") + " 'tree/docs/a b.txt'", &content), 0);
  EXPECT_EQ(content, "changed");
  const std::string names = Names("t.zip");
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 5) << names;

  // Adding a folder again keeps the entries below it that are gone from disk.
  fs::remove(dir_ / "tree/docs/deep/b.bin");
  qt::WriteFile(dir_ / "tree/docs/new.txt", std::string("new"));
  ASSERT_EQ(Quarn("zip add t.zip tree/docs", &out), 0) << out;
  ASSERT_TRUE(UnzipTests("t.zip"));
  const std::string now = Names("t.zip");
  for (const char* name : {"tree/docs/deep/b.bin\n", "tree/docs/new.txt\n", "tree/readme.txt\n", "tree/docs/\n"})
    EXPECT_NE(now.find(name), std::string::npos) << name << " missing from\n" << now;
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 6) << now;
}

TEST_F(ZipWriteTool, DeleteNamesWhatWent) {
  std::string out;
  ASSERT_EQ(Quarn("zip create -q t.zip tree", &out), 0) << out;
  // readme.txt matched twice over, run.sh by a pattern in another case.
  ASSERT_EQ(Quarn("zip delete t.zip TREE/README.TXT tree/readme.txt --folder tree/docs --regex '.*\\.SH' "
                  "--regex '.*/r[a-z]+\\.txt'", &out), 0) << out;
  for (const char* gone : {"deleting: tree/readme.txt", "deleting: tree/docs/", "deleting: tree/docs/deep/b.bin",
                           "deleting: tree/run.sh", "deleted 6 entries from t.zip"})
    EXPECT_NE(out.find(gone), std::string::npos) << gone << " not in\n" << out;
  ASSERT_TRUE(UnzipTests("t.zip"));
  EXPECT_EQ(Names("t.zip"), "tree/\ntree/empty\ntree/empty folder/\n");
  ASSERT_EQ(Quarn("zip delete -q t.zip 'tree/empty folder/'", &out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(Names("t.zip"), "tree/\ntree/empty\n");
}

// A file name that holds control characters is named escaped as it goes in
// and out, and goes into the archive exact.
TEST_F(ZipWriteTool, NamesAreEscapedInMessages) {
  fs::create_directories(dir_ / "odd");
  qt::WriteFile(dir_ / "odd/clear\x1b[2J\nline", std::string("x"));
  qt::WriteFile(dir_ / "odd/one", std::string("1"));
  std::string out;
  ASSERT_EQ(Quarn("zip create -v o.zip odd", &out), 0) << out;
  EXPECT_NE(out.find("  adding: odd/clear^[[2J^Jline\n"), std::string::npos) << out;
  EXPECT_NE(out.find("created o.zip: 3 entries"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(Python("import zipfile\nprint(sorted(zipfile.ZipFile('o.zip').namelist()))\n"),
            "['odd/', 'odd/clear\\x1b[2J\\nline', 'odd/one']\n");
  ASSERT_EQ(Quarn("zip add -v o.zip odd/one", &out), 0) << out;
  EXPECT_NE(out.find("updating: odd/one\nupdated o.zip: 1 entry (1 B), 1 replaced"), std::string::npos) << out;
  ASSERT_EQ(Quarn("zip delete o.zip --regex 'odd/c[\\s\\S]*'", &out), 0) << out;
  EXPECT_NE(out.find("deleting: odd/clear^[[2J^Jline\ndeleted 1 entry from o.zip"), std::string::npos) << out;
}

TEST_F(ZipWriteTool, CopyKeepsStoredBytes) {
  std::string out;
  ASSERT_EQ(Quarn("zip create -q -9 t.zip tree", &out), 0) << out;
  ASSERT_EQ(Quarn("zip copy t.zip c.zip --leave-out tree/docs/ -x TREE/EMPTY", &out), 0) << out;
  EXPECT_NE(out.find("copied 4 entries into c.zip"), std::string::npos) << out;
  Python(
      "import zipfile\n"
      "a, b = zipfile.ZipFile('t.zip'), zipfile.ZipFile('c.zip')\n"
      "names = [i.filename for i in a.infolist() if not i.filename.startswith('tree/docs/') and "
      "i.filename != 'tree/empty']\n"
      "assert [i.filename for i in b.infolist()] == names, b.namelist()\n"
      "for n in names:\n"
      "    x, y = a.getinfo(n), b.getinfo(n)\n"
      "    assert (x.CRC, x.compress_size, x.compress_type, x.date_time, x.external_attr) == "
      "(y.CRC, y.compress_size, y.compress_type, y.date_time, y.external_attr), n\n"
      "    assert a.read(n) == b.read(n)\n");
  ASSERT_EQ(Quarn("zip copy -f -q t.zip c.zip", &out), 0) << out;
  EXPECT_EQ(Names("c.zip"), Names("t.zip"));
}

// Entries the library cannot read (here bzip2) are named, never dropped
// without a word: delete says why it cannot take one, copy says which ones
// it left out and fails.
TEST_F(ZipWriteTool, UnreadableEntriesAreNamedByDeleteAndCopy) {
  Python(
      "import zipfile\n"
      "with zipfile.ZipFile('m.zip', 'w') as z:\n"
      "    z.writestr('a.txt', 'a', compress_type=zipfile.ZIP_DEFLATED)\n"
      "    z.writestr('b.bz2', 'b' * 100, compress_type=zipfile.ZIP_BZIP2)\n");
  const std::vector<uint8_t> before = qt::ReadFile(dir_ / "m.zip");
  std::string out;
  EXPECT_EQ(Quarn("zip delete m.zip B.BZ2", &out), 1);
  EXPECT_NE(out.find("b.bz2: method 12 (bzip2) not supported; an entry that cannot be read here cannot be deleted"),
            std::string::npos)
      << out;
  EXPECT_EQ(qt::ReadFile(dir_ / "m.zip"), before);

  EXPECT_EQ(Quarn("zip copy m.zip all.zip", &out), 1);
  EXPECT_NE(out.find("b.bz2: method 12 (bzip2) not supported; not copied"), std::string::npos) << out;
  EXPECT_NE(out.find("1 entry that cannot be read here was not copied"), std::string::npos) << out;
  EXPECT_EQ(Names("all.zip"), "a.txt\n");

  // Left out by the caller, it is not worth a word.
  EXPECT_EQ(Quarn("zip copy m.zip some.zip -x B.bz2", &out), 0) << out;
  EXPECT_EQ(out.find("not copied"), std::string::npos) << out;
}

}  // namespace
