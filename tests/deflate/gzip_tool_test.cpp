// quarn gzip and quarn gunzip from a shell, with gzip and pigz as the peers
// that read what they write and write what they read.
#include "test_util.h"
#include "zlib_reference.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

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
  // A shell command with QUARN standing for the tool.
  static std::string Expand(std::string command) {
    for (size_t at; (at = command.find("QUARN")) != std::string::npos;) command.replace(at, 5, Tool());
    return command;
  }
  std::vector<uint8_t> Read(const std::string& name) const { return qt::ReadFile(dir / name); }

  // A shell command run in a folder of its own holding the file "data": its
  // exit status, what it said on standard error ("" for nothing at all) and
  // a shell check that must hold afterwards.
  struct Case {
    const char* what;
    const char* command;
    int status;
    const char* said;
    const char* check;
  };
  // files: more to put into each case's folder; noLeftovers: no temporary
  // file of the tool's may be left there.
  template <size_t N>
  void RunCases(const Case (&cases)[N], const std::vector<std::pair<const char*, std::vector<uint8_t>>>& files,
                bool noLeftovers) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path case_dir = dir / ("case" + std::to_string(n++));
      fs::create_directory(case_dir);
      qt::WriteFile(case_dir / "data", text);
      for (const auto& [name, bytes] : files) qt::WriteFile(case_dir / name, bytes);
      const std::string in = "cd " + qt::Quote(case_dir) + " && ";
      std::string said;
      EXPECT_EQ(qt::Run("bash -c " + qt::Quote(in + "{ " + Expand(c.command) + "; } 2>../err; status=$?; cat ../err; "
                                                     "exit $status"),
                        &said),
                c.status)
          << said;
      if (*c.said) {
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
      } else {
        EXPECT_EQ(said, "");
      }
      std::string why;
      EXPECT_EQ(qt::Run("bash -c " + qt::Quote(in + Expand(c.check)) + " 2>&1", &why), 0) << c.check << "\n" << why;
      if (noLeftovers) {
        for (const auto& e : fs::directory_iterator(case_dir))
          EXPECT_NE(e.path().filename().string().rfind(".quarn-", 0), 0u) << "left behind: " << e.path();
      }
    }
  }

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
      {"empty gzip file", "gunzip nothing.gz", "empty -- not gzip data", "nothing"},
      {"not gzip data", "gunzip notgzip.gz", "not in gzip format", "notgzip"},
      {"truncated", "gunzip cut.gz", "cut.gz: unexpected end of file", "cut"},
      {"bad check value", "gunzip bad.gz", "bad.gz: corrupt gzip data", "bad"},
      {"missing file", "gzip missing", "missing: No such file", "missing.gz"},
      {"a folder", "gzip folder", "is a directory", "folder.gz", 2},
      {"a folder to decompress", "gunzip folder", "is a directory", "", 2},
      {"unknown suffix", "gunzip plain", "unknown suffix", ""},
      {"destination cannot be made", "gzip " + longName, "File name too long", ""},
      {"unknown option", "gzip --rsyncable plain", "unknown option --rsyncable", "plain.gz", 2},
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
  for (const char* name : {"nothing.gz", "notgzip.gz", "plain", "cut.gz", "bad.gz"}) {
    EXPECT_TRUE(Exists(name)) << name;
  }
  EXPECT_TRUE(Exists(longName));
}

TEST_F(GzipTool, GoesOnAfterAFailedFileAndReportsIt) {
  qt::WriteFile(dir / "a", text);
  qt::WriteFile(dir / "c", text);
  std::string out;
  EXPECT_EQ(Quarn("gzip a b c", &out), 1);
  EXPECT_TRUE(Exists("a.gz"));
  EXPECT_TRUE(Exists("c.gz"));
  EXPECT_FALSE(Exists("b.gz"));
  EXPECT_NE(out.find("b: No such file"), std::string::npos) << out;
  EXPECT_NE(out.find("1 file of 3 failed"), std::string::npos) << out;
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
      {"gzip of empty input makes an empty member", "QUARN gzip < /dev/null | gzip -d > out", 0, 0},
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


// Shell steps for the options people type without thinking, each in a fresh
// folder holding "data" (text) and "orig" (a copy): the status, what is said
// on standard error ("" for nothing at all) and a shell check that must hold
// afterwards.
TEST_F(GzipTool, OptionsPeopleType) {
  const char* kTrailing = "decompression OK, trailing garbage ignored";
  const Case cases[] = {
      {"-9 smaller than -1, levels in the header", "QUARN gzip -9 -k data && mv data.gz nine.gz && QUARN gzip -1 data",
       0, "",
       "gzip -t nine.gz data.gz && [ $(wc -c < nine.gz) -lt $(wc -c < data.gz) ] && "
       "[ $(od -An -tu1 -j8 -N1 nine.gz) = 2 ] && [ $(od -An -tu1 -j8 -N1 data.gz) = 4 ]"},
      {"--best and --fast", "QUARN gzip --best -c data > best.gz && QUARN gzip --fast -c data > fast.gz", 0, "",
       "[ $(od -An -tu1 -j8 -N1 best.gz) = 2 ] && [ $(od -An -tu1 -j8 -N1 fast.gz) = 4 ]"},
      {"-d decompresses", "gzip data && QUARN gzip -d data.gz", 0, "", "cmp data orig && [ ! -e data.gz ]"},
      {"-dc grouped", "gzip data && QUARN gzip -dc data.gz > out", 0, "", "cmp out orig && [ -e data.gz ]"},
      {"-kf grouped", "echo junk > data.gz && QUARN gzip -kf data", 0, "", "[ -e data ] && gzip -dc data.gz | cmp - orig"},
      {"-kv grouped", "QUARN gzip -kv data", 0, "written to data.gz", "[ -e data ] && gzip -t data.gz"},
      {"-9c grouped", "QUARN gzip -9c data > out.gz", 0, "", "[ $(od -An -tu1 -j8 -N1 out.gz) = 2 ] && [ -e data ]"},
      {"-t of a good file says nothing", "gzip data && QUARN gzip -t data.gz", 0, "", "[ -e data.gz ] && [ ! -e data ]"},
      {"-tv says OK", "gzip data && QUARN gunzip -tv data.gz", 0, "data.gz: OK", "[ -e data.gz ] && [ ! -e data ]"},
      {"-t of a cut file", "gzip -c data | head -c 1000 > cut.gz && QUARN gunzip -t cut.gz", 1, "unexpected end of file",
       "[ -e cut.gz ]"},
      {"trailing garbage: a warning, status 0", "gzip -c data > g.gz && echo junk >> g.gz && QUARN gunzip g.gz", 0,
       kTrailing, "cmp g orig && [ ! -e g.gz ]"},
      {"trailing garbage with -q", "gzip -c data > g.gz && echo junk >> g.gz && QUARN gunzip -q g.gz", 0, "",
       "cmp g orig"},
      {"trailing garbage from a pipe", "gzip -c data | cat - orig | QUARN gunzip > out", 0,
       "standard input: decompression OK, trailing garbage ignored", "cmp out orig"},
      {"trailing garbage with -t", "gzip -c data > g.gz && printf x >> g.gz && QUARN gunzip -t g.gz", 0, kTrailing,
       "[ -e g.gz ]"},
      {"trailing garbage with -l", "gzip -c data > g.gz && printf x >> g.gz && QUARN gunzip -l g.gz > list", 0,
       kTrailing, "grep -q ' g$' list"},
      {"trailing garbage after two members",
       "gzip -c data > m.gz && gzip -c data >> m.gz && echo x >> m.gz && QUARN gunzip -c m.gz > out", 0, kTrailing,
       "cat orig orig | cmp - out"},
      {"a single garbage byte", "gzip -c data > g.gz && printf '\\037' >> g.gz && QUARN gunzip -c g.gz > out", 0,
       kTrailing, "cmp out orig"},
      {"zero bytes after the member are padding", "gzip -c data > z.gz && head -c 600 /dev/zero >> z.gz && "
       "QUARN gunzip z.gz", 0, "", "cmp z orig"},
      {"-r into folders", "mkdir -p t/sub && cp data t/a && cp data t/sub/b && gzip -c data > t/c.gz && "
       "ln -s ../orig t/link && QUARN gzip -r t", 0, "",
       "[ -e t/a.gz ] && [ -e t/sub/b.gz ] && [ ! -e t/a ] && [ -e t/c.gz ] && [ ! -e t/c.gz.gz ] && [ -L t/link ] "
       "&& [ ! -e t/link.gz ] && [ -e orig ]"},
      {"-dr back", "mkdir -p t/sub && cp data t/a && cp data t/sub/b && QUARN gzip -r t && echo x > t/note && "
       "QUARN gunzip -r t", 0, "", "cmp t/a orig && cmp t/sub/b orig && [ ! -e t/a.gz ] && [ -e t/note ]"},
      {"-rv names what it passes over", "mkdir t && gzip -c data > t/c.gz && QUARN gzip -rv t", 0,
       "t/c.gz: already compressed -- skipped", "[ ! -e t/c.gz.gz ]"},
      {"a folder without -r", "mkdir t && cp data t/a && QUARN gzip t", 2, "t is a directory", "[ -e t/a ]"},
      {"the name and time are stored by default (gzip -N restores them)",
       "touch -d @1000000000 data && QUARN gzip data && mv data.gz other.gz && gzip -dN other.gz", 0, "",
       "[ -e data ] && [ ! -e other ] && [ $(stat -c %Y data) = 1000000000 ] && cmp data orig"},
      {"-n stores neither", "QUARN gzip -n data", 0, "",
       "[ $(od -An -tx1 -N8 data.gz | tr -d ' ') = 1f8b080000000000 ]"},
      {"gunzip -N takes the stored name and time",
       "touch -d @1000000000 data && gzip data && mv data.gz other.gz && QUARN gunzip -N other.gz", 0, "",
       "[ -e data ] && [ ! -e other ] && [ ! -e other.gz ] && [ $(stat -c %Y data) = 1000000000 ] && cmp data orig"},
      {"gunzip by default names after the file and takes its time",
       "gzip data && mv data.gz other.gz && touch -d @1200000000 other.gz && QUARN gunzip other.gz", 0, "",
       "[ -e other ] && [ ! -e data ] && [ $(stat -c %Y other) = 1200000000 ] && cmp other orig"},
      {"gunzip -N of a member without a name", "gzip -n data && QUARN gunzip -N data.gz", 0, "", "cmp data orig"},
      {"gzip of an empty file", ": > e && QUARN gzip e", 0, "",
       "[ ! -e e ] && gzip -t e.gz && QUARN gunzip e.gz && [ -e e ] && [ ! -s e ]"},
      {"gunzip -c of an empty member", ": > e && QUARN gzip e && QUARN gunzip -c e.gz > out", 0, "",
       "[ -e out ] && [ ! -s out ] && [ -e e.gz ]"},
      {"- reads standard input", "gzip -c data | QUARN gunzip - > out && QUARN gzip - < data > out.gz", 0, "",
       "cmp out orig && gzip -dc out.gz | cmp - orig"},
      {"-c of several files, one after the other", "cp data b && QUARN gzip -c data b > both.gz", 0, "",
       "cat orig orig | cmp - <(gzip -dc both.gz)"},
      {"-v counts the files", "cp data b && QUARN gzip -v data b", 0, "2 files compressed", "[ -e b.gz ]"},
      {"of -n and -N the last counts", "QUARN gzip -k -n -N data && mv data.gz named.gz && QUARN gzip -N -n data", 0,
       "", "[ \"$(od -An -tu1 -j3 -N1 named.gz | tr -d ' ')\" = 8 ] && [ \"$(od -An -tu1 -j3 -N1 data.gz | tr -d ' ')\" = 0 ]"},
      {"-q is quiet", "gzip -c data > g.gz && echo junk >> g.gz && QUARN gunzip -qc g.gz > out", 0, "", "cmp out orig"},
  };
  RunCases(cases, {{"orig", text}}, false);
}

// With -n there is nothing in the member but the deflate data of the level
// asked for: zlib's own gzip output of the same level, byte for byte.
TEST_F(GzipTool, LevelsAreZlibsLevels) {
  qt::WriteFile(dir / "data", text);
  const struct {
    const char* options;
    int level;
  } cases[] = {{"-n", 6}, {"-n -1", 1}, {"-n5", 5}, {"-n -9", 9}, {"-n --fast", 1}, {"-n --best", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Quarn("gzip --one-stream -c " + std::string(c.options) + " data > out.gz"), 0);
    EXPECT_EQ(Read("out.gz"), qt::ZlibDeflate(text, c.level, 31));
  }
}

// gzip -l's columns, sizes, ratios and totals, for members made by gzip and
// by quarn gzip (with and without a name, empty).
TEST_F(GzipTool, ListIsGzipsList) {
  qt::WriteFile(dir / "data", text);
  ASSERT_EQ(Sh("gzip -c data > theirs.gz && gzip -nc data > nameless.gz && " + Tool() + " gzip -c data > ours.gz && " +
               Tool() + " gzip -nc data > ours-n.gz && : > empty && " + Tool() + " gzip empty && " +
               "gzip -c data > two.gz && gzip -c data >> two.gz"),
            0);
  const char* sets[] = {"theirs.gz", "ours.gz", "ours-n.gz empty.gz", "theirs.gz nameless.gz ours.gz ours-n.gz empty.gz"};
  for (const char* files : sets) {
    SCOPED_TRACE(files);
    std::string ours, theirs;
    EXPECT_EQ(Sh(Tool() + " gunzip -l " + files, &ours), 0);
    EXPECT_EQ(Sh("gzip -l " + std::string(files), &theirs), 0);
    EXPECT_EQ(ours, theirs);
  }
  // Several members: the sizes of all of them (gzip -l gives the last
  // member's size only).
  std::string ours;
  EXPECT_EQ(Sh(Tool() + " gunzip -l two.gz", &ours), 0);
  EXPECT_NE(ours.find(" " + std::to_string(2 * text.size()) + " "), std::string::npos) << ours;
}

// A stored name is a name, not a path: gunzip -N puts the file in the
// source's folder, under the stored name's last part.
TEST_F(GzipTool, StoredNamesStayInTheSourcesFolder) {
  fs::create_directory(dir / "in");
  const auto deflated = qt::ZlibDeflate(text, 6, -15);
  const uLong crc = crc32(0, text.data(), static_cast<uInt>(text.size()));
  struct Case {
    const char* stored;
    const char* made;  // in "in/", "" when the stripped name is taken
  };
  const Case cases[] = {{"../evil", "evil"}, {"/tmp/abs", "abs"}, {"sub/dir/name", "name"}, {"..", ""}, {"a/", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::vector<uint8_t> member = {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3};
    member.insert(member.end(), c.stored, c.stored + std::strlen(c.stored) + 1);
    member.insert(member.end(), deflated.begin(), deflated.end());
    for (int i = 0; i < 4; ++i) member.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) member.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
    qt::WriteFile(dir / "in" / "x.gz", member);
    std::string said;
    EXPECT_EQ(Quarn("gunzip -N in/x.gz", &said), 0) << said;
    const fs::path made = dir / "in" / (*c.made ? c.made : "x");
    EXPECT_EQ(qt::ReadFile(made), text);
    fs::remove(made);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "in"), fs::directory_iterator()), 0);
    EXPECT_FALSE(Exists("evil"));
    EXPECT_FALSE(fs::exists("/tmp/abs"));
  }
}

// The destination of gunzip -f is replaced, never written through: a link
// there stays pointing at a file that keeps its content, and the new file
// never has wider permission bits than the source, not even while it is
// written.
TEST_F(GzipTool, ADestinationLinkIsReplacedAndTheFileIsNeverMoreOpenThanItsSource) {
  fs::create_directory(dir / "elsewhere");
  const std::string old = "the file the link points to\n";
  qt::WriteFile(dir / "elsewhere" / "target", old);
  // Big enough to be caught while it is written.
  ASSERT_EQ(Sh("head -c 200M /dev/zero | gzip -1 > data.gz && chmod 0600 data.gz"), 0);
  fs::create_symlink(dir / "elsewhere" / "target", dir / "data");

  std::atomic<bool> done{false};
  std::string said;
  int status = -1;
  std::thread run([&] {
    status = Sh("umask 000 && " + Tool() + " gunzip -f data.gz 2>&1", &said);
    done = true;
  });
  unsigned widest = 0;
  int seen = 0;
  while (!done) {
    if (DIR* d = ::opendir(dir.path().c_str())) {
      while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (std::strncmp(e->d_name, ".quarn-", 7) == 0 && ::lstat((dir / e->d_name).c_str(), &st) == 0) {
          widest |= st.st_mode & 07777;
          ++seen;
        }
      }
      ::closedir(d);
    }
  }
  run.join();
  EXPECT_EQ(status, 0) << said;
  EXPECT_GT(seen, 0) << "the file was not caught while it was written";
  EXPECT_EQ(widest & ~0600u, 0u) << std::oct << widest;
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the file";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 200 << 20);
  EXPECT_EQ(qt::ReadFile(dir / "elsewhere" / "target"), std::vector<uint8_t>(old.begin(), old.end()));
}

// Destinations that must come through a run unchanged, and what replaces
// the others.
TEST_F(GzipTool, DestinationsAreReplacedOnlyWhenDone) {
  const Case cases[] = {
      {"gzip -f over a link", "mkdir e && echo old > e/t && ln -s e/t data.gz && QUARN gzip -f data", 0, "",
       "[ ! -L data.gz ] && gzip -t data.gz && [ \"$(cat e/t)\" = old ]"},
      {"gunzip -f of a corrupt file over a file",
       "gzip -c data > x.gz && printf 'XXXXXXXXXXXX' | dd of=x.gz bs=1 seek=500 conv=notrunc 2>/dev/null && "
       "echo old > x && QUARN gunzip -f x.gz",
       1, "corrupt", "[ \"$(cat x)\" = old ] && [ -e x.gz ]"},
      {"gunzip -f of a cut file over a link",
       "gzip -c data | head -c 2000 > x.gz && echo old > t && ln -s t x && QUARN gunzip -f x.gz", 1,
       "unexpected end of file", "[ -L x ] && [ \"$(cat t)\" = old ] && [ -e x.gz ]"},
      {"gunzip without -f over a link", "gzip -c data > x.gz && echo old > t && ln -s t x && QUARN gunzip x.gz", 1,
       "already exists", "[ -L x ] && [ \"$(cat t)\" = old ] && [ -e x.gz ]"},
      {"gzip into a full device", "mknod full c 1 7 && QUARN gzip -c data > full", 1, "write error: No space left on device",
       "[ -c full ] && [ -e data ]"},
  };
  RunCases(cases, {}, true);
}

// A source and a destination that are one file are refused (status 2),
// whichever way the names meet.
TEST_F(GzipTool, SourceAndDestinationThatAreOneFileAreRefused) {
  struct Case {
    const char* what;
    const char* setup;
    const char* run;   // sends its messages to standard output
    const char* keep;  // a file whose content must not change
  };
  const Case cases[] = {
      {"gzip: FILE.gz a hard link to FILE", "cp orig data && ln data data.gz", "gzip -f data 2>&1", "data"},
      {"gunzip: FILE a hard link to FILE.gz", "gzip -c orig > data.gz && ln data.gz data", "gunzip -f data.gz 2>&1",
       "data.gz"},
      {"gunzip -N: the stored name is the source's",
       "cp orig t.gz && QUARN gzip -fc t.gz > tmp && mv tmp t.gz", "gunzip -N -f t.gz 2>&1", "t.gz"},
      {"gzip -c appended to its source", "cp orig data", "gzip -c data 2>&1 >> data", "data"},
      {"gunzip -c appended to its source", "gzip -c orig > data.gz",
       "gunzip -c data.gz 2>&1 >> data.gz", "data.gz"},
  };
  qt::WriteFile(dir / "orig", text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Sh("rm -f data data.gz t.gz tmp && " + Expand(c.setup)), 0);
    const auto before = Read(c.keep);
    std::string said;
    EXPECT_EQ(Sh(Tool() + " " + c.run, &said), 2) << said;
    EXPECT_NE(said.find("are the same file"), std::string::npos) << said;
    EXPECT_EQ(Read(c.keep), before);
  }
}

// Each reads what the other makes: gzip checks quarn gzip's members, and
// quarn gunzip decodes gzip's.
TEST_F(GzipTool, GzipReadsOursAndWeReadGzips) {
  qt::WriteFile(dir / "data", text);
  qt::WriteFile(dir / "empty", std::string());
  const char* ours[] = {"-c data", "-nc data", "-1c data", "-9c data", "-c empty", "-nc empty", "-c - < data",
                        "-c - < /dev/null"};
  for (const char* options : ours) {
    SCOPED_TRACE(std::string("quarn gzip ") + options);
    ASSERT_EQ(Sh(Tool() + " gzip " + options + " > out.gz"), 0);
    std::string said;
    EXPECT_EQ(Sh("gzip -t out.gz 2>&1 && gzip -dc out.gz > back", &said), 0) << said;
    EXPECT_EQ(Read("back"), std::string(options).find("empty") != std::string::npos ||
                                    std::string(options).find("null") != std::string::npos
                                ? std::vector<uint8_t>()
                                : text);
  }
  const char* theirs[] = {"gzip -c data", "gzip -nc data", "gzip -1c data", "gzip -9c data", "gzip -c empty",
                          "gzip -c data; gzip -c empty; gzip -c data", "gzip -c < data"};
  for (const char* made : theirs) {
    SCOPED_TRACE(made);
    ASSERT_EQ(Sh("{ " + std::string(made) + "; } > in.gz"), 0);
    std::string said;
    EXPECT_EQ(Quarn("gunzip -c in.gz > back", &said), 0) << said;
    std::vector<uint8_t> expected;
    for (size_t at = 0; (at = std::string(made).find("data", at)) != std::string::npos; at += 4)
      expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(Read("back"), expected);
  }
}

// Progress is drawn on a terminal for big files and breaks nothing.
TEST_F(GzipTool, ProgressOnATerminal) {
  if (!qt::HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  qt::WriteFile(dir / "big", qt::RandomBytes(12u << 20));
  for (const char* command : {"gzip -k big", "gunzip -f big.gz"}) {
    SCOPED_TRACE(command);
    std::string said;
    ASSERT_EQ(Sh("script -qec " + qt::Quote(Tool() + " " + command) + " /dev/null", &said), 0) << said;
    EXPECT_NE(said.find("100%"), std::string::npos) << said;
  }
  EXPECT_EQ(Read("big"), qt::RandomBytes(12u << 20));
  std::string said;
  EXPECT_EQ(Quarn("gzip -f big", &said), 0);
  EXPECT_EQ(said, "") << "nothing drawn without a terminal";
}

// An interrupt stops gzip half-way: no .gz file, no temporary file, and the
// source is still there.
TEST_F(GzipTool, AnInterruptedRunLeavesTheFilesAsTheyWere) {
  qt::WriteFile(dir / "big", qt::RandomBytes(32u << 20, 3));  // seconds of work at -9
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    std::string said;
    EXPECT_EQ(qt::Run("cd " + qt::Quote(dir.path()) + " || exit 9; " + Tool() + " gzip --one-stream -9 big 2>err & pid=$!; sleep 0.3; kill -" + signal +
                     " $pid; wait $pid; status=$?; cat err; exit $status",
                 &said),
              1)
        << said;
    EXPECT_NE(said.find("big: interrupted"), std::string::npos) << said;
    EXPECT_FALSE(Exists("big.gz"));
    EXPECT_EQ(fs::file_size(dir / "big"), 32u << 20);
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_NE(e.path().filename().string().rfind(".quarn-", 0), 0u) << "left behind: " << e.path();
  }
}

// --- quarn gzip -p: the input deflated in blocks on threads ---------------

// The peers are optional here: each reads what it can when it is installed.
class ParallelGzipTool : public GzipTool {
 protected:
  void SetUp() override {}

  // What each reader at hand makes of the gzip file name; zlib's inflate
  // also checks that it is one member, and gzread that it reads to the end.
  void ExpectReadersGet(const std::string& name, const std::vector<uint8_t>& want) {
    const auto gz = Read(name);
    {
      SCOPED_TRACE("zlib inflate");
      z_stream zs{};
      ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
      std::vector<uint8_t> out(want.size() + 1);
      zs.next_in = const_cast<Bytef*>(gz.data());
      zs.avail_in = static_cast<uInt>(gz.size());
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
      EXPECT_EQ(zs.avail_in, 0u) << "more than one member";
      out.resize(out.size() - zs.avail_out);
      inflateEnd(&zs);
      EXPECT_TRUE(out == want) << "inflate gave " << out.size() << " bytes";
    }
    {
      SCOPED_TRACE("zlib gzread");
      gzFile f = gzopen((dir / name).c_str(), "rb");
      ASSERT_NE(f, nullptr);
      std::vector<uint8_t> out;
      uint8_t buf[65536];
      int n;
      while ((n = gzread(f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
      EXPECT_EQ(n, 0) << "gzread failed";
      EXPECT_EQ(gzclose(f), Z_OK);
      EXPECT_TRUE(out == want) << "gzread gave " << out.size() << " bytes";
    }
    for (const char* reader : {"gzip", "pigz"}) {
      if (!qt::HaveProgram(reader)) continue;
      SCOPED_TRACE(reader);
      std::string said;
      EXPECT_EQ(Sh(std::string(reader) + " -t " + name + " 2>&1", &said), 0) << said;
      EXPECT_EQ(Sh(std::string(reader) + " -dc " + name + " > back"), 0);
      EXPECT_TRUE(Read("back") == want);
    }
    SCOPED_TRACE("quarn gunzip");
    EXPECT_EQ(Quarn("gunzip -c " + name + " > back"), 0);
    EXPECT_TRUE(Read("back") == want);
  }
};

std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The block boundaries (128 KiB) and the windows the blocks are primed with
// (32 KiB) come from the input alone: -p 1 and -p N make the same bytes, at
// each level, and every reader gets the input back from them.
TEST_F(ParallelGzipTool, TheSameBytesForEveryThreadCountAndEveryReaderTakesThem) {
  constexpr size_t kBlock = 128 * 1024, kWindow = 32 * 1024;
  const struct {
    const char* what;
    std::vector<uint8_t> data;
  } inputs[] = {
      {"empty", {}},
      {"one byte", {'q'}},
      {"one window", qt::TextBytes(kWindow, 5)},
      {"one block", qt::TextBytes(kBlock, 6)},
      {"one block and one byte", qt::TextBytes(kBlock + 1, 7)},
      {"ends at a window boundary", Joined({qt::TextBytes(2 * kBlock, 8), qt::RandomBytes(kWindow, 8)})},
      {"several MB of text and random data",
       Joined({qt::TextBytes(1200000, 9), qt::RandomBytes(700000, 9), qt::TextBytes(1100000, 10),
               qt::RandomBytes(kBlock + 77, 10)})},
  };
  for (const auto& in : inputs) {
    qt::WriteFile(dir / "in", in.data);
    for (const char* level : {"-1", "-6", "-9"}) {
      SCOPED_TRACE(std::string(in.what) + " at " + level);
      ASSERT_EQ(Quarn("gzip -n " + std::string(level) + " -p 1 -c in > one.gz"), 0);
      const auto one = Read("one.gz");
      // The level's extra flags, as without -p.
      ASSERT_GT(one.size(), 9u);
      EXPECT_EQ(one[8], std::string(level) == "-9" ? 2 : std::string(level) == "-1" ? 4 : 0);
      for (const char* threads : {"3", "8", "0"}) {
        SCOPED_TRACE(std::string("-p ") + threads);
        ASSERT_EQ(Quarn("gzip -n " + std::string(level) + " -p " + threads + " -c in > many.gz"), 0);
        EXPECT_TRUE(Read("many.gz") == one) << "differs from -p 1";
      }
      // Without -p: on every core, the same bytes again.
      ASSERT_EQ(Quarn("gzip -n " + std::string(level) + " -c in > default.gz"), 0);
      EXPECT_TRUE(Read("default.gz") == one) << "the default differs from -p 1";
      ExpectReadersGet("one.gz", in.data);
    }
  }
}

// Each block is primed with the 32 KiB before it: a block that repeats the
// end of the one before (closer than zlib's farthest match, a little short
// of 32 KiB) costs next to nothing, where a block deflated on its own would
// take its full size again.
TEST_F(ParallelGzipTool, BlocksArePrimedWithTheWindowBeforeThem) {
  const auto first = qt::RandomBytes(128 * 1024, 21);
  const auto data = Joined({first, std::vector<uint8_t>(first.end() - 16 * 1024, first.end())});
  qt::WriteFile(dir / "in", data);
  ASSERT_EQ(Quarn("gzip -p 2 -c in > out.gz"), 0);
  EXPECT_LT(fs::file_size(dir / "out.gz"), first.size() + 2000);
  ExpectReadersGet("out.gz", data);
}

// Standard input and output, and files (with the name and time stored, as
// without -p), all give the same deflate data.
TEST_F(ParallelGzipTool, StandardInputOutputAndFiles) {
  const auto data = Joined({qt::TextBytes(700000, 31), qt::RandomBytes(300000, 31)});
  qt::WriteFile(dir / "in", data);
  ASSERT_EQ(Quarn("gzip -n -p 1 -c in > ref.gz"), 0);
  const auto ref = Read("ref.gz");
  const char* commands[] = {
      "cat in | QUARN gzip -p 4 > out.gz",
      "QUARN gzip -p 4 - < in > out.gz",
      "cat in | QUARN gzip -p 4 -c - | cat > out.gz",
      "QUARN gzip --threads=4 -nc in > out.gz",
      "QUARN gzip -np4 -c in > out.gz",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    ASSERT_EQ(Sh(Expand(command) + " 2>&1"), 0);
    EXPECT_TRUE(Read("out.gz") == ref);
  }
  // Decompression takes -p and stays as it was.
  ASSERT_EQ(Quarn("gzip -d -p 4 -c ref.gz > back"), 0);
  EXPECT_TRUE(Read("back") == data);
  // Files: FILE.gz with the name and time stored in the header, and past
  // the header the same deflate data as above.
  ASSERT_EQ(Sh("touch -d @1000000000 in && cp -p in again"), 0);
  ASSERT_EQ(Quarn("gzip -p 1 -k in"), 0);
  ASSERT_EQ(Quarn("gzip -p 6 again"), 0);
  EXPECT_FALSE(Exists("again"));
  ExpectReadersGet("in.gz", data);
  ExpectReadersGet("again.gz", data);
  const auto one = Read("in.gz"), six = Read("again.gz");
  const std::vector<uint8_t> mtime = {0x00, 0xca, 0x9a, 0x3b};  // 1000000000, little-endian
  for (const auto& [gz, name] : {std::pair{&one, std::string("in")}, std::pair{&six, std::string("again")}}) {
    SCOPED_TRACE(name);
    const size_t start = 10 + name.size() + 1;
    ASSERT_GT(gz->size(), start);
    EXPECT_EQ((*gz)[3], 0x08) << "a name is stored";
    EXPECT_TRUE(std::equal(mtime.begin(), mtime.end(), gz->begin() + 4));
    EXPECT_EQ(std::string(gz->begin() + 10, gz->begin() + static_cast<ptrdiff_t>(start) - 1), name);
    EXPECT_TRUE(std::equal(gz->begin() + static_cast<ptrdiff_t>(start), gz->end(), ref.begin() + 10, ref.end()));
  }
}

// Failures part-way leave the files as they were and no temporary file:
// a full device, a file size limit reached while the threads run, input
// that cannot be read, a wrong thread count.
TEST_F(ParallelGzipTool, FailuresLeaveNothingBehind) {
  const Case cases[] = {
      {"into a full device", "QUARN gzip -p 4 -c data > /dev/full", 1, "write error: No space left on device",
       "[ -e data ] && [ ! -e data.gz ]"},
      {"a file size limit reached part-way",
       "cat data data data data data data data data > big && trap '' XFSZ && ulimit -f 64 && QUARN gzip -p 4 -1 big",
       1, "big: write error: File too large", "[ -e big ] && [ ! -e big.gz ] && [ $(wc -c < big) = 2400000 ]"},
      {"an existing output is refused", "echo old > data.gz && QUARN gzip -p 4 data", 1, "already exists",
       "[ \"$(cat data.gz)\" = old ] && [ -e data ]"},
      {"-f replaces it once done", "echo old > data.gz && QUARN gzip -f -p 4 data", 0, "",
       "[ ! -e data ] && gzip -dc data.gz | cmp - ../data-copy"},
      {"a folder as standard input", "QUARN gzip -p 4 < . > out.gz", 1, "standard input: read error: Is a directory",
       "[ -e data ]"},
      {"not a number", "QUARN gzip -p many data", 2, "-p takes a number of threads", "[ -e data ] && [ ! -e data.gz ]"},
      {"too many", "QUARN gzip -p 100000 data", 2, "-p takes a number of threads", "[ -e data ] && [ ! -e data.gz ]"},
      {"no value", "QUARN gzip data -p", 2, "option -p needs a value", "[ -e data ] && [ ! -e data.gz ]"},
      {"-p with --one-stream", "QUARN gzip -p 2 --one-stream data", 2, "-p and --one-stream exclude each other",
       "[ -e data ] && [ ! -e data.gz ]"},
  };
  qt::WriteFile(dir / "data-copy", text);
  RunCases(cases, {}, true);
}

// An interrupt stops the threads and the run: no .gz file, no temporary
// file, the source still there.
TEST_F(ParallelGzipTool, AnInterruptedRunLeavesTheFilesAsTheyWere) {
  qt::WriteFile(dir / "big", qt::RandomBytes(64u << 20, 3));  // a second of work at -9 on two threads
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    std::string said;
    EXPECT_EQ(qt::Run("cd " + qt::Quote(dir.path()) + " || exit 9; " + Tool() + " gzip -9 -p 2 big 2>err & pid=$!; "
                      "sleep 0.3; kill -" + signal + " $pid; wait $pid; status=$?; cat err; exit $status",
                      &said),
              1)
        << said;
    EXPECT_NE(said.find("big: interrupted"), std::string::npos) << said;
    EXPECT_FALSE(Exists("big.gz"));
    EXPECT_EQ(fs::file_size(dir / "big"), 64u << 20);
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_NE(e.path().filename().string().rfind(".quarn-", 0), 0u) << "left behind: " << e.path();
  }
}

}  // namespace
