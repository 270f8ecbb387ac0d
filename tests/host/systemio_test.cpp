// Host file system functions: replacement, open-elsewhere detection, folders,
// paths, temporary files.
#include <kiv/kiv.h>

#include "test_util.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KivUtils;
using quarn::test::ReadFile;
using quarn::test::TempDir;
using quarn::test::WriteFile;

TEST(SystemIOFile, ReplaceIsARenameThatKeepsThePermissionBits) {
  TempDir dir;
  const auto target = dir / "archive.zip", replacement = dir / "new.tmp";
  WriteFile(target, std::string("old content"));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  WriteFile(replacement, std::string("new"));
  ASSERT_EQ(::chmod(replacement.c_str(), 0600), 0);

  // A reader that holds the old file keeps seeing the old content: the
  // replacement is a new inode renamed into place, never a rewrite.
  const int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(SystemIO::File::Replace(replacement.wstring().c_str(), target.wstring().c_str(), 0, {}, true));
  char buf[32] = {};
  EXPECT_EQ(::pread(reader, buf, sizeof buf - 1, 0), 11);
  EXPECT_STREQ(buf, "old content");
  ::close(reader);

  EXPECT_EQ(ReadFile(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_FALSE(std::filesystem::exists(replacement));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SystemIOFile, ReplaceCanKeepABackupAndRefusesWhatItCannotDo) {
  TempDir dir;
  const auto target = dir / "a", replacement = dir / "b", backup = dir / "a.bak";
  WriteFile(target, std::string("1"));
  WriteFile(replacement, std::string("2"));
  SystemIO::File::BackupName name = [&](int) { return KivStringT<wchar_t>(backup.wstring()); };
  ASSERT_TRUE(SystemIO::File::Replace(replacement.wstring().c_str(), target.wstring().c_str(), 0, name, false));
  EXPECT_EQ(ReadFile(target), std::vector<uint8_t>{'2'});
  EXPECT_EQ(ReadFile(backup), std::vector<uint8_t>{'1'});

  EXPECT_FALSE(SystemIO::File::Replace((dir / "missing").wstring().c_str(), target.wstring().c_str(), 0, {}, true));
  EXPECT_EQ(ReadFile(target), std::vector<uint8_t>{'2'}) << "a failed replacement changes nothing";
  EXPECT_FALSE(SystemIO::File::Replace(nullptr, target.wstring().c_str(), 0, {}, true));
  // The replaced path is a folder.
  WriteFile(replacement, std::string("3"));
  EXPECT_FALSE(SystemIO::File::Replace(replacement.wstring().c_str(), dir.wide().c_str(), 0, {}, true));
}

// Any open descriptor counts, in this process or another; a folder or a
// missing file is never open.
TEST(SystemIOFile, IsOpenElsewhereWhileAnyDescriptorIsOpen) {
  TempDir dir;
  const auto path = dir / "f";
  WriteFile(path, std::string("x"));
  const std::wstring wide = path.wstring();
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(wide.c_str()));

  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "a reader in this process";
  ::close(fd);
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(wide.c_str()));

  {
    Stream s = FileStream::OpenForReadWrite(wide.c_str(), 3);
    ASSERT_TRUE(s);
    EXPECT_TRUE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "one of our own streams";
  }
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(wide.c_str()));

  // Another process holding it open, under another name (a hard link).
  const auto other = dir / "g";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int held = ::open(other.c_str(), O_RDWR);
    char c = held >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "open in another process";
  (void)!::write(release[1], "g", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "the other process is gone";
  for (int f : {ready[0], ready[1], release[0], release[1]}) ::close(f);

  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere((dir / "missing").wstring().c_str()));
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(dir.wide().c_str()))
      << "an open folder is not an open file";
  ::close(folder);
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(nullptr));
}

// Asking must not get in the way of anyone: here a process opens and closes
// the file as fast as it can (blocking and non-blocking opens) while this one
// asks again and again. This process must live through it, and none of the
// other's opens may fail.
TEST(SystemIOFile, IsOpenElsewhereDisturbsNoOneWhileOthersOpenTheFile) {
  TempDir dir;
  const auto path = dir / "busy";
  WriteFile(path, std::string("data"));
  const std::wstring wide = path.wstring();

  int ready[2], stop[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::fcntl(stop[0], F_SETFL, O_NONBLOCK), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stops when told to, or when this end of the pipe is the last one left
    // (the test process died).
    for (int f : {ready[0], stop[1], report[0]}) ::close(f);
    uint64_t counts[2] = {0, 0};  // opens, failed opens
    char c;
    bool first = true;
    while (::read(stop[0], &c, 1) < 0 && errno == EAGAIN) {
      for (int flags : {O_RDONLY, O_RDONLY | O_NONBLOCK, O_RDWR | O_NONBLOCK}) {
        const int fd = ::open(path.c_str(), flags);
        ++counts[0];
        if (fd >= 0) ::close(fd);
        if (fd < 0) ++counts[1];
      }
      if (first) {
        (void)!::write(ready[1], "r", 1);
        first = false;
      }
    }
    (void)!::write(report[1], counts, sizeof counts);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) SystemIO::File::IsOpenElsewhere(wide.c_str());
  (void)!::write(stop[1], "s", 1);
  uint64_t counts[2] = {0, 0};
  EXPECT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int f : {ready[0], ready[1], stop[0], stop[1], report[0], report[1]}) ::close(f);

  EXPECT_GT(counts[0], 0u);
  EXPECT_EQ(counts[1], 0u) << "opens that failed while the file was being asked about, of "
                           << counts[0];
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "all closed again";
}

TEST(SystemIOFile, ExistsAndDelete) {
  TempDir dir;
  const auto path = dir / "f";
  EXPECT_FALSE(SystemIO::File::Exists(path.wstring().c_str()));
  WriteFile(path, std::string("x"));
  EXPECT_TRUE(SystemIO::File::Exists(path.wstring().c_str()));
  EXPECT_FALSE(SystemIO::File::Exists(dir.wide().c_str())) << "a folder is not a file";
  EXPECT_TRUE(SystemIO::File::Delete(path.wstring().c_str()));
  EXPECT_FALSE(SystemIO::File::Delete(path.wstring().c_str()));
  EXPECT_FALSE(SystemIO::File::Exists(nullptr));
}

TEST(SystemIOFolder, EnsureExistsAndRecursiveListing) {
  TempDir dir;
  ASSERT_TRUE(SystemIO::Folder::EnsureExists((dir.wide() + L"/a/b/c").c_str()));
  EXPECT_TRUE(SystemIO::Folder::EnsureExists((dir.wide() + L"/a/b/c").c_str())) << "already there";
  WriteFile(dir / "a/b/c/deep.txt", std::string("1"));
  WriteFile(dir / "a/top.bin", std::string("2"));
  WriteFile(dir / "z.txt", std::string("3"));
  std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "a/b/loop");
  WriteFile(dir / "blocker", std::string("f"));
  EXPECT_FALSE(SystemIO::Folder::EnsureExists((dir.wide() + L"/blocker/sub").c_str())) << "a file in the way";

  const auto all = SystemIO::Folder::GetFilesRecursive(dir.wide().c_str(), L"*.*");
  std::vector<std::wstring> got;
  for (const auto& p : all) got.push_back(p.str());
  EXPECT_EQ(got, (std::vector<std::wstring>{dir.wide("a/b/c/deep.txt"), dir.wide("a/top.bin"), dir.wide("blocker"),
                                            dir.wide("z.txt")}))
      << "files only, sorted, the folder link not followed";
  EXPECT_EQ(SystemIO::Folder::GetFilesRecursive(dir.wide().c_str(), L"*.txt").size(), 2u);
  EXPECT_TRUE(SystemIO::Folder::GetFilesRecursive((dir.wide() + L"/none").c_str(), L"*").empty());
}

TEST(SystemIOPath, Table) {
  using namespace SystemIO::Path;
  EXPECT_EQ(Combine(L"/a", L"b/c").str(), L"/a/b/c");
  EXPECT_EQ(Combine(L"/a/", L"b").str(), L"/a/b");
  EXPECT_EQ(Combine(L"", L"b").str(), L"b");
  EXPECT_EQ(Combine(L"/a", L"").str(), L"/a");
  EXPECT_EQ(Combine(L"/a", L"/etc").str(), L"/etc");
  EXPECT_EQ(GetFolderName(L"/a/b/c.txt").str(), L"/a/b");
  EXPECT_EQ(GetFolderName(L"/c.txt").str(), L"/");
  EXPECT_EQ(GetFolderName(L"c.txt").str(), L"");
  EXPECT_EQ(GetFileName(L"/a/b/c.txt").str(), L"c.txt");
  EXPECT_EQ(GetRelativePath(L"/a", L"/a/b/c", false).str(), L"b/c");
  EXPECT_EQ(GetRelativePath(L"/a/", L"/a/b", false).str(), L"b");
  EXPECT_EQ(GetRelativePath(L"/a/x", L"/a/b", false).str(), L"");
  EXPECT_EQ(GetRelativePath(L"/a/x", L"/a/b", true).str(), L"../b");
  EXPECT_EQ(GetRelativePath(L"/ab", L"/abc/d", false).str(), L"") << "whole components only";
}

TEST(SystemIOPath, TempFilesAreNewAndUnique) {
  TempDir dir;
  const auto a = SystemIO::Path::GetTempFileNameW(dir.wide().c_str(), nullptr, nullptr);
  const auto b = SystemIO::Path::GetTempFileNameW(dir.wide().c_str(), nullptr, nullptr);
  ASSERT_FALSE(a.IsEmpty());
  EXPECT_NE(a, b);
  EXPECT_EQ(SystemIO::Path::GetFolderName(a.c_str()).str(), dir.wide());
  EXPECT_TRUE(SystemIO::File::Exists(a.c_str())) << "the file is made, so the name cannot be taken";
  const auto sys = SystemIO::Path::GetTempFileNameW(L"", nullptr, nullptr);
  ASSERT_FALSE(sys.IsEmpty());
  EXPECT_EQ(SystemIO::Path::GetFolderName(sys.c_str()), SystemIO::Path::GetTempFolder());
  SystemIO::File::Delete(sys.c_str());
  EXPECT_TRUE(SystemIO::Path::GetTempFileNameW((dir.wide() + L"/none").c_str(), nullptr, nullptr).IsEmpty());
}

TEST(SystemIOURL, ToFilePathTable) {
  using SystemIO::URL::ToFilePath;
  EXPECT_EQ(ToFilePath(L"file:///tmp/a%20b.zip").str(), L"/tmp/a b.zip");
  EXPECT_EQ(ToFilePath(L"FILE://localhost/x").str(), L"/x");
  EXPECT_EQ(ToFilePath(L"file:///caf%C3%A9").str(), L"/caf\u00e9");
  EXPECT_EQ(ToFilePath(L"file:///raw%FF").str(), std::wstring(L"/raw") + wchar_t(0xDC80 + 0x7F));
  EXPECT_EQ(ToFilePath(L"http://host/x").str(), L"");
  EXPECT_EQ(ToFilePath(L"file://otherhost/x").str(), L"");
  EXPECT_EQ(ToFilePath(L"file:///a%00b").str(), L"") << "no NUL smuggled into a path";
  EXPECT_EQ(ToFilePath(nullptr).str(), L"");
}
