// quarn deflate and quarn inflate, checked with zlib and gzip as references.
#include "codec_test_util.h"
#include "test_util.h"

#include <sys/stat.h>

#include <string>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

std::string Tool() { return QUARN_TOOL_PATH; }

class DeflateTool : public testing::Test {
 protected:
  qt::TempDir dir;
  std::vector<uint8_t> text = qt::TextBytes(700000, 31);
  fs::path in = dir / "in.txt";
  void SetUp() override { qt::WriteFile(in, text); }
};


TEST_F(DeflateTool, FormatsAndLevelsAreWhatZlibReads) {
  struct Case {
    const char* args;
    int zlibBits;
    int level;  // the level zlib reproduces the output with; -2: none (stored
                // blocks follow the pieces the input arrives in)
  };
  const Case cases[] = {
      {"", 15, 6},
      {"--format zlib -1", 15, 1},
      {"--level 9", 15, 9},
      {"-F gzip", 31, 6},
      {"--format=gzip -l 0", 31, -2},
      {"--format raw -9", -15, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto out = dir / "out.z";
    fs::remove(out);
    fs::remove(dir / "back.txt");
    ASSERT_EQ(qt::Run(Tool() + " deflate " + c.args + " " + qt::Quote(in) + " " + qt::Quote(out)), 0);
    const auto packed = qt::ReadFile(out);
    if (c.level != -2) {
      EXPECT_EQ(packed, qt::ZlibDeflate(text, c.level, c.zlibBits));
    }
    const auto back = qt::ZlibInflate(packed, c.zlibBits);
    EXPECT_TRUE(back.complete);
    EXPECT_EQ(back.data, text);
    // And the tool reads its own output back, through a pipe.
    const std::string format = c.zlibBits == -15 ? " --format raw" : "";
    EXPECT_EQ(qt::Run("cat " + qt::Quote(out) + " | " + Tool() + " inflate" + format + " > " +
                      qt::Quote(dir / "back.txt")),
              0);
    EXPECT_EQ(qt::ReadFile(dir / "back.txt"), text);
  }
}

TEST_F(DeflateTool, WorksWithGzipOverPipes) {
  if (!qt::HaveProgram("gzip")) GTEST_SKIP() << "gzip is not installed";
  const auto back = dir / "back.txt";
  ASSERT_EQ(qt::Run(Tool() + " deflate --format gzip < " + qt::Quote(in) + " | gzip -dc > " + qt::Quote(back)), 0);
  EXPECT_EQ(qt::ReadFile(back), text);
  for (const char* format : {"", " --format gzip"}) {
    SCOPED_TRACE(format);
    fs::remove(back);
    ASSERT_EQ(qt::Run("gzip -c " + qt::Quote(in) + " | " + Tool() + " inflate" + format + " - " + qt::Quote(back)),
              0);
    EXPECT_EQ(qt::ReadFile(back), text);
  }
  // zlib-wrapped data is not gzip.
  ASSERT_EQ(qt::Run(Tool() + " deflate " + qt::Quote(in) + " " + qt::Quote(dir / "in.z")), 0);
  EXPECT_EQ(qt::Run(Tool() + " inflate -f --format gzip " + qt::Quote(dir / "in.z") + " " + qt::Quote(back) +
                    " 2>/dev/null"),
            1);
}

TEST_F(DeflateTool, BadInputAndCommandLines) {
  const auto packed = qt::ZlibDeflate(text);
  auto corrupt = packed;
  corrupt[packed.size() / 2] ^= 0x55;
  qt::WriteFile(dir / "corrupt.z", corrupt);
  qt::WriteFile(dir / "truncated.z", std::vector<uint8_t>(packed.begin(), packed.end() - 3));
  qt::WriteFile(dir / "good.z", packed);
  const std::string d = qt::Quote(dir.path()) + "/";
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"inflate " + d + "corrupt.z " + d + "out", 1, "corrupt"},
      {"inflate " + d + "truncated.z " + d + "out", 1, "truncated"},
      {"inflate " + d + "in.txt " + d + "out", 1, "corrupt"},
      {"inflate --format raw " + d + "good.z " + d + "out", 1, "corrupt"},
      {"inflate " + d + "missing.z " + d + "out", 1, "cannot open"},
      {"deflate " + d + "in.txt " + d + "no/such/folder", 1, "No such file or directory"},
      {"deflate " + d + "in.txt " + d + std::string(300, 'n'), 1, "File name too long"},
      {"deflate --level 10 " + d + "in.txt " + d + "out", 2, "level must be 0 to 9"},
      {"deflate --format zip " + d + "in.txt " + d + "out", 2, "unknown format"},
      {"deflate --format auto " + d + "in.txt " + d + "out", 2, "unknown format"},
      {"deflate --level " , 2, "needs a value"},
      {"inflate --bogus " + d + "good.z", 2, "unknown option"},
      {"deflate " + d + "in.txt " + d + "out " + d + "third", 2, "too many arguments"},
      {"deflate " + d + "in.txt " + d + "./in.txt", 2, "are the same file"},
      {"inflate -f " + d + "in.txt " + d + "./in.txt", 2, "are the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string said;
    EXPECT_EQ(qt::Run(Tool() + " " + c.args + " 2>&1", &said), c.status);
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    // A failed run leaves no output behind, and the input is untouched.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(qt::ReadFile(in), text);
  }
  // Standard output appended to the input file is that file too.
  for (const char* name : {"in.txt", "good.z"}) {
    SCOPED_TRACE(name);
    const auto before = qt::ReadFile(dir / name);
    std::string said;
    EXPECT_EQ(qt::Run(Tool() + (name[0] == 'i' ? " deflate " : " inflate ") + d + name + " - 2>&1 >> " + d + name,
                      &said),
              2);
    EXPECT_NE(said.find("are the same file"), std::string::npos) << said;
    EXPECT_EQ(qt::ReadFile(dir / name), before);
  }
  for (const char* command : {"deflate", "inflate"}) {
    std::string said;
    EXPECT_EQ(qt::Run(Tool() + " " + command + " --help", &said), 0);
    EXPECT_NE(said.find(std::string("usage: quarn ") + command), std::string::npos);
  }
}

// Progress is drawn only on a terminal, and only for big inputs.
TEST_F(DeflateTool, ProgressOnlyOnATerminalForBigInputs) {
  if (!qt::HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  const auto big = dir / "big.bin";
  qt::WriteFile(big, qt::RandomBytes(12u << 20));  // as big deflated
  struct Case {
    std::string command;
    bool terminal;
    bool drawn;
  };
  const std::string deflateBig = Tool() + " deflate -f " + qt::Quote(big) + " " + qt::Quote(dir / "big.z");
  const std::string deflateSmall = Tool() + " deflate -f " + qt::Quote(in) + " " + qt::Quote(dir / "in.z");
  const Case cases[] = {
      {deflateBig, true, true},
      {deflateSmall, true, false},
      {deflateBig, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.terminal ? " on a terminal" : ""));
    std::string said;
    const std::string run =
        c.terminal ? "script -qec " + qt::Quote(c.command) + " /dev/null" : c.command + " 2>&1";
    ASSERT_EQ(qt::Run(run, &said), 0) << said;
    EXPECT_EQ(said.find("100%") != std::string::npos, c.drawn) << said;
  }
  // inflate shows it too.
  std::string said;
  ASSERT_EQ(qt::Run("script -qec " + qt::Quote(Tool() + " inflate " + qt::Quote(dir / "big.z") + " " +
                                               qt::Quote(dir / "big.out")) +
                        " /dev/null",
                    &said),
            0);
  EXPECT_NE(said.find("100%"), std::string::npos) << said;
  EXPECT_EQ(qt::ReadFile(dir / "big.out"), qt::ReadFile(big));
}

TEST_F(DeflateTool, RefusesToWriteCompressedDataToATerminal) {
  if (!qt::HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  std::string said;
  EXPECT_EQ(qt::Run("script -qec " + qt::Quote(Tool() + " deflate " + qt::Quote(in)) + " /dev/null", &said), 2);
  EXPECT_NE(said.find("not written to a terminal"), std::string::npos) << said;
}

}  // namespace

namespace {

// No temporary output file stays behind in a folder.
bool NoLeftovers(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".quarn-", 0) == 0) return false;
  return true;
}

// What OUT names: a file, a link to a file elsewhere, a named pipe or a
// device. A run that fails leaves each as it was; a run that succeeds
// replaces a file or a link (never writing through the link) and writes
// into a pipe or a device, which stay what they are.
TEST(DeflateToolOutputs, AnOutputIsReplacedWhenDoneAndNeverDestroyed) {
  qt::TempDir dir;
  const auto text = qt::TextBytes(200000, 5);
  qt::WriteFile(dir / "in.txt", text);
  const auto packed = qt::ZlibDeflate(text);
  auto corrupt = packed;
  corrupt[packed.size() / 2] ^= 0x55;
  qt::WriteFile(dir / "good.z", packed);
  qt::WriteFile(dir / "corrupt.z", corrupt);
  fs::create_directory(dir / "elsewhere");
  const std::string old = "what was there\n";
  // A device node of our own that fails every write as /dev/full does,
  // where the system lets us make one and write to it.
  const bool haveDevice = qt::Run("mknod " + qt::Quote(dir / "probe") + " c 1 7 && ! echo x > " +
                                  qt::Quote(dir / "probe") + " 2>/dev/null && rm " + qt::Quote(dir / "probe")) == 0;
  enum Kind { File, Link, Pipe, Device };
  struct Case {
    Kind kind;
    const char* run;  // the command and its input; OUT follows
    int status;
    bool replaced;  // OUT holds the text now (file, link) or the reader got it (pipe)
    const char* message;
  };
  const Case cases[] = {
      {File, "inflate -f corrupt.z", 1, false, "corrupt"},
      {File, "inflate corrupt.z", 1, false, "already exists"},
      {File, "inflate good.z", 1, false, "already exists"},
      {File, "inflate -f good.z", 0, true, ""},
      {Link, "inflate -f corrupt.z", 1, false, "corrupt"},
      {Link, "deflate in.txt", 1, false, "already exists"},
      {Link, "inflate -f good.z", 0, true, ""},
      {Pipe, "inflate -f corrupt.z", 1, false, "corrupt"},
      {Pipe, "inflate good.z", 0, true, ""},
      {Pipe, "inflate -f good.z", 0, true, ""},
      {Device, "inflate -f corrupt.z", 1, false, "corrupt"},
      {Device, "inflate good.z", 1, false, "cannot write out: No space left on device"},
      {Device, "deflate -f in.txt", 1, false, "cannot write out: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run) + " over a " +
                 (c.kind == File ? "file" : c.kind == Link ? "link" : c.kind == Pipe ? "pipe" : "device"));
    if (c.kind == Device && !haveDevice) continue;
    const auto out = dir / "out";
    const auto target = dir / "elsewhere" / "target";
    fs::remove(out);
    fs::remove(dir / "got");
    qt::WriteFile(target, old);
    switch (c.kind) {
      case File: qt::WriteFile(out, old); break;
      case Link: fs::create_symlink(target, out); break;
      case Pipe: ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); break;
      case Device: ASSERT_EQ(qt::Run("mknod " + qt::Quote(out) + " c 1 7"), 0); break;
    }
    std::string command = "cd " + qt::Quote(dir.path()) + " && " + Tool() + " " + c.run + " out 2>&1";
    if (c.kind == Pipe) command = "cd " + qt::Quote(dir.path()) + " && { timeout 10 cat out > got & } && " + command +
                                  "; status=$?; wait; exit $status";
    std::string said;
    EXPECT_EQ(qt::Run(command, &said), c.status) << said;
    if (*c.message) {
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
    const auto st = fs::symlink_status(out);
    switch (c.kind) {
      case File:
        EXPECT_EQ(qt::ReadFile(out), c.replaced ? text : std::vector<uint8_t>(old.begin(), old.end()));
        break;
      case Link:
        if (c.replaced) {
          EXPECT_EQ(st.type(), fs::file_type::regular) << "the link is replaced";
          EXPECT_EQ(qt::ReadFile(out), text);
        } else {
          EXPECT_EQ(st.type(), fs::file_type::symlink);
        }
        break;
      case Pipe:
        EXPECT_EQ(st.type(), fs::file_type::fifo);
        if (c.replaced) {
          EXPECT_EQ(qt::ReadFile(dir / "got"), text);
        }
        break;
      case Device:
        EXPECT_EQ(st.type(), fs::file_type::character);
        break;
    }
    EXPECT_EQ(qt::ReadFile(target), std::vector<uint8_t>(old.begin(), old.end())) << "nothing is written through a link";
    EXPECT_TRUE(NoLeftovers(dir.path()));
  }
}

// An interrupt stops the run: the output file it was making goes, and an
// existing one stays as it was.
TEST(DeflateToolOutputs, AnInterruptedRunLeavesNothingPartial) {
  qt::TempDir dir;
  // A zlib stream that arrives in part: both commands take it and wait for more.
  qt::WriteFile(dir / "part", qt::ZlibDeflate(qt::RandomBytes(300000, 9)));
  const std::string old = "what was there\n";
  for (const char* command : {"deflate", "inflate"}) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(command) + (existing ? " over an existing file" : ""));
      fs::remove(dir / "out");
      if (existing) qt::WriteFile(dir / "out", old);
      // The input arrives in part, then the writer waits: the run is
      // interrupted while it still reads.
      std::string said;
      const int status = qt::Run("cd " + qt::Quote(dir.path()) + " && rm -f fifo && mkfifo fifo || exit 9; " +
                                     "{ head -c 100000 part; sleep 2; } > fifo & " + Tool() + " " + command +
                                     " -f - out < fifo 2>err & pid=$!; sleep 0.5; kill -INT $pid; wait $pid; status=$?; "
                                     "cat err; exit $status",
                                 &said);
      EXPECT_EQ(status, 1) << said;
      EXPECT_NE(said.find("interrupted"), std::string::npos) << said;
      if (existing) {
        EXPECT_EQ(qt::ReadFile(dir / "out"), std::vector<uint8_t>(old.begin(), old.end()));
      } else {
        EXPECT_FALSE(fs::exists(dir / "out"));
      }
      EXPECT_TRUE(NoLeftovers(dir.path()));
    }
  }
}

}  // namespace
