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

}  // namespace
