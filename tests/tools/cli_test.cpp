// The tool's command-line layer over CLI11: grouped one-letter flags,
// options that end a group or are joined to their value, greedy lists, and
// what is left over for the command to refuse.
#include <gtest/gtest.h>

#include "cli.h"
#include "zip_text.h"

namespace {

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

std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

struct Parsed {
  bool k = false, f = false, c = false, nine = false, help = false;
  std::string d;                        // the value of -d / --dir
  std::vector<std::string> x, include;  // -x (greedy), -i / --include
  std::vector<std::string> positionals;
  std::string error;
};

Parsed Parse(const std::string& line, size_t min = 0, size_t max = 5) {
  using namespace quarn::cli;
  CLI::App app;
  Parsed p;
  AddFlag(app, "-k,--keep", p.k);
  AddFlag(app, "-f,--force", p.f);
  AddOption(app, "-d,--dir", p.d);
  AddFlag(app, "-c", p.c);
  CLI::Option* nine = AddFlag(app, "-9");
  AddRepeatable(app, "-x", p.x, true);
  AddRepeatable(app, "-i,--include", p.include);
  p.error = ParseWords(app, Words(line), p.positionals, min, max, p.help);
  p.nine = nine->count() > 0;
  return p;
}

// gzip's levels: whichever was given last counts, alone, grouped or spelt
// out.
TEST(Cli, TheLevelGivenLastCounts) {
  using namespace quarn::cli;
  const struct {
    const char* line;
    int level;  // 0: none given
  } cases[] = {
      {"", 0},          {"-9", 9},          {"-9 -1", 1},       {"-1 -9", 9},
      {"-9c1", 1},      {"--best -3", 3},   {"-3 --best", 9},   {"-k --fast f", 1},
      {"-5 -- -9", 5},
  };
  for (const auto& c : cases) {
    CLI::App app;
    std::vector<std::pair<const CLI::Option*, int>> levels = {{AddFlag(app, "--fast"), 1}, {AddFlag(app, "--best"), 9}};
    for (int level = 1; level <= 9; ++level)
      levels.emplace_back(AddFlag(app, std::string{'-', static_cast<char>('0' + level)}), level);
    AddFlag(app, "-k");
    AddFlag(app, "-c");
    std::vector<std::string> operands;
    bool help = false;
    ASSERT_EQ(ParseWords(app, Words(c.line), operands, 0, 5, help), "") << c.line;
    EXPECT_EQ(LastGiven(app, levels, 0), c.level) << c.line;
  }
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
      // What CLI11 brings: a value joined to its option, alone or ending a group.
      {"-dDIR", false, false, false, false, "DIR", "", ""},
      {"-kdDIR a", true, false, false, false, "DIR", "a", ""},
      {"--dir out", false, false, false, false, "out", "", ""},
      // Given twice: a flag is still on, an option keeps the last value.
      {"-k -k -kk", true, false, false, false, "", "", ""},
      {"-d first --dir=last", false, false, false, false, "last", "", ""},
      // A value may start with '-'.
      {"-d -k", false, false, false, false, "-k", "", ""},
      {"--dir", false, false, false, false, "", "", "option --dir needs a value"},
      {"a --dir=", false, false, false, false, "", "", "option --dir needs a value"},
      {"-d --", false, false, false, false, "", "", "option -d needs a value"},
      // The first unknown letter of a group is named.
      {"-zk", false, false, false, false, "", "", "unknown option -z"},
      {"a --bogus=1 b", false, false, false, false, "", "", "unknown option --bogus=1"},
      // A flag takes no value, whatever CLI11 would make of one.
      {"--keep=false", false, false, false, false, "", "", "unknown option --keep=false"},
      {"--keep=", false, false, false, false, "", "", "unknown option --keep="},
      // A word CLI11 would take for a negative number is an unknown option
      // too, unless it comes after "--".
      {"-5", false, false, false, false, "", "", "unknown option -5"},
      {"a -- -5 --keep -", false, false, false, false, "", "a -5 --keep -", ""},
      {"a b c d e f", false, false, false, false, "", "", "too many arguments"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.line);
    EXPECT_EQ(p.error, c.error) << c.line;
    EXPECT_FALSE(p.help) << c.line;
    if (!p.error.empty()) continue;  // a failed parse leaves the values unset
    EXPECT_EQ(p.k, c.k) << c.line;
    EXPECT_EQ(p.f, c.f) << c.line;
    EXPECT_EQ(p.c, c.c) << c.line;
    EXPECT_EQ(p.nine, c.nine) << c.line;
    EXPECT_EQ(p.d, c.d) << c.line;
    EXPECT_EQ(Joined(p.positionals), c.positionals) << c.line;
  }
}

TEST(Cli, RepeatableOptionsKeepTheirOrderAndAGreedyOneTakesAList) {
  const struct {
    const char* line;
    const char* x;
    const char* include;
    const char* positionals;
  } cases[] = {
      {"-i b -i a c", "", "b a", "c"},
      {"--include=b --include a -ia2", "", "b a a2", ""},
      {"-i -x", "", "-x", ""},
      // -x takes every word up to the next option or "--".
      {"-x a b c", "a b c", "", ""},
      {"arch -x a b -k c", "a b", "", "arch c"},
      {"-x a -x b", "a b", "", ""},
      {"-x a -- b", "a", "", "b"},
      {"-x a b -i c d", "a b", "c", "d"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.line);
    EXPECT_EQ(p.error, "") << c.line;
    EXPECT_EQ(Joined(p.x), c.x) << c.line;
    EXPECT_EQ(Joined(p.include), c.include) << c.line;
    EXPECT_EQ(Joined(p.positionals), c.positionals) << c.line;
  }
}

TEST(Cli, HelpIsAskedForAnywhereBeforeTheEndOfOptions) {
  const struct {
    const char* line;
    bool help;
    const char* error;
  } cases[] = {
      {"-h", true, ""},
      {"a --help", true, ""},
      {"-kh", true, ""},
      {"--bogus -h", true, ""},
      {"-h -d", true, ""},
      {"-- -h", false, ""},
      {"--help=x", false, "unknown option --help=x"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.line);
    EXPECT_EQ(p.help, c.help) << c.line;
    EXPECT_EQ(p.error, c.error) << c.line;
  }
}

TEST(Cli, OperandsAreCountedWithThoseAfterTheEndOfOptions) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"", "missing argument"},     {"-k", "missing argument"},
      {"a", ""},                    {"-- a b", ""},
      {"a -- b", ""},               {"a b -- c", "too many arguments"},
      {"-x a b", "missing argument"},  // the greedy list takes them all
      {"--bogus", "unknown option --bogus"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.line, 1, 2).error, c.error) << c.line;
}

// A word that starts with '/' is a path on every system, never an option
// (CLI11 reads "/d" as "-d" on Windows unless told not to).
TEST(Cli, SlashWordsAreOperands) {
  for (const char* line : {"/d", "/dir/file", "/k /f"}) {
    const Parsed p = Parse(line, 1, 2);
    EXPECT_EQ(p.error, "") << line;
    EXPECT_FALSE(p.k || p.f || !p.d.empty()) << line;
    EXPECT_EQ(p.positionals, Words(line)) << line;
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
