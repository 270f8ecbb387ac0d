// quarn zip list|extract|cat|test over archives made at test time by Info-ZIP
// zip and Python's zipfile, and over damaged and hostile ones.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "test_util.h"

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

std::string Tool() { return QUARN_TOOL_PATH; }

int Quarn(const std::string& args, std::string* out = nullptr) {
  return qt::Run(Tool() + " " + args + " 2>&1", out);
}

// A small tree zipped by Info-ZIP zip: text, binary, an empty file, folders.
class ZipTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qt::HaveProgram("zip") || !qt::HaveProgram("python3")) GTEST_SKIP() << "needs zip and python3";
    fs::create_directories(dir_ / "tree/docs/deep");
    qt::WriteFile(dir_ / "tree/readme.txt", qt::TextBytes(20000, 3));
    qt::WriteFile(dir_ / "tree/docs/a.txt", qt::TextBytes(3000, 4));
    qt::WriteFile(dir_ / "tree/docs/deep/b.bin", qt::RandomBytes(70000, 5));
    qt::WriteFile(dir_ / "tree/empty", std::string());
    // A fixed modification time, so that the restored time can be checked.
    ASSERT_EQ(qt::Run("touch -d '2021-06-15 10:20:30' " + qt::Quote(dir_ / "tree/docs/a.txt")), 0);
    ASSERT_EQ(qt::Run("cd " + qt::Quote(dir_ / "tree") + " && zip -qr ../t.zip ."), 0);
    archive_ = qt::Quote(dir_ / "t.zip");
  }

  std::string Python(const std::string& script) {
    qt::WriteFile(dir_ / "script.py", script);
    std::string out;
    EXPECT_EQ(qt::Run("cd " + qt::Quote(dir_.path()) + " && python3 script.py 2>&1", &out), 0) << out;
    return out;
  }

  qt::TempDir dir_;
  std::string archive_;
};

TEST_F(ZipTool, ListShowsEveryEntryAndFiltersByPattern) {
  std::string out;
  ASSERT_EQ(Quarn("zip list " + archive_, &out), 0) << out;
  for (const char* name : {"readme.txt", "docs/", "docs/a.txt", "docs/deep/b.bin", "empty"}) {
    EXPECT_NE(out.find(name), std::string::npos) << name << " missing from\n" << out;
  }
  EXPECT_NE(out.find("20000"), std::string::npos);
  EXPECT_NE(out.find("2021-06-15 10:20"), std::string::npos) << out;

  ASSERT_EQ(Quarn("zip list " + archive_ + " 'docs/.*\\.txt'", &out), 0) << out;
  EXPECT_NE(out.find("docs/a.txt"), std::string::npos);
  EXPECT_EQ(out.find("readme.txt"), std::string::npos) << "the pattern keeps only what it matches";
  EXPECT_NE(out.find("1 file"), std::string::npos) << out;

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
  EXPECT_EQ(verdict, "same\n");

  ASSERT_EQ(Quarn("zip list -v " + archive_, &out), 0) << out;
  const std::string crc = Python(
      "import zipfile\nprint('%08x' % zipfile.ZipFile('t.zip').getinfo('docs/deep/b.bin').CRC, end='')\n");
  EXPECT_NE(out.find(crc), std::string::npos) << "CRC-32 " << crc << " not in\n" << out;
  EXPECT_NE(out.find("Defl"), std::string::npos);
}

TEST_F(ZipTool, ExtractRestoresContentTimesAndHonoursLeaveOut) {
  std::string out;
  ASSERT_EQ(Quarn("zip extract " + archive_ + " -d " + qt::Quote(dir_ / "out"), &out), 0) << out;
  EXPECT_EQ(qt::Run("diff -r " + qt::Quote(dir_ / "tree") + " " + qt::Quote(dir_ / "out")), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out/docs/a.txt").c_str(), &st), 0);
  struct stat original {};
  ASSERT_EQ(::stat((dir_ / "tree/docs/a.txt").c_str(), &original), 0);
  EXPECT_NEAR(double(st.st_mtime), double(original.st_mtime), 2.0) << "DOS times have two-second steps";

  ASSERT_EQ(Quarn("zip extract " + archive_ + " -d " + qt::Quote(dir_ / "part") + " --leave-out DOCS/ -x README.TXT",
                  &out), 0) << out;
  EXPECT_TRUE(fs::exists(dir_ / "part/empty"));
  EXPECT_FALSE(fs::exists(dir_ / "part/docs"));
  EXPECT_FALSE(fs::exists(dir_ / "part/readme.txt"));
}

TEST_F(ZipTool, CatWritesOneEntry) {
  std::string out;
  ASSERT_EQ(qt::Run(Tool() + " zip cat " + archive_ + " DOCS/A.TXT > " + qt::Quote(dir_ / "a.txt")), 0);
  EXPECT_EQ(qt::ReadFile(dir_ / "a.txt"), qt::ReadFile(dir_ / "tree/docs/a.txt"));
  EXPECT_EQ(Quarn("zip cat " + archive_ + " nothing.txt", &out), 1);
  EXPECT_NE(out.find("no entry 'nothing.txt'"), std::string::npos) << out;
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
  ASSERT_EQ(Quarn("zip test " + damaged, &out), 1) << out;
  EXPECT_NE(out.find("bad.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("bad CRC"), std::string::npos) << out;
  EXPECT_NE(out.find("At least one error"), std::string::npos) << out;

  ASSERT_EQ(qt::Run(Tool() + " zip cat " + damaged + " bad.txt 2>&1 >/dev/null", &out), 1) << out;
  EXPECT_NE(out.find("bad.txt: bad CRC-32"), std::string::npos) << out;

  ASSERT_EQ(Quarn("zip extract " + damaged + " -d " + qt::Quote(dir_ / "d"), &out), 1) << out;
  EXPECT_NE(out.find("bad.txt: bad CRC-32"), std::string::npos) << out;
  EXPECT_EQ(out.find("good.txt"), std::string::npos) << "only bad entries are named:\n" << out;
  EXPECT_TRUE(fs::exists(dir_ / "d/good.txt"));
}

TEST_F(ZipTool, RefusalsSayWhy) {
  struct Case {
    std::string args;
    int status;
    const char* said;
  };
  qt::WriteFile(dir_ / "not.zip", std::string("this is not an archive"));
  qt::WriteFile(dir_ / "plain", std::string("x"));
  Python(
      "import zipfile\n"
      "with zipfile.ZipFile('evil.zip', 'w') as z:\n"
      "    z.writestr('ok.txt', 'ok')\n"
      "    z.writestr('../escaped.txt', 'gotcha')\n");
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
  EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
}

}  // namespace
