// Resolving entry folders below a target folder: links that lead out are
// refused, links that stay inside are followed where openat2 can tell, and
// any link at all is refused the step-by-step way kernels without it use.
#include "zip/target_folder.h"

#include "test_util.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace qt = quarn::test;
using Result = TargetFolder::Result;

#if !defined(_WIN32)  // links made with std::filesystem, which Wine cannot make (windows_extract_test.cpp has its own)
struct Expect {
  const char* path;  // folders below the target, '/' separated
  Result beneath;    // with openat2
  Result stepwise;   // without
  const char* landed;  // where a folder made there is, relative to the sandbox ("" when refused)
};

// The folders of path, as views into it.
std::vector<std::string_view> Split(const std::string& path) {
  std::vector<std::string_view> folders;
  std::string_view leaf;
  SplitEntryPath(path, folders, leaf);
  folders.push_back(leaf);
  return folders;
}

void RunTable(bool stepwise) {
  const std::vector<Expect> table = {
      {"new/deeper", Result::Ok, Result::Ok, "t/new/deeper"},
      {"out/x", Result::Escapes, Result::Escapes, ""},          // out -> ../outside
      {"abs/x", Result::Escapes, Result::Escapes, ""},          // abs -> /.../outside
      {"real/up/x", Result::Escapes, Result::Escapes, ""},      // real/up -> ../../outside
      {"in/x", Result::Ok, Result::Escapes, "t/real/x"},        // in -> real, inside
      {"loop/x", Result::Escapes, Result::Escapes, ""},         // loop -> loop
      {"file/x", Result::Failed, Result::Failed, ""},           // a file in the way
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(std::string(stepwise ? "stepwise: " : "beneath: ") + e.path);
    qt::TempDir dir;
    const fs::path t = dir.path() / "t";
    fs::create_directories(t / "real");
    fs::create_directories(dir.path() / "outside");
    fs::create_directory_symlink("../outside", t / "out");
    fs::create_directory_symlink(dir.path() / "outside", t / "abs");
    fs::create_directory_symlink("../../outside", t / "real" / "up");
    fs::create_directory_symlink("real", t / "in");
    fs::create_symlink("loop", t / "loop");
    qt::WriteFile(t / "file", std::vector<uint8_t>{1});
    TargetFolder target(t.wstring(), false);
    Result result = Result::Ok;
    const std::string path = e.path;
    const zipfs::Handle fd = target.Resolve(Split(path), true, result);
    EXPECT_EQ(result, stepwise ? e.stepwise : e.beneath);
    EXPECT_EQ(fd >= 0, result == Result::Ok);
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside")) << "nothing is made outside";
    if (fd >= 0) {
      // The descriptor is the folder made, wherever a link inside led.
      ASSERT_EQ(::mkdirat(fd, "probe", 0700), 0);
      EXPECT_TRUE(fs::is_directory(dir.path() / (std::string(e.landed) + "/probe")));
    }
    // A strict walk refuses the inside link too.
    if (std::string(e.path) == "in/x") {
      EXPECT_LT(target.Resolve(Split(path), false, result, true), 0);
      EXPECT_EQ(result, Result::Escapes);
    }
  }
}

#endif

}  // namespace

#if !defined(_WIN32)

TEST(TargetFolder, ResolvesBelowTheTargetOnly) {
  if (!TargetFolder::Beneath()) GTEST_SKIP() << "this kernel has no openat2; the stepwise test covers it";
  RunTable(false);
}

// Last: the switch to the stepwise way holds for the rest of the process.
TEST(TargetFolder, ZStepwiseRefusesEveryLinkOnTheWay) {
  TargetFolder::UseStepwise();
  RunTable(true);
}

#endif

TEST(TargetFolder, MakesAMissingTargetAndSplitsNames) {
  qt::TempDir dir;
  TargetFolder target((dir.path() / "a" / "b").wstring(), true);
  Result result;
  EXPECT_TRUE(zipfs::Valid(target.Resolve({}, false, result)));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  TargetFolder missing((dir.path() / "none").wstring(), false);
  EXPECT_FALSE(zipfs::Valid(missing.Resolve({}, false, result)));

  std::vector<std::string_view> folders;
  std::string_view leaf;
  SplitEntryPath("a/./b//c", folders, leaf);
  EXPECT_EQ(folders, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(leaf, "c");
  SplitEntryPath("x/", folders, leaf);
  EXPECT_EQ(folders, (std::vector<std::string_view>{"x"}));
  EXPECT_EQ(leaf, "");
}
