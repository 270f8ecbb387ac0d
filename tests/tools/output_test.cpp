// The tool's output files and the system layer under them (output.h,
// platform.h), on their own: the same cases on Linux and, under Wine, on
// Windows, where the tests that run the tool are not built.
#include <gtest/gtest.h>

#include "output.h"
#include "platform.h"
#include "test_util.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;
namespace pf = quarn::cli::platform;
using quarn::cli::Output;

// Looks only at the folder's own entries, not below them, because a temporary file is expected
// right beside its target. Names come back as UTF-8; the tests count them, so one left behind
// shows up as a non-empty list.
std::vector<std::string> Temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = qt::Utf8(e.path().filename());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "a.quarn-1" is not counted.
    if (name.rfind(".quarn-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Copies the bytes unchanged into a string, so a comparison also notices an added carriage return
// or a cut-off end.
std::string Text(const fs::path& p) {
  const std::vector<uint8_t> bytes = qt::ReadFile(p);
  return std::string(bytes.begin(), bytes.end());
}

// Tests the owner's write bit alone: 0644 counts as writable, 0444 does not, whatever group and
// others may do.
bool Writable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Takes away the three write bits and leaves the others, so the file can still be read. The
// assertion ends only this helper when it fails; the calling test carries on with the failure
// recorded.
void MakeReadOnly(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_FALSE(Writable(p));
}

// Needs an Output whose Open succeeded. The function returns void because ASSERT_EQ requires it. A
// full count says that the stream took the bytes, which may still sit in its buffer until Commit.
void Put(Output& out, const std::string& text) {
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out.File()), text.size());
}

// A name beyond ASCII, with a character outside the BMP (a surrogate pair
// on Windows).
const std::string kName = "n\xC3\xA4me-\xE5\x90\x8D-\xF0\x9F\x98\x80.txt";

TEST(ToolOutput, ANewFileAppearsOnlyAtCommitAndNoTemporaryStays) {
  qt::TempDir dir;
  const fs::path target = dir / kName;
  Output out;
  std::string error;
  ASSERT_TRUE(out.Open(qt::Utf8(target), false, error)) << error;
  Put(out, "new content\n");
  // Between Open and Commit the content exists only under one temporary name in the target's
  // folder; the target name must not be visible yet.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(Temporaries(dir.path()).size(), 1u);
  ASSERT_TRUE(out.Commit(error)) << error;
  EXPECT_EQ(Text(target), "new content\n");  // no CR LF either
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// Each case starts from a file holding "old". Without overwrite, Open itself must fail, so the
// commit flag of that case is never looked at.
TEST(ToolOutput, WhatIsThereStaysUnlessCommitted) {
  struct Case {
    const char* what;
    bool overwrite;
    bool commit;
    bool opens;
    const char* after;
  };
  const Case cases[] = {
      {"refused without overwrite", false, true, false, "old"},
      {"abandoned before Commit", true, false, true, "old"},
      {"replaced at Commit", true, true, true, "new"},
  };
  for (const Case& c : cases) {
    qt::TempDir dir;
    const fs::path target = dir / kName;
    qt::WriteFile(target, std::string("old"));
    {
      // The inner block matters: the Output is destroyed at its end, before the checks below. In
      // the abandoned case nothing else can remove the temporary file.
      Output out;
      std::string error;
      ASSERT_EQ(out.Open(qt::Utf8(target), c.overwrite, error), c.opens) << c.what << ": " << error;
      if (!c.opens) {
        EXPECT_NE(error.find("already exists"), std::string::npos) << error;
      } else {
        Put(out, "new");
        if (c.commit) {
          ASSERT_TRUE(out.Commit(error)) << c.what << ": " << error;
        }
      }
    }
    EXPECT_EQ(Text(target), c.after) << c.what;
    EXPECT_TRUE(Temporaries(dir.path()).empty()) << c.what;
  }
}

TEST(ToolOutput, AFolderIsRefused) {
  qt::TempDir dir;
  fs::create_directory(dir / "sub");
  Output out;
  std::string error;
  // Overwrite is true here, so the refusal must come from the target being a folder and not from
  // something being there already.
  EXPECT_FALSE(out.Open(qt::Utf8(dir / "sub"), true, error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

// A read-only file is replaced like any other (on POSIX systems the folder
// decides; Windows clears the attribute for the rename), and the new file
// is read-only again.
TEST(ToolOutput, AReadOnlyFileIsReplacedAndStaysReadOnly) {
  qt::TempDir dir;
  const fs::path target = dir / "locked.txt";
  qt::WriteFile(target, std::string("old"));
  MakeReadOnly(target);
  Output out;
  std::string error;
  ASSERT_TRUE(out.Open(qt::Utf8(target), true, error)) << error;
  Put(out, "new");
  ASSERT_TRUE(out.Commit(error)) << error;
  EXPECT_EQ(Text(target), "new");
  // SetMode was not called, so the missing write bit can only have been carried over from the file
  // that was replaced.
  EXPECT_FALSE(Writable(target));
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

TEST(ToolOutput, ModeAndTimesAskedForAreGiven) {
  qt::TempDir dir;
  const fs::path target = dir / "made.txt";
  const pf::Time when = {1577934245, 0};  // 2020-01-02 03:04:05 UTC
  Output out;
  // Mode and times are set before Open and checked on the finished file, so they have to survive
  // both the writing and the rename.
  out.SetMode(0444);
  out.SetTimes(when, when);
  std::string error;
  ASSERT_TRUE(out.Open(qt::Utf8(target), false, error)) << error;
  Put(out, "x");
  ASSERT_TRUE(out.Commit(error)) << error;
  pf::FileInfo info;
  int code = 0;
  ASSERT_TRUE(pf::Inspect(qt::Utf8(target), true, info, code));
  EXPECT_EQ(info.kind, pf::Kind::File);
  EXPECT_EQ(info.modified.seconds, when.seconds);
  EXPECT_EQ(info.mode, 0444u);
  EXPECT_FALSE(Writable(target));
}

TEST(ToolOutput, ADeviceIsWrittenDirectly) {
#if defined(_WIN32)
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
#endif
  Output out;
  std::string error;
  ASSERT_TRUE(out.Open(device, false, error)) << error;  // nothing there is replaced: no -f needed
  Put(out, "gone");
  EXPECT_TRUE(out.Commit(error)) << error;
}

TEST(ToolPlatform, InspectTellsWhatIsAtAPath) {
  qt::TempDir dir;
  qt::WriteFile(dir / kName, std::string("12345"));
  fs::create_directory(dir / "sub");
  struct Case {
    std::string path;
    pf::Kind kind;
  };
  // A missing path, even below a missing folder, is an answer and not a failure: Inspect returns
  // true and reports the kind Missing.
  const Case cases[] = {
      {qt::Utf8(dir / kName), pf::Kind::File},
      {qt::Utf8(dir / "sub"), pf::Kind::Folder},
      {qt::Utf8(dir / "missing"), pf::Kind::Missing},
      {qt::Utf8(dir / "missing" / "below"), pf::Kind::Missing},
  };
  for (const Case& c : cases) {
    pf::FileInfo info;
    int code = 0;
    EXPECT_TRUE(pf::Inspect(c.path, true, info, code)) << c.path;
    EXPECT_EQ(info.kind, c.kind) << c.path;
  }
  pf::FileInfo info;
  int code = 0;
  ASSERT_TRUE(pf::Inspect(qt::Utf8(dir / kName), false, info, code));
  EXPECT_EQ(info.size, 5u);
  // Two spellings of one file, the second going through "sub/..", must be recognised as the same,
  // so comparing the path texts would not do. The folder "sub" has to exist for that path to
  // resolve.
  EXPECT_TRUE(pf::SameFile(qt::Utf8(dir / kName), qt::Utf8(dir.path() / "sub" / ".." / qt::U8Path(kName))));
  EXPECT_FALSE(pf::SameFile(qt::Utf8(dir / kName), qt::Utf8(dir / "sub")));
}

TEST(ToolPlatform, ListFolderGivesNamesAndKinds) {
  qt::TempDir dir;
  qt::WriteFile(dir / kName, std::string("a"));
  fs::create_directory(dir / "sub");
  std::vector<pf::Child> children;
  std::string failed;
  int code = 0;
  ASSERT_TRUE(pf::ListFolder(qt::Utf8(dir.path()), false, children, failed, code)) << pf::ErrorText(code);
  // Exactly two children means that "." and ".." are left out. The loop picks the expected kind by
  // name, since the order of a listing is not fixed.
  ASSERT_EQ(children.size(), 2u);
  for (const pf::Child& c : children)
    EXPECT_EQ(c.info.kind, c.name == kName ? pf::Kind::File : pf::Kind::Folder) << c.name;
  // Unlike Inspect, listing a missing folder fails, and its code must be one that IsMissing
  // recognises.
  EXPECT_FALSE(pf::ListFolder(qt::Utf8(dir / "missing"), false, children, failed, code));
  EXPECT_TRUE(pf::IsMissing(code)) << pf::ErrorText(code);
}

// A rename that fails (a folder is in the way) leaves the temporary file
// for its owner to remove, read-only mode or not, and the target as it was.
TEST(ToolPlatform, AFailedReplaceLeavesBothAsTheyWere) {
  qt::TempDir dir;
  fs::create_directory(dir / "target");
  qt::WriteFile(dir / "target" / "inside", std::string("x"));
  std::string temporary;
  pf::FileInfo info;
  int code = 0;
  ASSERT_TRUE(pf::CreateTemporaryBeside(qt::Utf8(dir / "target"), temporary, info, code)) << pf::ErrorText(code);
  EXPECT_EQ(Temporaries(dir.path()).size(), 1u);
  // The mode 0444 may already be on the temporary file when the rename fails, so the RemoveFile
  // below must cope with a read-only file too.
  EXPECT_FALSE(pf::ReplaceWith(temporary, qt::Utf8(dir / "target"), 0444, false, code));
  EXPECT_TRUE(fs::is_directory(dir / "target"));
  EXPECT_TRUE(pf::RemoveFile(temporary, code)) << pf::ErrorText(code);
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// Windows refuses to delete a file with the read-only attribute, while on POSIX systems the
// folder's permissions decide; RemoveFile has to hide that difference.
TEST(ToolPlatform, RemoveFileTakesAReadOnlyFile) {
  qt::TempDir dir;
  qt::WriteFile(dir / kName, std::string("x"));
  MakeReadOnly(dir / kName);
  int code = 0;
  EXPECT_TRUE(pf::RemoveFile(qt::Utf8(dir / kName), code)) << pf::ErrorText(code);
  EXPECT_FALSE(fs::exists(dir / kName));
}

TEST(ToolPlatform, PlainFileNames) {
  struct Case {
    const char* name;
    bool onWindows;  // everywhere else every name is plain
  };
  // Device names count in any letter case and with any extension, judged up to the first dot:
  // "aux.tar.gz" is refused for "aux". Longer words such as "console" and "auxiliary" pass, as
  // does "com0". The other refusals come from a colon, a question mark, a control character, or a
  // dot or space at the end.
  const Case cases[] = {
      {"notes.txt", true}, {"nul", false},        {"NUL.txt", false},   {"con", false},
      {"Com1", false},     {"lpt9.log", false},   {"com0", true},       {"console", true},
      {"a:b", false},      {"what?", false},      {"trailing.", false}, {"trailing ", false},
      {"tab\there", false}, {"\xC3\xA4.txt", true}, {"aux.tar.gz", false}, {"auxiliary", true},
  };
  for (const Case& c : cases) {
#if defined(_WIN32)
    EXPECT_EQ(pf::PlainFileName(c.name), c.onWindows) << c.name;
#else
    EXPECT_TRUE(pf::PlainFileName(c.name)) << c.name;
#endif
  }
}

#if !defined(_WIN32)
// Links as a walk sees them (Windows shows links as reparse points, which
// Wine does not make of Linux links, so this runs on POSIX systems only).
TEST(ToolPlatform, ListFolderFollowsLinksOrShowsThem) {
  qt::TempDir dir;
  qt::WriteFile(dir / "file", std::string("a"));
  // The link's text is relative and is resolved from the folder holding the link, so the working
  // directory of the test does not matter.
  fs::create_symlink("file", dir / "to-file");
  fs::create_symlink("nowhere", dir / "dangling");
  struct Case {
    bool follow;
    pf::Kind toFile, dangling;
  };
  // Following turns "to-file" into a File and "dangling" into Missing. The broken link must still
  // be listed, hence three children in both rounds, and must not make ListFolder fail.
  for (const Case& c : {Case{true, pf::Kind::File, pf::Kind::Missing}, Case{false, pf::Kind::Link, pf::Kind::Link}}) {
    std::vector<pf::Child> children;
    std::string failed;
    int code = 0;
    ASSERT_TRUE(pf::ListFolder(dir.path().string(), c.follow, children, failed, code)) << pf::ErrorText(code);
    ASSERT_EQ(children.size(), 3u);
    for (const pf::Child& child : children) {
      const pf::Kind want = child.name == "file" ? pf::Kind::File : child.name == "to-file" ? c.toFile : c.dangling;
      EXPECT_EQ(child.info.kind, want) << child.name << (c.follow ? " followed" : " not followed");
    }
  }
}
#endif

}  // namespace
