// The tool's argument parser: grouped one-letter flags, options that end a
// group, and what is left over for the command to refuse.
#include <gtest/gtest.h>

#include "cli.h"
#include "zip_text.h"

namespace {

using quarn::cli::Args;

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  for (char c : line + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

struct Parsed {
  bool k = false, f = false, c = false, nine = false;
  std::string d;  // the value of -d / --dir
  std::vector<std::string> positionals;
  std::string error;
};

Parsed Parse(const std::string& line) {
  Args args("test", Words(line));
  Parsed p;
  p.k = args.Flag({"-k", "--keep"});
  p.f = args.Flag({"-f", "--force"});
  args.Option({"-d", "--dir"}, p.d);
  p.c = args.Flag({"-c"});
  p.nine = args.Flag({"-9"});
  if (!args.Positionals(p.positionals, 0, 5) || args.Failed()) p.error = args.Error();
  return p;
}

TEST(Cli, GroupedShortOptions) {
  struct Case {
    const char* line;
    bool k, f, c, nine;
    const char* d;
    const char* positionals;  // joined by spaces
    const char* error;        // empty: none
  } cases[] = {
      {"-kf a", true, true, false, false, "", "a", ""},
      {"-fk", true, true, false, false, "", "", ""},
      {"-k -f", true, true, false, false, "", "", ""},
      {"-kc9 in", true, false, true, true, "", "in", ""},
      {"-9c", false, false, true, true, "", "", ""},
      {"-kd out x", true, false, false, false, "out", "x", ""},
      {"-d out -kf", true, true, false, false, "out", "", ""},
      {"--dir=out", false, false, false, false, "out", "", ""},
      {"-kz", true, false, false, false, "", "", "unknown option -z"},
      {"-kd", true, false, false, false, "", "", "option -d needs a value"},
      {"-- -kf", false, false, false, false, "", "-kf", ""},
      {"- -k", true, false, false, false, "", "-", ""},
      {"--kf", false, false, false, false, "", "", "unknown option --kf"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.line);
    std::string joined;
    for (const auto& w : p.positionals) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(p.k, c.k) << c.line;
    EXPECT_EQ(p.f, c.f) << c.line;
    EXPECT_EQ(p.c, c.c) << c.line;
    EXPECT_EQ(p.nine, c.nine) << c.line;
    EXPECT_EQ(p.d, c.d) << c.line;
    EXPECT_EQ(p.error, c.error) << c.line;
    if (p.error.empty()) {
      EXPECT_EQ(joined, c.positionals) << c.line;
    }
  }
}

}  // namespace

namespace {

TEST(Cli, NamesAreShownWithoutWhatCouldDriveATerminal) {
  using quarn::cli::DisplayName;
  const struct {
    std::wstring name;
    const char* shown;
  } cases[] = {
      {L"plain/name.txt", "plain/name.txt"},
      {L"caf\u00e9", "caf\xc3\xa9"},
      {L"a\x1b[2Jb", "a^[[2Jb"},
      {L"line\nnext", "line^Jnext"},
      {L"del\x7f", "del^?"},
      {L"c1\u0085", "c1\\u0085"},
      {L"sep\u2028", "sep\\u2028"},
      {std::wstring(L"raw") + wchar_t(0xDCFF), "raw\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayName(KivStringViewT<wchar_t>(c.name.data(), c.name.size())), c.shown);
}

TEST(Cli, UnreadableEntriesSayWhy) {
  using quarn::cli::UnreadableReason;
  EXPECT_EQ(UnreadableReason(8, 0), "");
  EXPECT_EQ(UnreadableReason(0, 0x0800), "");
  EXPECT_EQ(UnreadableReason(8, 1), "encrypted");
  EXPECT_EQ(UnreadableReason(99, 1), "encrypted");
  EXPECT_EQ(UnreadableReason(12, 0), "method 12 (bzip2) not supported");
  EXPECT_EQ(UnreadableReason(77, 0), "method 77 not supported");
}

}  // namespace
