// quarn gzip and quarn gunzip from a shell, with gzip and pigz as the peers
// that read what they write and write what they read.
#include "test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

std::string Tool() { return QUARN_TOOL_PATH; }

class GzipTool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"gzip", "pigz"})
      if (!qt::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Runs a shell command in the scratch folder; output gets stdout+stderr
  // unless the command redirects them itself.
  int Sh(const std::string& command, std::string* output = nullptr) {
    return qt::Run("cd " + qt::Quote(dir.path()) + " && " + command, output);
  }
  int Quarn(const std::string& args, std::string* output = nullptr) {
    return Sh(Tool() + " " + args + " 2>&1", output);
  }
  bool Exists(const std::string& name) const { return fs::exists(dir / name); }
  std::vector<uint8_t> Read(const std::string& name) const { return qt::ReadFile(dir / name); }

  qt::TempDir dir;
  const std::vector<uint8_t> text = qt::TextBytes(300000, 41);
};

// One file through the usual life of a gzip file, step by step: each step's
// status, message and the files that exist afterwards.
TEST_F(GzipTool, FollowsGzipConventionsForFiles) {
  qt::WriteFile(dir / "data", text);
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0640), 0);
  struct Step {
    const char* args;
    int status;
    const char* message;  // expected in the output ("" for none)
    bool data, gz;        // whether "data" and "data.gz" exist afterwards
  };
  const Step steps[] = {
      {"gzip data", 0, "", false, true},
      {"gzip data.gz", 1, "already has .gz suffix", false, true},
      {"gunzip data.gz", 0, "", true, false},
      {"gzip -k data", 0, "", true, true},
      {"gzip data", 1, "already exists; not overwritten", true, true},
      {"gunzip data.gz", 1, "already exists; not overwritten", true, true},
      {"gunzip -f data.gz", 0, "", true, false},
      {"gzip --keep data", 0, "", true, true},
      {"gzip -f data", 0, "", false, true},
      {"gunzip -k -v data.gz", 0, "written to data", true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    std::string out;
    EXPECT_EQ(Quarn(s.args, &out), s.status);
    if (*s.message) {
      EXPECT_NE(out.find(s.message), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(Exists("data"), s.data);
    EXPECT_EQ(Exists("data.gz"), s.gz);
    if (s.data) {
      EXPECT_EQ(Read("data"), text);
    }
    if (s.gz) {
      std::string plain;
      EXPECT_EQ(Sh("gzip -dc data.gz", &plain), 0);
      EXPECT_EQ(plain, std::string(text.begin(), text.end()));
    }
  }
  // gzip's habits: the output has the source's permission bits.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(GzipTool, RefusesBadSourcesClearlyAndLeavesNothingBehind) {
  qt::WriteFile(dir / "empty", std::string());
  qt::WriteFile(dir / "nothing.gz", std::string());
  qt::WriteFile(dir / "notgzip.gz", text);
  qt::WriteFile(dir / "plain", text);
  ASSERT_EQ(Sh("gzip -c plain > good.gz && head -c 5000 good.gz > cut.gz && cp good.gz bad.gz"), 0);
  {
    auto bad = Read("bad.gz");
    bad[bad.size() - 7] ^= 0x40;  // the check value
    qt::WriteFile(dir / "bad.gz", bad);
  }
  fs::create_directory(dir / "folder");
  const std::string longName(253, 'n');  // its .gz name is too long to create
  qt::WriteFile(dir / longName, text);
  struct Case {
    const char* what;
    std::string args;
    const char* message;
    const char* left;  // a file that must not exist afterwards ("" for none)
    int status = 1;
  };
  const Case cases[] = {
      {"empty file", "gzip empty", "empty -- nothing to compress", "empty.gz"},
      {"empty gzip file", "gunzip nothing.gz", "empty -- not gzip data", "nothing"},
      {"not gzip data", "gunzip notgzip.gz", "not in gzip format", "notgzip"},
      {"truncated", "gunzip cut.gz", "cut.gz: unexpected end of file", "cut"},
      {"bad check value", "gunzip bad.gz", "bad.gz: corrupt gzip data", "bad"},
      {"missing file", "gzip missing", "missing: No such file", "missing.gz"},
      {"a folder", "gzip folder", "is a directory", "folder.gz"},
      {"unknown suffix", "gunzip plain", "unknown suffix", ""},
      {"destination cannot be made", "gzip " + longName, "cannot create", ""},
      {"unknown option", "gzip --fast plain", "unknown option --fast", "plain.gz", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(Quarn(c.args, &out), c.status);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    if (*c.left) {
      EXPECT_FALSE(Exists(c.left));
    }
  }
  // The sources are all still there.
  for (const char* name : {"empty", "nothing.gz", "notgzip.gz", "plain", "cut.gz", "bad.gz"}) {
    EXPECT_TRUE(Exists(name)) << name;
  }
  EXPECT_TRUE(Exists(longName));
}

TEST_F(GzipTool, GoesOnAfterAFailedFileAndReportsIt) {
  qt::WriteFile(dir / "a", text);
  qt::WriteFile(dir / "b", std::string());
  qt::WriteFile(dir / "c", text);
  std::string out;
  EXPECT_EQ(Quarn("gzip a b c", &out), 1);
  EXPECT_TRUE(Exists("a.gz"));
  EXPECT_TRUE(Exists("c.gz"));
  EXPECT_TRUE(Exists("b"));
  EXPECT_FALSE(Exists("b.gz"));
}

TEST_F(GzipTool, StandardInputAndOutput) {
  qt::WriteFile(dir / "plain", text);
  ASSERT_EQ(Sh("head -c 100000 plain > part && pigz -c plain > multi.gz && pigz -c part >> multi.gz && "
               "gzip -9 -c plain > nine.gz && head -c 3000 nine.gz > cut.gz"),
            0);
  struct Case {
    const char* what;
    const char* command;  // writes "out" in the scratch folder
    int status;
    size_t size;  // of "out" when the status is 0
  };
  const Case cases[] = {
      {"gzip through pipes, read by gzip", "cat plain | QUARN gzip | gzip -d > out", 0, text.size()},
      {"gzip -c, read by pigz", "QUARN gzip -c plain | pigz -d > out", 0, text.size()},
      {"gzip of standard input with -", "QUARN gzip - < plain | gzip -d > out", 0, text.size()},
      {"gunzip of several members from a pipe", "cat multi.gz | QUARN gunzip > out", 0, text.size() + 100000},
      {"gunzip -c of gzip -9", "QUARN gunzip -c nine.gz > out", 0, text.size()},
      {"gunzip -c refuses data that is not gzip", "QUARN gunzip -c plain > out", 1, 0},
      {"gunzip -c -f copies it unchanged", "QUARN gunzip -c -f plain > out", 0, text.size()},
      {"gunzip of truncated data from a pipe", "cat cut.gz | QUARN gunzip > out", 1, 0},
      {"gzip of empty input", "QUARN gzip < /dev/null > out", 1, 0},
      {"gunzip of empty input", "QUARN gunzip < /dev/null > out", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string command = c.command;
    for (size_t at; (at = command.find("QUARN")) != std::string::npos;) command.replace(at, 5, Tool());
    std::string messages;
    EXPECT_EQ(Sh("{ " + command + "; } 2>err; status=$?; cat err; exit $status", &messages), c.status) << messages;
    if (c.status != 0) {
      EXPECT_NE(messages.find("quarn "), std::string::npos) << "a failure says why: " << messages;
      continue;
    }
    // The second member of multi.gz repeats the start of the text.
    const auto out = Read("out");
    ASSERT_EQ(out.size(), c.size);
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != text[i % text.size()]) {
        ADD_FAILURE() << "differs at " << i;
        break;
      }
    }
    EXPECT_TRUE(Exists("plain")) << "-c and pipes keep the source";
  }
}

}  // namespace
