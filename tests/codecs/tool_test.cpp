// quarn deflate and quarn inflate, checked with zlib and gzip as references.
#include "codec_test_util.h"
#include "test_util.h"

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
    ASSERT_EQ(qt::Run("gzip -c " + qt::Quote(in) + " | " + Tool() + " inflate" + format + " - " + qt::Quote(back)),
              0);
    EXPECT_EQ(qt::ReadFile(back), text);
  }
  // zlib-wrapped data is not gzip.
  ASSERT_EQ(qt::Run(Tool() + " deflate " + qt::Quote(in) + " " + qt::Quote(dir / "in.z")), 0);
  EXPECT_EQ(qt::Run(Tool() + " inflate --format gzip " + qt::Quote(dir / "in.z") + " " + qt::Quote(back) +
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
      {"deflate " + d + "in.txt " + d + "no/such/folder", 1, "cannot create"},
      {"deflate --level 10 " + d + "in.txt " + d + "out", 2, "level must be 0 to 9"},
      {"deflate --format zip " + d + "in.txt " + d + "out", 2, "unknown format"},
      {"deflate --format auto " + d + "in.txt " + d + "out", 2, "unknown format"},
      {"deflate --level " , 2, "needs a value"},
      {"inflate --bogus " + d + "good.z", 2, "unknown option"},
      {"deflate " + d + "in.txt " + d + "out " + d + "third", 2, "too many arguments"},
      {"deflate " + d + "in.txt " + d + "./in.txt", 2, "same file"},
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
  const std::string deflateBig = Tool() + " deflate " + qt::Quote(big) + " " + qt::Quote(dir / "big.z");
  const std::string deflateSmall = Tool() + " deflate " + qt::Quote(in) + " " + qt::Quote(dir / "in.z");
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
