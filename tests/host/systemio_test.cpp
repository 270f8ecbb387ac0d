// Host file system functions: replacement, open-elsewhere detection, folders,
// paths, temporary files.
#include <kiv/kiv.h>

#include "test_util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace KivUtils;
using quarn::test::ReadFile;
using quarn::test::TempDir;
using quarn::test::WriteFile;

#if !defined(_WIN32)  // POSIX only; the Windows counterparts are in windows_test.cpp
TEST(SystemIOFile, ReplaceIsARenameThatKeepsThePermissionBits) {
  TempDir dir;
  const auto target = dir / "archive.zip", replacement = dir / "new.tmp";
  WriteFile(target, std::string("old content"));
  // The two files get different bits, 0640 and 0600, so the final check can tell whose bits the
  // result carries.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  WriteFile(replacement, std::string("new"));
  ASSERT_EQ(::chmod(replacement.c_str(), 0600), 0);

  // A reader that holds the old file keeps seeing the old content: the
  // replacement is a new inode renamed into place, never a rewrite.
  const int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // The empty callback asks for no backup.
  ASSERT_TRUE(SystemIO::File::Replace(replacement.wstring().c_str(), target.wstring().c_str(), 0, {}, true));
  char buf[32] = {};
  // The old content is 11 bytes long. Reading one byte less than the buffer holds keeps the
  // terminator.
  EXPECT_EQ(::pread(reader, buf, sizeof buf - 1, 0), 11);
  EXPECT_STREQ(buf, "old content");
  ::close(reader);

  EXPECT_EQ(ReadFile(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_FALSE(std::filesystem::exists(replacement));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

#endif

TEST(SystemIOFile, ReplaceCanKeepABackupAndRefusesWhatItCannotDo) {
  TempDir dir;
  const auto target = dir / "a", replacement = dir / "b", backup = dir / "a.bak";
  WriteFile(target, std::string("1"));
  WriteFile(replacement, std::string("2"));
  // The callback supplies the path for the backup. This one ignores its number and gives the same
  // path on each call.
  SystemIO::File::BackupName name = [&](int) { return KivStringT<wchar_t>(backup.wstring()); };
  ASSERT_TRUE(SystemIO::File::Replace(replacement.wstring().c_str(), target.wstring().c_str(), 0, name, false));
  EXPECT_EQ(ReadFile(target), std::vector<uint8_t>{'2'});
  EXPECT_EQ(ReadFile(backup), std::vector<uint8_t>{'1'});

  // After this refusal the target must still hold "2" from the replacement above, not the older
  // "1" kept in the backup.
  EXPECT_FALSE(SystemIO::File::Replace((dir / "missing").wstring().c_str(), target.wstring().c_str(), 0, {}, true));
  EXPECT_EQ(ReadFile(target), std::vector<uint8_t>{'2'}) << "a failed replacement changes nothing";
  EXPECT_FALSE(SystemIO::File::Replace(nullptr, target.wstring().c_str(), 0, {}, true));
  // The replaced path is a folder.
  WriteFile(replacement, std::string("3"));
  EXPECT_FALSE(SystemIO::File::Replace(replacement.wstring().c_str(), dir.wide().c_str(), 0, {}, true));
}

#if !defined(_WIN32)  // POSIX only; the Windows counterparts are in windows_test.cpp
// A replaced path through symbolic links: the real file gets the new content
// and keeps its permission bits, the links stay as they were, the backup is a
// copy of the real file, and nothing else is left behind.
TEST(SystemIOFile, ReplaceThroughLinksReplacesTheRealFile) {
  // One symbolic link to create: its place below the test folder and the text stored in it.
  struct Link {
    const char* at;
    const char* to;  // as written in the link; a leading '/' means below the test folder
  };
  // replaced is the path handed to Replace, and real is where the new content must end up once all
  // links are followed. Both are relative to the test folder.
  struct Case {
    const char* what;
    std::vector<Link> links;  // made in this order, with their folders
    const char* replaced;
    const char* real;
    bool exists;  // whether the real file is there before
  };
  const Case cases[] = {
      {"absolute link", {{"l.zip", "/r.zip"}}, "l.zip", "r.zip", true},
      {"chain of two links", {{"m.zip", "/r.zip"}, {"l.zip", "m.zip"}}, "l.zip", "r.zip", true},
      {"relative link up and over", {{"a/l.zip", "../b/r.zip"}}, "a/l.zip", "b/r.zip", true},
      {"link into another folder", {{"a/l.zip", "/b/r.zip"}}, "a/l.zip", "b/r.zip", true},
      {"linked folder", {{"a", "/b"}}, "a/r.zip", "b/r.zip", true},
      {"link to a file not made yet", {{"l.zip", "r.zip"}}, "l.zip", "r.zip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Collects each name that may exist at the end, to be compared with a listing of the whole
    // folder.
    std::vector<std::string> want;
    // Makes the parent folder when it is missing and records it as expected. Only the innermost
    // folder is recorded, which is enough for the single-level paths above; a case with deeper new
    // folders would need each level recorded.
    auto folderFor = [&](const std::filesystem::path& p) {
      const auto parent = p.parent_path();
      if (parent.empty() || std::filesystem::exists(dir / parent.string())) return;
      std::filesystem::create_directories(dir / parent.string());
      want.push_back(parent.string());
    };
    // Turns "/r.zip" into an absolute path below the test folder and leaves "../b/r.zip" as it is,
    // to be resolved from the folder of the link. The same text is compared with the link
    // afterwards.
    auto written = [&](const char* to) {
      return to[0] == '/' ? dir.path().string() + to : std::string(to);
    };
    // The real file's folder comes before the links, so that a link to that folder does not dangle
    // when later steps go through it.
    folderFor(c.real);
    for (const Link& l : c.links) {
      folderFor(l.at);
      ASSERT_EQ(::symlink(written(l.to).c_str(), (dir / l.at).c_str()), 0);
      want.push_back(l.at);
    }
    const auto real = dir / c.real;
    const auto folder = real.parent_path();
    // Both files lie beside the real file, not beside the link. The replacement is not added to
    // the expected names, because it must be gone afterwards.
    const auto replacement = folder / "new.tmp", backup = folder / "old.bak";
    if (c.exists) {
      WriteFile(real, std::string("old content"));
      ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
      // A backup can be expected only if there was an old file: for "b/r.zip" this adds
      // "b/old.bak".
      want.push_back(std::filesystem::path(c.real).replace_filename("old.bak").string());
    }
    want.push_back(c.real);
    WriteFile(replacement, std::string("new"));
    ASSERT_EQ(::chmod(replacement.c_str(), 0600), 0);

    SystemIO::File::BackupName name = [&](int) { return KivStringT<wchar_t>(backup.wstring()); };
    ASSERT_TRUE(SystemIO::File::Replace(replacement.wstring().c_str(),
                                        (dir / c.replaced).wstring().c_str(), 0, name, true));

    EXPECT_EQ(ReadFile(real), (std::vector<uint8_t>{'n', 'e', 'w'}));
    struct stat st {};
    // lstat does not follow links, so this proves that the real path itself is a regular file.
    ASSERT_EQ(::lstat(real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Without an old file there are no bits to keep, and the result has the 0600 of the
    // replacement.
    EXPECT_EQ(st.st_mode & 07777, c.exists ? 0640u : 0600u);
    for (const Link& l : c.links) {
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_symlink(dir / l.at)) << l.at;
      // The stored text must match exactly: a relative link rewritten as an absolute one would
      // fail here even if it reached the same file.
      EXPECT_EQ(std::filesystem::read_symlink(dir / l.at, ec).string(), written(l.to)) << l.at;
    }
    if (c.exists) {
      ASSERT_EQ(::lstat(backup.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "a copy of the real file, not of a link";
      const std::string was = "old content";
      EXPECT_EQ(ReadFile(backup), std::vector<uint8_t>(was.begin(), was.end()));
    }
    std::vector<std::string> got;
    // The iterator lists a link to a folder but does not enter it by default, so the files behind
    // "a" in the linked-folder case appear once, under "b".
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      got.push_back(e.path().lexically_relative(dir.path()).string());
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "no file left behind or made beside the real one";
  }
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
    // The stream closes its file at the end of the block, which the check after it depends on.
    Stream s = FileStream::OpenForReadWrite(wide.c_str(), 3);
    ASSERT_TRUE(s);
    EXPECT_TRUE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "one of our own streams";
  }
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(wide.c_str()));

  // Another process holding it open, under another name (a hard link).
  const auto other = dir / "g";
  // Both names lead to the same inode, so the answer has to depend on the file and not on the path
  // used to open it.
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  // The child reports through ready that it has the file open, then waits on release until this
  // process has made its check.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int held = ::open(other.c_str(), O_RDWR);
    // Sends 'n' if the open failed, so that a broken setup is not mistaken for a wrong answer from
    // IsOpenElsewhere.
    char c = held >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried its open. Asking earlier could find the file still closed.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "open in another process";
  (void)!::write(release[1], "g", 1);
  int status = 0;
  // The child's descriptors are closed by the time it can be waited for, so the next check must
  // come after this call.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "the other process is gone";
  for (int f : {ready[0], ready[1], release[0], release[1]}) ::close(f);

  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere((dir / "missing").wstring().c_str()));
  // A descriptor really is open on the folder here, so false must come from its being a folder.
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

  // Three pipes: the child says on ready that it has begun, is told on stop to finish, and sends
  // its counts back on report.
  int ready[2], stop[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  // Without this the child's read of the stop pipe would block and it would never open the file.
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
    // An empty pipe gives -1 with EAGAIN and the loop goes on. A stop byte gives 1, and a pipe
    // with no writer left gives 0; both end it. The child had to close its own copy of the write
    // end, or the second case could never happen.
    while (::read(stop[0], &c, 1) < 0 && errno == EAGAIN) {
      // Each round tries a blocking read, a non-blocking read and a non-blocking read-write open,
      // since these may be affected differently.
      for (int flags : {O_RDONLY, O_RDONLY | O_NONBLOCK, O_RDWR | O_NONBLOCK}) {
        const int fd = ::open(path.c_str(), flags);
        ++counts[0];
        if (fd >= 0) ::close(fd);
        if (fd < 0) ++counts[1];
      }
      // Reported after the first full round, so the other process starts asking when opens are
      // already under way. One byte is enough, hence the flag.
      if (first) {
        (void)!::write(ready[1], "r", 1);
        first = false;
      }
    }
    (void)!::write(report[1], counts, sizeof counts);
    ::_exit(0);
  }
  char c = 0;
  // Waits for that first round, so the 300 ms below are not spent on the child's start.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) SystemIO::File::IsOpenElsewhere(wide.c_str());
  (void)!::write(stop[1], "s", 1);
  uint64_t counts[2] = {0, 0};
  // Waits for the child's totals, which it writes as one block after leaving its loop.
  EXPECT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal would fail here, even if its counts had already arrived.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int f : {ready[0], ready[1], stop[0], stop[1], report[0], report[1]}) ::close(f);

  // No failures would mean nothing if the child had made no opens.
  EXPECT_GT(counts[0], 0u);
  EXPECT_EQ(counts[1], 0u) << "opens that failed while the file was being asked about, of "
                           << counts[0];
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(wide.c_str())) << "all closed again";
}

#endif

TEST(SystemIOFile, ExistsAndDelete) {
  TempDir dir;
  const auto path = dir / "f";
  EXPECT_FALSE(SystemIO::File::Exists(path.wstring().c_str()));
  WriteFile(path, std::string("x"));
  EXPECT_TRUE(SystemIO::File::Exists(path.wstring().c_str()));
  EXPECT_FALSE(SystemIO::File::Exists(dir.wide().c_str())) << "a folder is not a file";
  EXPECT_TRUE(SystemIO::File::Delete(path.wstring().c_str()));
  // The second call finds nothing to delete and reports that as a failure.
  EXPECT_FALSE(SystemIO::File::Delete(path.wstring().c_str()));
  EXPECT_FALSE(SystemIO::File::Exists(nullptr));
}

TEST(SystemIOFolder, EnsureExistsAndRecursiveListing) {
  TempDir dir;
  // Three levels are missing, and one call has to make them all.
  ASSERT_TRUE(SystemIO::Folder::EnsureExists((dir.wide() + L"/a/b/c").c_str()));
  EXPECT_TRUE(SystemIO::Folder::EnsureExists((dir.wide() + L"/a/b/c").c_str())) << "already there";
  WriteFile(dir / "a/b/c/deep.txt", std::string("1"));
  WriteFile(dir / "a/top.bin", std::string("2"));
  WriteFile(dir / "z.txt", std::string("3"));
#if !defined(_WIN32)
  // The link leads from inside "a" back to "a", so a walk that followed it would list the same
  // files again and again.
  std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "a/b/loop");
#endif
  // Serves twice: as the file that stands where a folder is needed, and as a name without a dot in
  // the listing below.
  WriteFile(dir / "blocker", std::string("f"));
  EXPECT_FALSE(SystemIO::Folder::EnsureExists((dir.wide() + L"/blocker/sub").c_str())) << "a file in the way";

  // The pattern must match "blocker" as well: "*.*" means every file here, not just names with a
  // dot.
  const auto all = SystemIO::Folder::GetFilesRecursive(dir.wide().c_str(), L"*.*");
  std::vector<std::wstring> got;
  for (const auto& p : all) got.push_back(p.str());
  // The system's separator between names.
  const auto native = [&](const char* name) { return quarn::test::Wide((dir / name).make_preferred()); };
  EXPECT_EQ(got, (std::vector<std::wstring>{native("a/b/c/deep.txt"), native("a/top.bin"), native("blocker"),
                                            native("z.txt")}))
      << "files only, sorted, the folder link not followed";
  // Matches deep.txt and z.txt, one three folders down and one at the top.
  EXPECT_EQ(SystemIO::Folder::GetFilesRecursive(dir.wide().c_str(), L"*.txt").size(), 2u);
  // A missing folder gives an empty list, so callers cannot tell it from a folder without matches.
  EXPECT_TRUE(SystemIO::Folder::GetFilesRecursive((dir.wide() + L"/none").c_str(), L"*").empty());
}

#if !defined(_WIN32)  // POSIX only; the Windows counterparts are in windows_test.cpp
TEST(SystemIOPath, Table) {
  using namespace SystemIO::Path;
  EXPECT_EQ(Combine(L"/a", L"b/c").str(), L"/a/b/c");
  // A separator already at the end of the first part is not doubled.
  EXPECT_EQ(Combine(L"/a/", L"b").str(), L"/a/b");
  EXPECT_EQ(Combine(L"", L"b").str(), L"b");
  EXPECT_EQ(Combine(L"/a", L"").str(), L"/a");
  // An absolute second part replaces the first one entirely.
  EXPECT_EQ(Combine(L"/a", L"/etc").str(), L"/etc");
  EXPECT_EQ(GetFolderName(L"/a/b/c.txt").str(), L"/a/b");
  // For a file directly below the root, the root's separator stays. A bare name, in the next line,
  // has no folder and gives an empty result.
  EXPECT_EQ(GetFolderName(L"/c.txt").str(), L"/");
  EXPECT_EQ(GetFolderName(L"c.txt").str(), L"");
  EXPECT_EQ(GetFileName(L"/a/b/c.txt").str(), L"c.txt");
  EXPECT_EQ(GetRelativePath(L"/a", L"/a/b/c", false).str(), L"b/c");
  EXPECT_EQ(GetRelativePath(L"/a/", L"/a/b", false).str(), L"b");
  // The last argument says whether the result may climb with "..". With false, a target outside
  // the base gives an empty string; with true the same pair gives "../b".
  EXPECT_EQ(GetRelativePath(L"/a/x", L"/a/b", false).str(), L"");
  EXPECT_EQ(GetRelativePath(L"/a/x", L"/a/b", true).str(), L"../b");
  // "/ab" is a prefix of "/abc/d" as text, but not as a folder.
  EXPECT_EQ(GetRelativePath(L"/ab", L"/abc/d", false).str(), L"") << "whole components only";
}

TEST(SystemIOPath, FinalPathResolvesEveryLink) {
  TempDir dir;
  // there/real.zip, reached as link.zip -> linked/real.zip with linked -> there.
  std::filesystem::create_directory(dir / "there");
  WriteFile(dir / "there/real.zip", std::string("z"));
  ASSERT_EQ(::symlink((dir / "there").c_str(), (dir / "linked").c_str()), 0);
  ASSERT_EQ(::symlink("linked/real.zip", (dir / "link.zip").c_str()), 0);
  ASSERT_EQ(::symlink("there/none.zip", (dir / "dangling").c_str()), 0);
  // The two links point at each other, so following them never reaches a file; the table expects
  // an empty result.
  ASSERT_EQ(::symlink("loop2", (dir / "loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (dir / "loop2").c_str()), 0);
  // The temporary folder may itself be reached through a link. Results have all links resolved, so
  // they are compared against the canonical form of the folder.
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  // Leads from the current folder to link.zip, to cover input that is not absolute. It is worked
  // out on the text alone, so the link stays in it.
  const std::string relative =
      (dir.path().lexically_relative(std::filesystem::current_path()) / "link.zip").string();

  // Where the end of a path does not exist, the part that does is resolved and the rest is kept:
  // "linked/new/deeper.zip" becomes "there/new/deeper.zip". The dangling link likewise gives the
  // place it points to.
  struct Case {
    std::string path;  // below the test folder, unless it starts with '/' or is `relative`
    std::string want;  // below the canonical test folder; empty for an empty result
  } cases[] = {
      {"there/real.zip", "there/real.zip"},
      {"link.zip", "there/real.zip"},
      {"linked/missing.zip", "there/missing.zip"},
      {"linked/new/deeper.zip", "there/new/deeper.zip"},
      {"linked/", "there"},
      {"linked/../there/./real.zip", "there/real.zip"},
      {"linked/new/../real.zip", "there/real.zip"},
      {"dangling", "there/none.zip"},
      {"loop1", ""},
      {relative, "there/real.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The relative case is passed unchanged, because joining it to the test folder would make it
    // absolute and lose what it tests.
    const std::string in = c.path == relative ? c.path : (dir.path() / c.path).string();
    const auto got = SystemIO::Path::GetFinalPath(KivPlatform::ToWide(in).c_str());
    EXPECT_EQ(got.str(),
              c.want.empty() ? std::wstring() : KivPlatform::ToWide((base / c.want).string()));
  }
  EXPECT_TRUE(SystemIO::Path::GetFinalPath(nullptr).IsEmpty());
  EXPECT_TRUE(SystemIO::Path::GetFinalPath(L"").IsEmpty());
}

#endif

TEST(SystemIOPath, TempFilesAreNewAndUnique) {
  TempDir dir;
  const auto a = SystemIO::Path::GetTempFileNameW(dir.wide().c_str(), nullptr, nullptr);
  // The first file still exists at this point, so the second call has to find another name.
  const auto b = SystemIO::Path::GetTempFileNameW(dir.wide().c_str(), nullptr, nullptr);
  ASSERT_FALSE(a.IsEmpty());
  EXPECT_NE(a, b);
  EXPECT_EQ(SystemIO::Path::GetFolderName(a.c_str()).str(), dir.wide());
  EXPECT_TRUE(SystemIO::File::Exists(a.c_str())) << "the file is made, so the name cannot be taken";
  // An empty folder name means the system's temporary folder, as the check after it shows.
  const auto sys = SystemIO::Path::GetTempFileNameW(L"", nullptr, nullptr);
  ASSERT_FALSE(sys.IsEmpty());
  EXPECT_EQ(SystemIO::Path::GetFolderName(sys.c_str()), SystemIO::Path::GetTempFolder());
  // This file lies outside the test's own folder and would otherwise stay behind.
  SystemIO::File::Delete(sys.c_str());
  EXPECT_TRUE(SystemIO::Path::GetTempFileNameW((dir.wide() + L"/none").c_str(), nullptr, nullptr).IsEmpty());
}

#if !defined(_WIN32)
TEST(SystemIOURL, ToFilePathTable) {
  using SystemIO::URL::ToFilePath;
  EXPECT_EQ(ToFilePath(L"file:///tmp/a%20b.zip").str(), L"/tmp/a b.zip");
  // The scheme is matched without regard to case, and "localhost" counts as this machine, unlike
  // the other host further down.
  EXPECT_EQ(ToFilePath(L"FILE://localhost/x").str(), L"/x");
  EXPECT_EQ(ToFilePath(L"file:///caf%C3%A9").str(), L"/caf\u00e9");
  // 0xFF cannot occur in UTF-8, so the byte is kept as an escape: 0xDC80 plus its distance from
  // 0x80, 0x7F, makes 0xDCFF. The original byte can be recovered from that.
  EXPECT_EQ(ToFilePath(L"file:///raw%FF").str(), std::wstring(L"/raw") + wchar_t(0xDC80 + 0x7F));
  EXPECT_EQ(ToFilePath(L"http://host/x").str(), L"");
  EXPECT_EQ(ToFilePath(L"file://otherhost/x").str(), L"");
  // %00 would decode to a terminator, and a C function given the path would see just "/a", so the
  // whole URL is refused.
  EXPECT_EQ(ToFilePath(L"file:///a%00b").str(), L"") << "no NUL smuggled into a path";
  EXPECT_EQ(ToFilePath(nullptr).str(), L"");
}
#endif
