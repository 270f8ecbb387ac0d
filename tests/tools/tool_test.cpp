// The quarn tool's own conventions: help, version, exit statuses. Each
// subsystem's commands are tested beside that subsystem.
#include <gtest/gtest.h>

#include <quarn/version.h>

#include "test_util.h"

namespace {

namespace qt = quarn::test;

std::string Tool() { return QUARN_TOOL_PATH; }

struct Case {
  const char* args;
  int status;
  const char* output;  // expected somewhere in stdout+stderr
};

TEST(Tool, HelpVersionAndExitStatuses) {
  const Case cases[] = {
      {"--help", 0, "usage: quarn COMMAND"},
      {"help", 0, "Commands:"},
      {"--version", 0, QUARN_VERSION_STRING},
      {"", 2, "usage: quarn COMMAND"},
      {"no-such-command", 2, "unknown command 'no-such-command'"},
  };
  for (const Case& c : cases) {
    std::string out;
    const int status = qt::Run(Tool() + " " + c.args + " 2>&1", &out);
    EXPECT_EQ(status, c.status) << "quarn " << c.args;
    EXPECT_NE(out.find(c.output), std::string::npos) << "quarn " << c.args << " said:\n" << out;
  }
}

TEST(Tool, HelpGoesToStandardOutputAndErrorsToStandardError) {
  std::string out;
  ASSERT_EQ(qt::Run(Tool() + " --help 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("usage:"), std::string::npos);
  ASSERT_EQ(qt::Run(Tool() + " no-such-command 2>/dev/null", &out), 2);
  EXPECT_EQ(out, "");
}

// The tool finds its libraries where it was built or installed, never in
// the folder it is run from: a foreign libz.so.1 there is not loaded.
TEST(Tool, LibrariesAreNotTakenFromTheCurrentFolder) {
  qt::TempDir dir;
  // Any shared object that is not zlib does: this one is the tool's own
  // library, which holds no zlib symbols.
  const std::filesystem::path own = std::filesystem::path(Tool()).parent_path().parent_path() / "lib" / "libkivutils.so";
  ASSERT_TRUE(std::filesystem::exists(own)) << own;
  std::filesystem::copy_file(own, dir / "libz.so.1");
  std::filesystem::copy_file(own, dir / "libquarn.so.0");
  std::string out;
  EXPECT_EQ(qt::Run("cd " + qt::Quote(dir.path()) + " && " + Tool() + " --version 2>&1", &out), 0) << out;
  EXPECT_EQ(out.find("no version information"), std::string::npos) << out;
  EXPECT_NE(out.find(QUARN_VERSION_STRING), std::string::npos) << out;
}

}  // namespace
