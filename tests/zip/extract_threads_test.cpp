// Extraction on several threads against one thread: over a table of
// archives (many small files, repeated names, a file where another entry's
// folder goes and the reverse, folder entries after their files, existing
// files under each policy, failing entries among good ones, links and the
// restore options) the tree written (bytes, modes, and times where they are
// restored), the names extracted, the failures with their kinds, the kept
// files and the result are those of one thread; and each entry's events
// come in order, one observer call at a time.
#include "zip_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <ctime>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;
using qt::Bytes;
using qt::BuildEntry;
using qt::ToBytes;

using qt::File;
using qt::kEpoch;
using qt::Link;
using qt::UnixEntry;

// An entry with exact times (NTFS field), seconds after 1970.
BuildEntry Timed(BuildEntry e, uint64_t seconds) {
  const uint64_t t = kEpoch + seconds * 10000000 + 1234500;
  e.centralExtra = qt::NtfsExtra(t, t + 10000000, t);
  return e;
}

// Deflated data that does not inflate.
BuildEntry Damaged(const std::string& name) {
  BuildEntry e = File(name, std::string(3000, 'x'));
  e.stored = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0x22};
  return e;
}

BuildEntry Encrypted(const std::string& name) {
  BuildEntry e = File(name, "secret", 0);
  e.flags |= 1;
  return e;
}

// What is below root, one line per path: the kind, the permission bits, the
// bytes of a file or the target of a link, and the modification time where
// the options restore it (else it is the clock's).
std::map<std::string, std::string> Snapshot(const fs::path& root, const ZipExtractOptions& o) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
#if defined(_WIN32)
    const std::string rel = qt::GenericUtf8(it->path().lexically_relative(root));
#else
    const std::string rel = it->path().lexically_relative(root).string();
#endif
#if defined(_WIN32)
    // No links are made here; the read-only attribute stands for the mode.
    const DWORD attributes = ::GetFileAttributesW(it->path().c_str());
    const std::string mode = (attributes & FILE_ATTRIBUTE_READONLY) ? "ro" : "rw";
    const auto written = fs::last_write_time(it->path());
    const std::string mtime = std::to_string(written.time_since_epoch().count());
    std::string line;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      const bool restored = o.restoreFolderTimes && written < fs::file_time_type::clock::now() - std::chrono::hours(24);
      line = "folder " + mode + (restored ? " " + mtime : "");
    } else {
      const Bytes b = qt::ReadFile(it->path());
      line = "file " + mode + " " + std::string(b.begin(), b.end()) + (o.restoreTimes ? " " + mtime : "");
    }
    out[rel] = line;
#else
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << rel;
    const std::string mtime = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    std::string line;
    if (S_ISLNK(st.st_mode)) {
      line = "link " + fs::read_symlink(it->path()).string() + (o.restoreTimes ? " " + mtime : "");
    } else if (S_ISDIR(st.st_mode)) {
      // Folders made on an entry's way (no folder entry of their own) keep
      // the clock's time; the times restored in these archives are years
      // before it.
      const bool restored = o.restoreFolderTimes && st.st_mtim.tv_sec < ::time(nullptr) - 86400;
      line = "folder " + std::to_string(st.st_mode & 07777) + (restored ? " " + mtime : "");
    } else {
      const Bytes b = qt::ReadFile(it->path());
      line = "file " + std::to_string(st.st_mode & 07777) + " " + std::string(b.begin(), b.end()) +
             (o.restoreTimes ? " " + mtime : "");
    }
    out[rel] = line;
#endif
  }
  return out;
}

// What one extraction gave.
struct Outcome {
  bool ok = false;
  std::map<std::string, std::string> tree;
  std::vector<std::string> extracted;  // ExtractToDirectory's (listed)
  bool listed = false;
  std::multiset<std::string> failed;   // "name failure"
  std::multiset<std::string> skipped;  // names
  std::multiset<std::string> ended;    // names
  std::vector<std::string> wrong;      // events out of order, or observer calls at once
};

// Checks each path's events (Begin, Data..., then End or Failed; or Skipped
// or Failed alone) and that no two observer calls overlap.
class EventCheck {
 public:
  explicit EventCheck(Outcome& out) : out_(out) {}
  void operator()(const ZipExtractEvent& ev) {
    if (inside_.fetch_add(1) != 0) out_.wrong.push_back("two observer calls at once");
    const std::string name = KivPlatform::ToNarrow(std::wstring(ev.name));
    const std::string path = KivPlatform::ToNarrow(std::wstring(ev.path)) + "|" + name;
    bool& open = open_[path];
    switch (ev.kind) {
      case ZipExtractEvent::Begin:
        if (open) out_.wrong.push_back("Begin twice: " + name);
        open = true;
        break;
      case ZipExtractEvent::Data:
        if (!open) out_.wrong.push_back("Data outside an entry: " + name);
        break;
      case ZipExtractEvent::End:
        if (!open) out_.wrong.push_back("End without Begin: " + name);
        open = false;
        out_.ended.insert(name);
        break;
      case ZipExtractEvent::Skipped:
        if (open) out_.wrong.push_back("Skipped inside an entry: " + name);
        out_.skipped.insert(name);
        break;
      case ZipExtractEvent::Failed:
        open = false;
        out_.failed.insert(name + " " + std::to_string(int(ev.failure)));
        break;
    }
    inside_.fetch_sub(1);
  }
  void Close() {
    for (const auto& [path, open] : open_)
      if (open) out_.wrong.push_back("never ended: " + path);
  }

 private:
  Outcome& out_;
  std::atomic<int> inside_{0};
  std::map<std::string, bool> open_;
};

enum class Way { Opened, Walked };

// A case of the table: the archive, the options, what the folder holds
// before.
struct Case {
  std::string label;
  std::vector<BuildEntry> entries;
  std::function<void(ZipExtractOptions&)> options;
  std::function<void(const fs::path& out)> setup;
};

Outcome Extract(const Case& c, const qt::TempDir& dir, Way way, unsigned threads, const std::atomic<bool>* stop = nullptr,
                std::function<void(const ZipExtractEvent&)> also = {}) {
  static int run = 0;
  const std::string name = "out" + std::to_string(++run);
  const fs::path out = dir / name;
  fs::create_directories(out);
  if (c.setup) c.setup(out);
  ZipExtractOptions o;
  if (c.options) c.options(o);
  o.stop = stop;
  Outcome r;
  EventCheck check(r);
  auto observer = [&](const ZipExtractEvent& ev) {
    check(ev);
    if (also) also(ev);
  };
  const std::wstring archive = dir.wide("t.zip");
  if (way == Way::Opened) {
    ZipFile zip = ZipFile::Open(archive.c_str(), ZipFile::ReadOnly);
    EXPECT_TRUE(zip);
    ZipFile::NameList extracted{L"left over from before"};
    r.ok = threads == 1 ? zip.ExtractToDirectory(dir.wide(name).c_str(), o, &extracted, observer)
                        : zip.ExtractToDirectory(dir.wide(name).c_str(), o, &extracted, observer, threads);
    for (const auto& n : extracted) r.extracted.push_back(KivPlatform::ToNarrow(n.str()));
    r.listed = true;
  } else {
    r.ok = threads == 1 ? ZipFile::ExtractArchive(archive.c_str(), dir.wide(name).c_str(), o, {}, observer)
                        : ZipFile::ExtractArchive(archive.c_str(), dir.wide(name).c_str(), o, {}, observer, threads);
  }
  check.Close();
  r.tree = Snapshot(out, o);
  return r;
}

void ExpectSame(const Outcome& one, const Outcome& many, const std::string& how) {
  SCOPED_TRACE(how);
  EXPECT_EQ(many.ok, one.ok);
  EXPECT_EQ(many.tree, one.tree);
  EXPECT_EQ(many.extracted, one.extracted);
  EXPECT_EQ(many.failed, one.failed);
  EXPECT_EQ(many.skipped, one.skipped);
  EXPECT_EQ(many.ended, one.ended);
  for (const std::string& w : many.wrong) ADD_FAILURE() << w;
  for (const std::string& w : one.wrong) ADD_FAILURE() << "one thread: " << w;
}

// Without keepGoing the first failure ends the call: what one thread gives
// (one) is all there, the threads may have finished entries after the
// failure, and everything there is what one thread going on past failures
// (all) gives: files whole, failures and names its own, extracted in
// directory order.
void ExpectBetween(const Outcome& one, const Outcome& all, const Outcome& many, const std::string& how) {
  SCOPED_TRACE(how);
  EXPECT_EQ(many.ok, one.ok);
  for (const std::string& w : many.wrong) ADD_FAILURE() << w;
  auto within = [](const std::map<std::string, std::string>& small, const std::map<std::string, std::string>& big,
                   const char* what) {
    for (const auto& [path, line] : small) {
      const auto at = big.find(path);
      if (at == big.end()) {
        ADD_FAILURE() << path << " is not in " << what;
      } else if (line.rfind("file", 0) == 0) {
        EXPECT_EQ(line, at->second) << path;
      }
    }
  };
  within(one.tree, many.tree, "the tree of the threads");
  within(many.tree, all.tree, "the tree of keepGoing");
  for (const std::string& f : one.failed) EXPECT_TRUE(many.failed.count(f)) << f;
  for (const std::string& f : many.failed) EXPECT_TRUE(all.failed.count(f)) << f;
  if (!many.listed) return;
  ASSERT_GE(many.extracted.size(), one.extracted.size());
  EXPECT_TRUE(std::equal(one.extracted.begin(), one.extracted.end(), many.extracted.begin()));
  auto rest = all.extracted.begin();
  for (const std::string& n : many.extracted) {
    rest = std::find(rest, all.extracted.end(), n);
    ASSERT_NE(rest, all.extracted.end()) << n << " out of directory order, or not extracted by keepGoing";
    ++rest;
  }
  EXPECT_EQ(std::multiset<std::string>(many.extracted.begin(), many.extracted.end()), many.ended);
}

std::vector<BuildEntry> ManySmallFiles(size_t count) {
  std::vector<BuildEntry> entries;
  std::mt19937 rng(7);
  for (size_t i = 0; i < count; ++i) {
    const std::string folder = std::string("d").append(std::to_string(i / 40)).append("/");
    if (i % 40 == 0) entries.push_back(UnixEntry(folder, "", 040750));
    std::string data(rng() % 3000, 'a');
    for (char& ch : data) ch = char('a' + rng() % 7);
    BuildEntry e = UnixEntry(folder + "f" + std::to_string(i) + ".txt", data, i % 3 ? 0640 : 0755, i % 2 ? 8 : 0);
    entries.push_back(Timed(e, 1600000000 + i));
  }
  return entries;
}

std::vector<Case> Cases() {
  auto everything = [](ZipExtractOptions& o) {
    o.keepGoing = true;
    o.restoreModes = o.restoreTimes = o.restoreFolderTimes = o.restoreLinks = true;
  };
  auto keepGoing = [](ZipExtractOptions& o) { o.keepGoing = true; };
  std::vector<Case> cases;
  cases.push_back({"many small files, modes and times", ManySmallFiles(600), everything, {}});
  cases.push_back({"many small files, plain options", ManySmallFiles(300), {}, {}});

  std::vector<BuildEntry> dups;
  for (int i = 0; i < 8; ++i) {
    dups.push_back(File("dup.txt", "version " + std::to_string(i) + std::string(size_t(i) * 5000, 'v')));
    dups.push_back(File("other" + std::to_string(i) + ".txt", "o"));
    dups.push_back(File("./dup.txt", "dot version " + std::to_string(i)));  // the same path by another name
    dups.push_back(File("sub//dup.txt", "sub version " + std::to_string(i)));
    dups.push_back(File("sub/./dup.txt", "sub dot version " + std::to_string(i)));
    dups.push_back(File("DUP.txt", "upper " + std::to_string(i)));
  }
  for (ZipExistingFile policy : {ZipExistingFile::Replace, ZipExistingFile::Keep, ZipExistingFile::Refuse})
    cases.push_back({"one name many times, policy " + std::to_string(int(policy)), dups,
                     [policy](ZipExtractOptions& o) {
                       o.keepGoing = true;
                       o.existing = policy;
                     },
                     {}});

  std::vector<BuildEntry> ways;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    ways.push_back(File("a" + n, "file a" + n + std::string(20000, 'a')));
    ways.push_back(File("a" + n + "/b", "below a file"));
    ways.push_back(File("x" + n + "/y/z", "first below" + std::string(20000, 'z')));
    ways.push_back(File("x" + n + "/y", "a file where a folder is"));
    ways.push_back(File("x" + n, "a file where a folder is"));
    ways.push_back(File("f" + n + "/", ""));
    ways.push_back(File("f" + n, "a file where a folder entry was"));
    ways.push_back(File("g" + n, "a file where a folder entry goes"));
    ways.push_back(File("g" + n + "/", ""));
  }
  for (ZipExistingFile policy : {ZipExistingFile::Replace, ZipExistingFile::Keep, ZipExistingFile::Refuse})
    cases.push_back({"files on each other's way, policy " + std::to_string(int(policy)), ways,
                     [policy](ZipExtractOptions& o) {
                       o.keepGoing = true;
                       o.existing = policy;
                     },
                     {}});

  cases.push_back({"folder entries after their files",
                   {Timed(UnixEntry("d/x", "x", 0600), 1500000000), Timed(UnixEntry("d/e/y", "y", 0644), 1500000001),
                    Timed(UnixEntry("d/e/", "", 040711), 1500000002), Timed(UnixEntry("d/", "", 040750), 1500000003),
                    Timed(UnixEntry("d/z", "z", 0604), 1500000004)},
                   everything,
                   {}});

  auto existing = [](const fs::path& out) {
    fs::create_directories(out / "old/folder");
    for (int i = 0; i < 20; ++i) qt::WriteFile(out / ("old/f" + std::to_string(i)), std::string("old"));
#if !defined(_WIN32)
    fs::create_symlink("f1", out / "old/link");
    fs::create_symlink("../elsewhere", out / "old/dangling");
#endif
  };
  std::vector<BuildEntry> over;
  for (int i = 0; i < 30; ++i) over.push_back(File("old/f" + std::to_string(i), "new " + std::to_string(i)));
  over.push_back(File("old/folder", "a file where a folder is"));
  over.push_back(File("old/link", "over a link"));
  over.push_back(File("old/dangling", "over a dangling link"));
  over.push_back(File("old/link/x", "through the link"));
  for (ZipExistingFile policy : {ZipExistingFile::Replace, ZipExistingFile::Keep, ZipExistingFile::Refuse})
    for (bool going : {true, false})
      cases.push_back({"existing files, policy " + std::to_string(int(policy)) + (going ? ", keepGoing" : ""), over,
                       [policy, going](ZipExtractOptions& o) {
                         o.keepGoing = going;
                         o.existing = policy;
                       },
                       existing});

  std::vector<BuildEntry> bad;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    bad.push_back(File("good/" + n, "good " + n + std::string(size_t(i) * 300, 'g')));
    switch (i % 6) {
      case 0: bad.push_back(Damaged("bad/damaged" + n)); break;
      case 1: bad.push_back(Encrypted("bad/encrypted" + n)); break;
      case 2: bad.push_back(File("../up" + n, "refused")); break;
      case 3: bad.push_back(File("bad/nameless" + n + "/.", "nameless")); break;
      case 4: {
        BuildEntry other = File("bad/method" + n, "m", 0);
        other.method = 12;
        bad.push_back(other);
        break;
      }
      case 5: {
        BuildEntry cut = File("bad/short" + n, std::string(500, 's'), 0);
        cut.stored = ToBytes(std::string(100, 's'));
        cut.uncompressedField = 500;
        bad.push_back(cut);
        break;
      }
    }
  }
  cases.push_back({"failing entries among good ones", bad, keepGoing, {}});

  cases.push_back({"links and restore options",
                   {File("data.txt", "d"), File("in/", ""), Link("in/ok", "../data.txt"), Link("here", "./data.txt"),
                    Link("up", "../x"), Link("abs", "/etc/passwd"), Link("in/far", "../../x"),
                    Timed(UnixEntry("in/file", "f", 0640), 1400000000), File("sub/", ""), Link("l", "sub"),
                    Link("l/x", "../y"), Link("evil", ".."), File("evil/planted.txt", "p"), Link("data.txt", "in"),
                    Link("twice", "data.txt"), Link("twice", "in")},
                   everything,
                   {}});
  return cases;
}

// With keepGoing, exactly what one thread gives; without, what
// ExpectBetween says.
TEST(ExtractThreads, ManyThreadsGiveWhatOneGives) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    qt::TempDir dir;
    qt::WriteFile(dir / "t.zip", qt::BuildZip(c.entries).bytes);
    ZipExtractOptions o;
    if (c.options) c.options(o);
    Case going = c;
    going.options = [&c](ZipExtractOptions& o) {
      if (c.options) c.options(o);
      o.keepGoing = true;
    };
    for (Way way : {Way::Opened, Way::Walked}) {
      const Outcome one = Extract(c, dir, way, 1);
      const Outcome all = o.keepGoing ? one : Extract(going, dir, way, 1);
      for (unsigned threads : {2u, 4u, 0u}) {
        const std::string how = std::string(way == Way::Opened ? "ExtractToDirectory" : "ExtractArchive") + " on " +
                                std::to_string(threads) + " threads";
        const Outcome many = Extract(c, dir, way, threads);
        if (o.keepGoing)
          ExpectSame(one, many, how);
        else
          ExpectBetween(one, all, many, how);
      }
    }
  }
}

// Without keepGoing the first failure ends the call: everything before it
// is extracted as with one thread, what the threads finished after it is
// whole, and nothing else is there.
TEST(ExtractThreads, AFailureWithoutKeepGoingLeavesWhatOneThreadLeavesAndWholeFiles) {
  std::vector<BuildEntry> entries = ManySmallFiles(200);
  entries.insert(entries.begin() + 120, Damaged("d2/broken.txt"));
  Case c{"", entries, {}, {}};
  Case going{"", entries, [](ZipExtractOptions& o) { o.keepGoing = true; }, {}};
  qt::TempDir dir;
  qt::WriteFile(dir / "t.zip", qt::BuildZip(entries).bytes);
  const Outcome one = Extract(c, dir, Way::Opened, 1);
  const Outcome all = Extract(going, dir, Way::Opened, 1);
  ASSERT_FALSE(one.ok);
  ASSERT_EQ(one.failed, (std::multiset<std::string>{"d2/broken.txt 3"}));
  for (unsigned threads : {4u, 0u}) {
    const Outcome many = Extract(c, dir, Way::Opened, threads);
    ExpectBetween(one, all, many, std::to_string(threads) + " threads");
    EXPECT_EQ(many.failed, one.failed) << "the only failing entry";
  }
}

// A stop set by the observer part-way: the call fails, no file is left
// partial (every file holds its entry's whole data, no temporary file is
// left), nothing of the final phases is done, and what was extracted is a
// part of the whole.
TEST(ExtractThreads, AStopPartWayLeavesOnlyWholeFiles) {
  std::vector<BuildEntry> entries = ManySmallFiles(400);
  entries.push_back(Link("zz-link", "d0/f0.txt"));
  for (int i = 0; i < 8; ++i) entries.insert(entries.begin() + 50 * i + 1, File("big" + std::to_string(i), std::string(300000, 'b')));
  Case c{"", entries, [](ZipExtractOptions& o) {
           o.keepGoing = true;
           o.restoreLinks = o.restoreFolderTimes = o.restoreModes = true;
         },
         {}};
  qt::TempDir dir;
  qt::WriteFile(dir / "t.zip", qt::BuildZip(entries).bytes);
  const Outcome all = Extract(c, dir, Way::Opened, 1);
  ASSERT_TRUE(all.ok);
  for (Way way : {Way::Opened, Way::Walked})
    for (unsigned threads : {4u, 0u}) {
      SCOPED_TRACE(threads);
      std::atomic<bool> stop{false};
      std::atomic<int> ends{0};
      const Outcome part = Extract(c, dir, way, threads, &stop, [&](const ZipExtractEvent& ev) {
        if (ev.kind == ZipExtractEvent::End && ++ends == 150) stop = true;
      });
      EXPECT_FALSE(part.ok);
      for (const std::string& w : part.wrong) ADD_FAILURE() << w;
      EXPECT_LT(part.ended.size(), all.ended.size());
      for (const std::string& f : part.failed)
        EXPECT_EQ(f.substr(f.rfind(' ') + 1), std::to_string(int(ZipExtractFailure::Stopped))) << f;
      EXPECT_FALSE(part.tree.count("zz-link")) << "no link after a stop";
      for (const auto& [path, line] : part.tree) {
        const auto at = all.tree.find(path);
        if (at == all.tree.end()) {
          ADD_FAILURE() << path << " is not in the whole tree";
        } else if (line.rfind("file", 0) == 0) {
          EXPECT_EQ(line, at->second) << path;
        }
      }
      size_t files = 0;
      for (const auto& [path, line] : part.tree) files += line.rfind("file", 0) == 0;
      std::multiset<std::string> endedFiles;
      for (const std::string& n : part.ended)
        if (n.back() != '/') endedFiles.insert(n);
      EXPECT_EQ(files, endedFiles.size());
    }
}

// Threads are asked for and the observer throws part-way: the call fails,
// the exception leaves no thread, and the files there are whole.
TEST(ExtractThreads, AnObserverThatThrowsEndsTheCall) {
  const std::vector<BuildEntry> entries = ManySmallFiles(200);
  Case c{"", entries, [](ZipExtractOptions& o) { o.keepGoing = true; }, {}};
  qt::TempDir dir;
  qt::WriteFile(dir / "t.zip", qt::BuildZip(entries).bytes);
  const Outcome all = Extract(c, dir, Way::Opened, 1);
  std::atomic<int> ends{0};
  const Outcome part = Extract(c, dir, Way::Opened, 4, nullptr, [&](const ZipExtractEvent& ev) {
    if (ev.kind == ZipExtractEvent::End && ++ends == 50) throw std::runtime_error("observer");
  });
  EXPECT_FALSE(part.ok);
  for (const auto& [path, line] : part.tree) {
    const auto at = all.tree.find(path);
    ASSERT_NE(at, all.tree.end()) << path;
    if (line.rfind("file", 0) == 0) {
      EXPECT_EQ(line, at->second) << path;
    }
  }
}

}  // namespace
