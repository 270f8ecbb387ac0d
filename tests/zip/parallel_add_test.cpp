// ZipFile::AddFiles: archives made on one thread and on several are the
// same bytes, over trees of many small files, empty files, files beyond the
// size deflated in one piece, stored files beyond the budget, names that
// replace earlier ones and every level; the library and the peers read them
// back; a file that cannot be added stops the call with the files before it
// in the archive and nothing of the rest; Zip64 by count.
#include "zip_test_util.h"
#include "zlib_reference.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

using namespace quarn::test;

namespace {

constexpr uint64_t kTime = 132500000000000000ull;  // a fixed FILETIME (2020)

std::string Numbered(const char* prefix, uint64_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

struct TreeFile {
  std::string name;  // the entry name; ends in '/' for a folder
  std::string file;  // the file below the tree's folder (repeats allowed); empty for a folder
  int level;
};

struct Tree {
  const char* title;
  std::map<std::string, Bytes> files;  // contents, by file name
  std::vector<TreeFile> list;
  ZipDeflater deflater = ZipDeflater::Fast;
};

Bytes Mixed(size_t n, uint32_t seed) {
  // Text and random runs of uneven length: matches across the pieces'
  // boundaries, and stretches deflate cannot shrink.
  Bytes out;
  out.reserve(n);
  const Bytes text = TextBytes(300000, seed);
  const Bytes noise = RandomBytes(200000, seed + 1);
  for (size_t i = 0; out.size() < n; ++i) {
    const Bytes& from = (i % 3 == 2) ? noise : text;
    const size_t take = std::min(n - out.size(), size_t(70000 + (i * 7919) % 120000));
    const size_t at = (i * 104729) % (from.size() - take % from.size());
    for (size_t k = 0; k < take; ++k) out.push_back(from[(at + k) % from.size()]);
  }
  return out;
}

std::vector<Tree> Trees() {
  std::vector<Tree> trees;
  {
    Tree t{"many small files", {}, {}};
    for (int i = 0; i < 400; ++i) {
      const std::string f = Numbered("f", i);
      t.files[f] = TextBytes(size_t(i * 37 % 3000), uint32_t(i));
      t.list.push_back({"small/" + f + ".txt", f, 6});
    }
    trees.push_back(std::move(t));
  }
  {
    Tree t{"empty files and folders", {}, {}};
    t.files["empty"] = {};
    t.list = {{"e/", "", 0}, {"e/a", "empty", 6}, {"e/b", "empty", 0}, {"e/c", "empty", 9}, {"e/d/", "", 0}};
    trees.push_back(std::move(t));
  }
  {
    // Around the size deflated whole (16 MiB) and the 1 MiB pieces.
    Tree t{"files beyond one piece", {}, {}};
    const size_t sizes[] = {(16u << 20) - 1, 16u << 20, (16u << 20) + 1, 17u << 20, (35u << 20) / 2};
    for (size_t n : sizes) t.files[Numbered("m", n)] = Mixed(n, uint32_t(n));
    t.files["small"] = TextBytes(5000, 9);
    int level = 1;
    for (size_t n : sizes) {
      t.list.push_back({Numbered("big/", n), Numbered("m", n), level});
      t.list.push_back({Numbered("after/", n), "small", level});
      level = level % 9 + 1;
    }
    trees.push_back(std::move(t));
  }
  {
    Tree t{"stored, small and beyond one piece", {}, {}};
    t.files["big"] = RandomBytes((17u << 20) + 12345, 4);
    t.files["small"] = TextBytes(70000, 5);
    t.list = {{"s/small", "small", 0}, {"s/big", "big", 0}, {"s/deflated", "small", 6}, {"s/big9", "big", 9}};
    trees.push_back(std::move(t));
  }
  {
    Tree t{"names that replace earlier ones", {}, {}};
    t.files["one"] = TextBytes(10000, 11);
    t.files["two"] = TextBytes(20000, 12);
    t.files["big"] = Mixed(6u << 20, 13);
    t.list = {{"a.txt", "one", 6}, {"b.txt", "big", 6}, {"A.TXT", "two", 1}, {"c.txt", "one", 0},
              {"B.txt", "two", 9}, {"c.txt", "big", 3}};
    trees.push_back(std::move(t));
  }
  {
    Tree t{"every level", {}, {}};
    t.files["text"] = TextBytes(300000, 21);
    t.files["big"] = Mixed((5u << 20) + 777, 22);
    for (int level = 0; level <= 9; ++level) {
      t.list.push_back({Numbered("text", level), "text", level});
      t.list.push_back({Numbered("big", level), "big", level});
    }
    trees.push_back(std::move(t));
  }
  {
    Tree t{"every level, deflated by zlib", {}, {}, ZipDeflater::Zlib};
    t.files["text"] = TextBytes(300000, 23);
    t.files["big"] = Mixed((2u << 20) + 777, 24);
    for (int level = 0; level <= 9; ++level) {
      t.list.push_back({Numbered("text", level), "text", level});
      t.list.push_back({Numbered("big", level), "big", level});
    }
    trees.push_back(std::move(t));
  }
  return trees;
}

class ParallelAdd : public ::testing::Test {
 protected:
  void Write(const Tree& t) {
    for (const auto& [file, data] : t.files) WriteFile(dir_ / file, data);
  }

  std::vector<ZipNewFile> List(const Tree& t) const {
    std::vector<ZipNewFile> list;
    uint64_t time = kTime;
    for (const TreeFile& f : t.list) {
      ZipNewFile n;
      n.name = W(f.name).c_str();
      if (!f.file.empty()) n.path = W((dir_ / f.file).string()).c_str();
      n.fields.modifiedTime = time += 10000000;
      n.fields.level = f.level;
      n.deflater = t.deflater;
      list.push_back(std::move(n));
    }
    return list;
  }

  // The archive AddFiles makes of list on threads threads, saved; result
  // tells what AddFiles said.
  Bytes Make(const std::vector<ZipNewFile>& list, unsigned threads, bool* result = nullptr,
             ZipFile::NameList* added = nullptr, std::vector<ZipAddEvent>* events = nullptr,
             const std::atomic<bool>* stop = nullptr,
             std::function<void(const ZipAddEvent&)> also = nullptr) {
    const fs::path archive = dir_ / (Numbered("made", threads) + ".zip");
    fs::remove(archive);
    ZipFile zip = ZipFile::Create(W(archive.string()).c_str());
    EXPECT_TRUE(zip);
    const bool ok = zip.AddFiles(list, threads, added, [&](const ZipAddEvent& e) {
      if (events) events->push_back(e);
      if (also) also(e);
    }, stop);
    if (result) *result = ok;
    EXPECT_TRUE(zip.Close());
    return ReadFile(archive);
  }

  // What the archive must hold: the last file of every name (case ignored),
  // where the first of that name came.
  static std::vector<std::pair<std::string, Bytes>> Expected(const Tree& t, size_t count) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (size_t i = 0; i < count; ++i) {
      const TreeFile& f = t.list[i];
      const Bytes data = f.file.empty() ? Bytes() : t.files.at(f.file);
      bool replaced = false;
      for (auto& [name, bytes] : out) {
        if (strcasecmp(name.c_str(), f.name.c_str()) != 0) continue;
        replaced = true;
      }
      // A replaced entry goes; the new one comes where it is written.
      if (replaced) {
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const auto& e) { return strcasecmp(e.first.c_str(), f.name.c_str()) == 0; }),
                  out.end());
      }
      out.emplace_back(f.name, data);
    }
    return out;
  }

  // The archive holds exactly the expected entries (in the order of the
  // list when nothing was replaced; a replacement may move entries, as
  // saving puts them where their segments are).
  void CheckContents(const Bytes& archive, const std::vector<std::pair<std::string, Bytes>>& expected,
                     bool inOrder = true) {
    ZipFile zip = OpenBytes(archive);
    ASSERT_TRUE(zip);
    std::vector<std::pair<std::string, Bytes>> held;
    const std::vector<std::wstring> names = Names(zip);
    for (size_t i = 0; i < names.size(); ++i) {
      KivUtils::Stream s = zip.OpenEntry(i);
      ASSERT_TRUE(s) << i;
      held.emplace_back(KivPlatform::ToNarrow(names[i]), ReadAll(s));
    }
    std::vector<std::pair<std::string, Bytes>> want = expected;
    if (!inOrder) {
      std::sort(held.begin(), held.end());
      std::sort(want.begin(), want.end());
    }
    ASSERT_EQ(held.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(held[i].first, want[i].first);
      EXPECT_TRUE(held[i].second == want[i].second) << want[i].first;
    }
  }

  void CheckWithPeers(const Bytes& archive) {
    const fs::path a = dir_ / "peer.zip";
    WriteFile(a, archive);
    std::string out;
    if (HaveProgram("unzip")) {
      EXPECT_EQ(quarn::test::Run("unzip -tqq " + Quote(a) + " 2>&1", &out), 0) << out;
    }
    if (HaveProgram("python3")) {
      EXPECT_EQ(quarn::test::Run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.testzip())' " +
                        Quote(a),
                    &out),
                0);
      EXPECT_EQ(out, "None\n");
    }
    if (HaveProgram("7z")) {
      EXPECT_EQ(quarn::test::Run("7z t " + Quote(a) + " 2>&1", &out), 0) << out;
    }
    if (HaveProgram("bsdtar")) {
      EXPECT_EQ(quarn::test::Run("bsdtar -tf " + Quote(a) + " >/dev/null 2>&1", &out), 0) << out;
    }
  }

  TempDir dir_;
};

TEST_F(ParallelAdd, SameBytesOnAnyThreadCountAndReadBack) {
  for (const Tree& t : Trees()) {
    SCOPED_TRACE(t.title);
    Write(t);
    const std::vector<ZipNewFile> list = List(t);
    ZipFile::NameList added;
    std::vector<ZipAddEvent> events;
    bool ok = false;
    const Bytes one = Make(list, 1, &ok, &added, &events);
    ASSERT_TRUE(ok);
    EXPECT_EQ(added.size(), list.size());
    // Every file's events, in list order: Begin, Data, End with its size.
    std::vector<size_t> ends;
    for (const ZipAddEvent& e : events)
      if (e.kind == ZipAddEvent::End) ends.push_back(e.index);
    ASSERT_EQ(ends.size(), list.size());
    for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i], i);
    for (const unsigned threads : {2u, 5u, 0u}) {
      SCOPED_TRACE(threads);
      EXPECT_TRUE(Make(list, threads, &ok) == one) << "differs from one thread";
      EXPECT_TRUE(ok);
    }
    CheckContents(one, Expected(t, t.list.size()), std::string(t.title) != "names that replace earlier ones");
    CheckWithPeers(one);
    for (const auto& [file, data] : t.files) fs::remove(dir_ / file);
  }
}

// A file of up to 16 MiB deflated by zlib is deflated in one piece, exactly
// as zlib deflates it at its level; entries carry the flags CreateEntry
// gives each level.
TEST_F(ParallelAdd, WholeFilesAreZlibsBytesAndFlagsFollowTheLevel) {
  const Bytes data = TextBytes(200000, 31);
  WriteFile(dir_ / "t", data);
  Tree t{"levels", {}, {}, ZipDeflater::Zlib};
  for (int level = 0; level <= 9; ++level) t.list.push_back({Numbered("l", level), "t", level});
  const Bytes archive = Make(List(t), 4);
  ZipFile zip = OpenBytes(archive);
  ASSERT_TRUE(zip);
  const std::vector<ZipEntryDetails> details = zip.GetEntryDetails();
  ASSERT_EQ(details.size(), 10u);
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE(level);
    const ZipEntryDetails& d = details[size_t(level)];
    EXPECT_EQ(d.method, level == 0 ? 0 : 8);
    const int bits = (d.flags >> 1) & 3;
    EXPECT_EQ(bits, level == 1 ? 3 : level == 2 ? 2 : level >= 8 ? 1 : 0);
    EXPECT_EQ(d.crc, crc32(0, data.data(), uInt(data.size())));
    const Bytes expected = level == 0 ? data : ZlibDeflate(data, level, -15);
    EXPECT_EQ(d.info.compressedSize, expected.size());
  }
  // The deflated data itself, found after each local header.
  for (int level = 1; level <= 9; ++level) {
    const Bytes expected = ZlibDeflate(data, level, -15);
    EXPECT_NE(std::search(archive.begin(), archive.end(), expected.begin(), expected.end()), archive.end())
        << "level " << level;
  }
}

// A file that cannot be opened, in the middle: the call fails at it, the
// files before it are in the saved archive and none after it, on any
// thread count, the same bytes.
TEST_F(ParallelAdd, AFileThatCannotBeOpenedStopsWithTheFilesBeforeIt) {
  Tree t{"with a gap", {}, {}};
  t.files["small"] = TextBytes(3000, 41);
  t.files["big"] = Mixed(6u << 20, 42);
  fs::create_directory(dir_ / "folder");
  for (int i = 0; i < 30; ++i) t.list.push_back({Numbered("a", i), i % 7 == 3 ? "big" : "small", 6});
  const size_t gap = t.list.size();
  t.list.push_back({"missing", "no such file", 6});
  for (int i = 0; i < 30; ++i) t.list.push_back({Numbered("b", i), i % 5 == 0 ? "big" : "small", 6});
  Write(t);
  std::vector<ZipNewFile> list = List(t);

  struct Case {
    const char* title;
    std::wstring path;
    ZipAddFailure failure;
    int error;
  } cases[] = {
      {"missing", W((dir_ / "no such file").string()), ZipAddFailure::CannotOpen, ENOENT},
      {"a folder", W((dir_ / "folder").string()), ZipAddFailure::CannotOpen, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    list[gap].path = c.path.c_str();
    Bytes first;
    for (const unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      bool ok = true;
      ZipFile::NameList added;
      std::vector<ZipAddEvent> events;
      const Bytes archive = Make(list, threads, &ok, &added, &events);
      EXPECT_FALSE(ok);
      ASSERT_EQ(added.size(), gap);
      ASSERT_FALSE(events.empty());
      const ZipAddEvent& last = events.back();
      EXPECT_EQ(last.kind, ZipAddEvent::Failed);
      EXPECT_EQ(last.index, gap);
      EXPECT_EQ(last.failure, c.failure);
      EXPECT_EQ(last.systemError, c.error);
      for (const ZipAddEvent& e : events) EXPECT_LE(e.index, gap);
      CheckContents(archive, Expected(t, gap));
      if (threads == 1)
        first = archive;
      else
        EXPECT_TRUE(archive == first);
    }
  }
}

// Fields CreateEntry refuses fail that file as CannotMake, with the same
// outcome as a file that cannot be read.
TEST_F(ParallelAdd, RefusedFieldsFailThatFile) {
  WriteFile(dir_ / "x", TextBytes(100, 1));
  struct Case {
    const char* title;
    std::string name;
    ZipNewEntry fields;
  } cases[] = {
      {"level 10", "n", [] { ZipNewEntry f; f.level = 10; return f; }()},
      {"a folder mode for a file", "n", [] { ZipNewEntry f; f.unixMode = 040755; return f; }()},
      {"an empty name", "", ZipNewEntry{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<ZipNewFile> list(3);
    for (ZipNewFile& f : list) f.path = W((dir_ / "x").string()).c_str();
    list[0].name = L"first";
    list[1].name = W(c.name).c_str();
    list[1].fields = c.fields;
    list[2].name = L"third";
    for (const unsigned threads : {1u, 4u}) {
      bool ok = true;
      ZipFile::NameList added;
      std::vector<ZipAddEvent> events;
      const Bytes archive = Make(list, threads, &ok, &added, &events);
      EXPECT_FALSE(ok);
      EXPECT_EQ(added, ZipFile::NameList{L"first"});
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().failure, ZipAddFailure::CannotMake);
      EXPECT_EQ(events.back().index, 1u);
      EXPECT_EQ(Names(OpenBytes(archive)), std::vector<std::wstring>{L"first"});
    }
  }
}

// A large file cut short after it was opened (here by the observer, as the
// entry begins and before its pieces are read on the only thread) fails as
// Changed; nothing of it stays, and what it replaced comes back.
TEST_F(ParallelAdd, AFileCutShortWhileReadIsDroppedWithNothingOfIt) {
  const Bytes big = Mixed(18u << 20, 51);
  const Bytes old = TextBytes(5000, 52);
  WriteFile(dir_ / "old", old);
  for (const int level : {6, 0}) {
    SCOPED_TRACE(level);
    WriteFile(dir_ / "big", big);
    std::vector<ZipNewFile> list(3);
    list[0].name = L"a";
    list[0].path = W((dir_ / "old").string()).c_str();
    list[1].name = L"A";  // replaces a, until it is dropped
    list[1].path = W((dir_ / "big").string()).c_str();
    list[1].fields.level = level;
    list[2].name = L"c";
    list[2].path = W((dir_ / "old").string()).c_str();
    bool ok = true;
    std::vector<ZipAddEvent> events;
    const Bytes archive = Make(list, 1, &ok, nullptr, &events, nullptr, [&](const ZipAddEvent& e) {
      if (e.kind == ZipAddEvent::Begin && e.index == 1) fs::resize_file(dir_ / "big", 3u << 20);
    });
    EXPECT_FALSE(ok);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, ZipAddEvent::Failed);
    EXPECT_EQ(events.back().failure, ZipAddFailure::Changed);
    ZipFile zip = OpenBytes(archive);
    ASSERT_TRUE(zip);
    EXPECT_EQ(Names(zip), std::vector<std::wstring>{L"a"});
    EXPECT_TRUE(EntryBytes(zip, L"a") == old);
    CheckWithPeers(archive);
  }
}

// The stop flag, set by the observer after the sixth file: the seventh
// fails as Stopped and the archive holds the six, on any thread count.
TEST_F(ParallelAdd, StopEndsTheCallBeforeTheNextFile) {
  Tree t{"stop", {}, {}};
  t.files["small"] = TextBytes(3000, 61);
  t.files["big"] = Mixed(5u << 20, 62);
  for (int i = 0; i < 40; ++i) t.list.push_back({Numbered("f", i), i % 4 == 1 ? "big" : "small", 6});
  Write(t);
  const std::vector<ZipNewFile> list = List(t);
  for (const unsigned threads : {1u, 6u}) {
    SCOPED_TRACE(threads);
    std::atomic<bool> stop{false};
    bool ok = true;
    std::vector<ZipAddEvent> events;
    const Bytes archive = Make(list, threads, &ok, nullptr, &events, &stop, [&](const ZipAddEvent& e) {
      if (e.kind == ZipAddEvent::End && e.index == 5) stop = true;
    });
    EXPECT_FALSE(ok);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().failure, ZipAddFailure::Stopped);
    EXPECT_EQ(events.back().index, 6u);
    CheckContents(archive, Expected(t, 6));
  }
}

// Adding into an archive opened in Append mode: new entries after the old
// ones, a replaced one rebuilt away; the same bytes on any thread count.
TEST_F(ParallelAdd, IntoAnExistingArchive) {
  WriteFile(dir_ / "new", TextBytes(40000, 71));
  WriteFile(dir_ / "big", Mixed((4u << 20) + 99, 72));
  Bytes first;
  for (const unsigned threads : {1u, 7u}) {
    const fs::path path = dir_ / "base.zip";
    fs::remove(path);
    {
      ZipFile zip = ZipFile::Create(W(path.string()).c_str());
      ASSERT_TRUE(zip.AddFile(L"keep.txt", "kept", 4, ZipFile::Normal));
      ASSERT_TRUE(zip.AddFile(L"old.txt", "old", 3, ZipFile::Normal));
      ASSERT_TRUE(zip.Close());
    }
    // The base archive's times come from the clock: both runs start from
    // the same bytes.
    if (threads == 1) {
      fs::copy_file(path, dir_ / "base.copy");
    } else {
      // Removed first: overwrite_existing fails on Windows (GCC 12's
      // std::filesystem there).
      fs::remove(path);
      fs::copy_file(dir_ / "base.copy", path);
    }
    ZipFile zip = ZipFile::Open(W(path.string()).c_str(), ZipFile::Append);
    ASSERT_TRUE(zip);
    std::vector<ZipNewFile> list(3);
    list[0].name = L"OLD.TXT";
    list[0].path = W((dir_ / "new").string()).c_str();
    list[1].name = L"big";
    list[1].path = W((dir_ / "big").string()).c_str();
    list[2].name = L"dir/";
    for (ZipNewFile& f : list) f.fields.modifiedTime = kTime;
    list[2].fields.level = 0;
    ASSERT_TRUE(zip.AddFiles(list, threads));
    ASSERT_TRUE(zip.Close());
    const Bytes archive = ReadFile(path);
    ZipFile back = OpenBytes(archive);
    // Rebuilt: the new entries first, then the old one kept.
    EXPECT_EQ(Names(back), (std::vector<std::wstring>{L"OLD.TXT", L"big", L"dir/", L"keep.txt"}));
    EXPECT_TRUE(EntryBytes(back, L"old.txt") == ReadFile(dir_ / "new"));
    EXPECT_TRUE(EntryBytes(back, L"big") == ReadFile(dir_ / "big"));
    if (threads == 1)
      first = archive;
    else
      EXPECT_TRUE(archive == first);
    CheckWithPeers(archive);
  }
}

// More than 65,535 entries (one small file under every name): the Zip64
// end records, read by the library and the peers; the same bytes on any
// thread count.
TEST_F(ParallelAdd, Zip64ByCount) {
  WriteFile(dir_ / "one", TextBytes(100, 81));
  std::vector<ZipNewFile> list(70000);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].name = W(Numbered("n/", i)).c_str();
    list[i].path = W((dir_ / "one").string()).c_str();
    list[i].fields.modifiedTime = kTime;
    list[i].fields.level = i % 3 == 0 ? 0 : 6;
  }
  bool ok = false;
  const Bytes one = Make(list, 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(Make(list, 0, &ok) == one);
  EXPECT_TRUE(ok);
  ZipFile zip = OpenBytes(one);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip.GetFileNames().size(), list.size());
  EXPECT_TRUE(EntryBytes(zip, L"n/69999") == ReadFile(dir_ / "one"));
  CheckWithPeers(one);
}

}  // namespace
