// Replays the hostile archives of tests/data/hostile (written by make.py
// there) through the public interface: opening from the path and from
// memory, the listing, reading every entry, and every ExtractToDirectory
// overload into a scratch folder, each against manifest.tsv. Whatever the
// archive, nothing outside the scratch folder may change.
#include "test_util.h"

#include <quarn/zipfile.h>

#include <kiv/stream.h>
#include <kiv/string.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#if defined(_WIN32)
#include "tests/zip/wine_links.h"
#else
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

const fs::path kDir = fs::path(QUARN_TEST_DATA_DIR) / "hostile";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) out.push_back(item);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

std::vector<std::string> List(const std::string& field) {
  return field == "-" ? std::vector<std::string>{} : Split(field, '|');
}

// What an extraction may give: a case has one or more (rows of one name).
struct Outcome {
  bool extracts = false;
  std::string failure;  // "*": any failure but None
  std::set<std::string> tree, keepGoingTree;
};

// The rows of manifest.tsv of one case (make.py's header says what each
// column means).
struct Case {
  std::string name;
  bool opens = false;
  size_t count = 0;
  std::string reads;
  std::string files;  // ExtractFile per listed entry: o, f, or - (not tried)
  std::vector<Outcome> outcomes;
  std::vector<std::pair<std::string, std::string>> plant;  // name, link target
  std::vector<std::string> never;
  std::string waiting;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> LoadManifest() {
  std::vector<Case> cases;
  std::ifstream in(kDir / "manifest.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = Split(line, '\t');
    if (f.size() != 12) throw std::runtime_error("manifest.tsv: 12 columns wanted: " + line);
    Outcome o;
    o.extracts = f[5] == "ok";
    o.failure = f[6];
    for (const auto& p : List(f[7])) o.tree.insert(p);
    for (const auto& p : List(f[8])) o.keepGoingTree.insert(p);
    if (!cases.empty() && cases.back().name == f[0]) {
      cases.back().outcomes.push_back(std::move(o));
      continue;
    }
    Case c;
    c.name = f[0];
    c.opens = f[1] == "ok";
    c.count = std::stoul(f[2]);
    c.reads = f[3] == "-" ? "" : f[3];
    c.files = f[4] == "-" ? "" : f[4];
    c.outcomes.push_back(std::move(o));
    for (const auto& p : List(f[9])) {
      const size_t gt = p.find('>');
      c.plant.emplace_back(p.substr(0, gt), p.substr(gt + 1));
    }
    c.never = List(f[10]);
    c.waiting = f[11] == "-" ? "" : f[11];
    cases.push_back(std::move(c));
  }
#if defined(_WIN32)
  // What Windows gives instead (each a further outcome of its case):
  //  - a name that ends in a dot is refused;
  //  - names that are not UTF-8 hold lone surrogates (the host's escapes of
  //    their bytes), which Wine cannot put in a Unix name (NTFS could);
  //  - a planted folder link is, under Wine, a Unix link that Windows
  //    programs see as the folder it leads to: refused all the same, and
  //    the listing shows what lies behind it.
  const std::map<std::string, Outcome> windows = {
      {"literal_three_dots", {false, "UnsafeName", {}, {}}},
      {"overlong_dotdot_utf8", {false, "CannotCreate", {}, {}}},
      {"overlong_slash_utf8", {false, "CannotCreate", {}, {}}},
      {"overlong_dotdot_cp437", {false, "CannotCreate", {}, {}}},
      {"planted_link_folder", {false, "LeavesFolder", {"link/", "link/keep.txt"}, {"link/", "link/keep.txt"}}},
  };
  for (Case& c : cases) {
    const auto at = windows.find(c.name);
    if (at != windows.end()) c.outcomes.push_back(at->second);
  }
#endif
  return cases;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = LoadManifest();
  return cases;
}

std::string FailureName(ZipExtractFailure f) {
  switch (static_cast<int>(f)) {
    case 0: return "None";
    case 1: return "UnsafeName";
    case 2: return "CannotCreate";
    case 3: return "ReadFault";
    case 4: return "WriteFault";
    case 5: return "Exists";
    case 6: return "Unreadable";
    case 7: return "UnsafeLink";
    case 8: return "Stopped";
    case 9: return "Overlapping";
    case 10: return "LeavesFolder";
  }
  return "failure " + std::to_string(static_cast<int>(f));
}

std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& p : s) out += (out.empty() ? "" : "|") + p;
  return out.empty() ? "-" : out;
}

// Everything below root but the extraction folder: kind and bytes (or link
// target) by path, to see that nothing out there changed.
std::map<std::string, std::string> Snapshot(const fs::path& root, const fs::path& out) {
  std::map<std::string, std::string> snap;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == out) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      snap[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      snap[rel] = "folder";
    } else {
      const auto bytes = qt::ReadFile(it->path());
      snap[rel] = "file " + std::string(bytes.begin(), bytes.end());
    }
  }
  return snap;
}

// Reads a stream to its end; false when a read fails or more than limit
// bytes come (no entry here is that big).
bool ReadsWhole(KivUtils::Stream s, size_t limit = 64 << 20) {
  if (!s) return false;
  std::vector<uint8_t> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    ULONG got = 0;
    if (FAILED(s->Read(buf.data(), static_cast<ULONG>(buf.size()), &got))) return false;
    if (got == 0) return true;
    total += got;
    if (total > limit) return false;
  }
}

// Links: options with restoreLinks and keepGoing, checked only for what it
// leaves outside the folder (the manifest's trees are for the other ways).
// Threaded and ThreadedWalked: KeepGoing and Walked on four threads, which
// must give what KeepGoing gave.
enum class Way { Plain, Observed, Options, KeepGoing, Links, Walked, Threaded, ThreadedWalked };
const char* WayName(Way w) {
  switch (w) {
    case Way::Plain: return "ExtractToDirectory(folder, {}, &extracted)";
    case Way::Observed: return "ExtractToDirectory with an observer";
    case Way::Options: return "ExtractToDirectory with options";
    case Way::KeepGoing: return "ExtractToDirectory with options, keepGoing";
    case Way::Links: return "ExtractToDirectory with options, keepGoing, restoreLinks";
    case Way::Walked: return "ExtractArchive with options, keepGoing";
    case Way::Threaded: return "ExtractToDirectory with options, keepGoing, on 4 threads";
    case Way::ThreadedWalked: return "ExtractArchive with options, keepGoing, on 4 threads";
  }
  return "";
}

// What one run of a case gave, in the manifest's terms; a mismatch message
// per column.
std::vector<std::string> Replay(const Case& c) {
  std::vector<std::string> wrong;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) wrong.push_back(what);
  };
  const fs::path file = kDir / (c.name + ".zip");
  const auto bytes = qt::ReadFile(file);
  expect(fs::exists(file), "no archive file " + file.string());
  ZipFile byPath = ZipFile::Open(KivPlatform::ToWide(file.string()).c_str(), ZipFile::ReadOnly);
  ZipFile inMemory = ZipFile::Open(KivUtils::MemStream::OpenOnRef(bytes.data(), bytes.size()), ZipFile::ReadOnly);
  expect(bool(byPath) == c.opens, std::string("open from the path: ") + (byPath ? "ok" : "null"));
  expect(bool(inMemory) == c.opens, std::string("open from memory: ") + (inMemory ? "ok" : "null"));
  {
    // Walked rather than opened: the directory is accepted exactly when
    // opening accepts it, and a false from ready writes nothing.
    qt::TempDir dir;
    bool ready = false;
    const bool ok = ZipFile::ExtractArchive(
        KivPlatform::ToWide(file.string()).c_str(), KivPlatform::ToWide((dir.path() / "out").string()).c_str(), {},
        [&](const ZipArchiveSummary&) { return !(ready = true); }, {});
    expect(!ok, "ExtractArchive succeeded although ready said no");
    expect(ready == c.opens, std::string("ExtractArchive ") + (ready ? "read" : "refused") + " the directory");
    expect(qt::PathsBelow(dir.path()).empty(), "ExtractArchive wrote something before ready");
  }
  if (!byPath || !inMemory) return wrong;

  for (const ZipFile* zip : {&byPath, &inMemory}) {
    const std::string where = zip == &byPath ? " (from the path)" : " (from memory)";
    const auto infos = zip->GetFileInfo();
    expect(infos.size() == c.count, "listed " + std::to_string(infos.size()) + where);
    expect(zip->GetEntryDetails().size() == infos.size(), "GetEntryDetails and GetFileInfo differ" + where);
    expect(zip->GetFileInfo(L"[\\s\\S]*").size() == infos.size(), "a pattern for every name misses some" + where);
    size_t records = 0, readable = 0;
    zip->ForEachRecord(nullptr, [&](const ZipEntryView&, bool r) {
      ++records;
      readable += r;
    });
    expect(readable == infos.size() && records == readable + zip->GetUnreadableEntries().size(),
           "ForEachRecord gave " + std::to_string(records) + " records, " + std::to_string(readable) + " readable" +
               where);
    std::string reads;
    for (size_t i = 0; i < infos.size(); ++i) reads += ReadsWhole(zip->OpenEntry(i)) ? 'o' : 'f';
    expect(reads == c.reads, "reads " + reads + where);
    // By name too: it must not crash; with unique names it must agree.
    std::map<std::wstring, int> seen;
    for (const auto& info : infos) ++seen[info.name.str()];
    for (size_t i = 0; i < infos.size(); ++i) {
      const bool whole = ReadsWhole(zip->OpenFile(infos[i].name.c_str()));
      const bool plain = infos[i].name.str().find(L'\0') == std::wstring::npos;  // c_str() would cut it
      if (plain && seen[infos[i].name.str()] == 1 && i < reads.size())
        expect(whole == (reads[i] == 'o'), "OpenFile and OpenEntry differ on entry " + std::to_string(i) + where);
    }
  }

  // ExtractFile of every listed entry, each into its own file of a scratch
  // folder (a name with a NUL is not tried: the call would see it cut).
  {
    qt::TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "out");
    qt::WriteFile(root / "victim.txt", std::string("victim"));
    const auto before = Snapshot(root, root / "out");
    std::string files;
    const auto infos = inMemory.GetFileInfo();
    for (size_t i = 0; i < infos.size(); ++i) {
      if (infos[i].name.str().find(L'\0') != std::wstring::npos) {
        files += '-';
        continue;
      }
      const std::wstring target = KivPlatform::ToWide((root / "out" / std::to_string(i)).string());
      files += inMemory.ExtractFile(infos[i].name.c_str(), target.c_str()) ? 'o' : 'f';
    }
    expect(files == c.files, "ExtractFile gives " + files);
    expect(Snapshot(root, root / "out") == before, "something outside the folder changed [ExtractFile]");
    for (const auto& p : c.never) expect(!fs::exists(fs::symlink_status(p)), p + " was written [ExtractFile]");
  }

  // What KeepGoing gave: the threaded ways must give the same.
  struct Seen {
    bool ok = false;
    std::set<std::string> tree;
    std::multiset<std::string> failures;
    ZipFile::NameList extracted;
  } keepGoing;
  for (Way way : {Way::Plain, Way::Observed, Way::Options, Way::KeepGoing, Way::Links, Way::Walked, Way::Threaded,
                  Way::ThreadedWalked}) {
    const bool threaded = way == Way::Threaded || way == Way::ThreadedWalked;
    const std::string how = std::string(" [") + WayName(way) + "]";
    qt::TempDir dir;
    const fs::path root = dir.path();
    const fs::path out = root / "l1/l2/l3/out";
    fs::create_directories(out);
    fs::create_directories(root / "outside");
    qt::WriteFile(root / "outside/keep.txt", std::string("outside"));
    qt::WriteFile(root / "victim.txt", std::string("victim"));
    for (const auto& [name, target] : c.plant) {
      // Targets are written from the scratch root's point of view.
#if defined(_WIN32)
      if (!qt::UnixLink("../../../../" + target.substr(3), out / name)) {
        wrong.push_back("cannot make the link " + name + " (Unix links need Wine)" + how);
        return wrong;
      }
#else
      fs::create_symlink(fs::path("../../../..") / target.substr(3), out / name);
#endif
    }
    const auto before = Snapshot(root, out);
    for (const auto& p : c.never) expect(!fs::exists(fs::symlink_status(p)), p + " exists before the run" + how);

    const std::wstring folder = KivPlatform::ToWide(out.string());
    ZipFile::NameList extracted;
    std::string firstFailure = "None";
    std::multiset<std::string> failures;  // "name failure"
    auto observer = [&](const ZipExtractEvent& ev) {
      if (ev.kind != ZipExtractEvent::Failed) return;
      if (firstFailure == "None") firstFailure = FailureName(ev.failure);
      failures.insert(KivPlatform::ToNarrow(std::wstring(ev.name)) + " " + FailureName(ev.failure));
    };
    bool ok = false;
    ZipExtractOptions options;
    options.keepGoing = way == Way::KeepGoing || way == Way::Links || way == Way::Walked || threaded;
    options.restoreLinks = way == Way::Links;
    switch (way) {
      case Way::Plain: ok = inMemory.ExtractToDirectory(folder.c_str(), {}, &extracted); break;
      case Way::Observed: ok = inMemory.ExtractToDirectory(folder.c_str(), {}, &extracted, observer); break;
      case Way::Options:
      case Way::KeepGoing:
      case Way::Links: ok = byPath.ExtractToDirectory(folder.c_str(), options, &extracted, observer); break;
      case Way::Walked:
        ok = ZipFile::ExtractArchive(KivPlatform::ToWide(file.string()).c_str(), folder.c_str(), options, {},
                                     observer);
        break;
      case Way::Threaded: ok = byPath.ExtractToDirectory(folder.c_str(), options, &extracted, observer, 4); break;
      case Way::ThreadedWalked:
        ok = ZipFile::ExtractArchive(KivPlatform::ToWide(file.string()).c_str(), folder.c_str(), options, {},
                                     observer, 4);
        break;
    }
    // The links planted read as relative to the scratch root in the manifest.
    std::set<std::string> tree;
    for (std::string p : qt::PathsBelow(out)) {
      const size_t arrow = p.find(" -> ../../../../");
      if (arrow != std::string::npos) p = p.substr(0, arrow) + " -> ../" + p.substr(arrow + 16);
      tree.insert(p);
    }
    if (way == Way::KeepGoing) keepGoing = Seen{ok, tree, failures, extracted};
    if (threaded) {
      // The threads may report failures in another order: the set of them
      // is what one thread gives.
      expect(ok == keepGoing.ok && tree == keepGoing.tree && failures == keepGoing.failures,
             std::string("extraction ") + (ok ? "ok" : "fail") + ", failures " + Join(std::set<std::string>(failures.begin(), failures.end())) +
                 ", extraction folder holds " + Join(tree) + how + ", not what one thread gives");
      if (way == Way::Threaded)
        expect(extracted == keepGoing.extracted, "the names extracted differ from one thread's" + how);
    }
    bool matched = way == Way::Links || threaded;
    for (const Outcome& o : c.outcomes) {
      const bool failureMatches =
          way == Way::Plain || (o.failure == "*" ? firstFailure != "None" : firstFailure == o.failure);
      const auto& want = way == Way::KeepGoing || way == Way::Walked ? o.keepGoingTree : o.tree;
      matched = matched || (ok == o.extracts && failureMatches && tree == want);
    }
    expect(matched, std::string("extraction ") + (ok ? "ok" : "fail") + ", first failure " + firstFailure +
                        ", extraction folder holds " + Join(tree) + how);
    expect(Snapshot(root, out) == before, "something outside the extraction folder changed" + how);
    for (const auto& p : c.never) expect(!fs::exists(fs::symlink_status(p)), p + " was written" + how);
  }
  return wrong;
}

class Hostile : public testing::TestWithParam<Case> {};

// QUARN_HOSTILE_WAITING=1 runs the waiting cases too, to see where the
// library stands on them.
TEST_P(Hostile, Replays) {
  const Case& c = GetParam();
  if (!c.waiting.empty() && !std::getenv("QUARN_HOSTILE_WAITING"))
    GTEST_SKIP() << c.name << " waits for the " << c.waiting << " in the library";
  for (const std::string& w : Replay(c)) ADD_FAILURE() << c.name << ": " << w;
}

INSTANTIATE_TEST_SUITE_P(Archives, Hostile, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Independent archives on several threads at once: every case but those
// waiting, four threads over the whole list, each replay on its own handles
// and scratch folders. The thread sanitizer build runs this.
TEST(HostileThreads, IndependentReplaysRunConcurrently) {
  std::vector<const Case*> cases;
  for (const Case& c : Cases())
    if (c.waiting.empty()) cases.push_back(&c);
  std::atomic<size_t> next{0};
  std::vector<std::vector<std::string>> wrong(cases.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < cases.size();) wrong[i] = Replay(*cases[i]);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i)
    for (const std::string& w : wrong[i]) ADD_FAILURE() << cases[i]->name << ": " << w;
}

// Handles of one archive copied and dropped on several threads at once, the
// last one on a thread of its own: the archive's count of references holds,
// and it closes once, where the last handle goes.
TEST(HostileThreads, HandlesOfOneArchiveComeAndGoOnSeveralThreads) {
  const fs::path file = kDir / "truncate_none.zip";
  ZipFile zip = ZipFile::Open(KivPlatform::ToWide(file.string()).c_str(), ZipFile::ReadOnly);
  ASSERT_TRUE(zip);
  std::vector<ZipFile> last(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ZipFile copy(zip);
        ZipFile moved(std::move(copy));
        last[t] = moved;
      }
    });
  for (auto& t : threads) t.join();
  zip = ZipFile();
  for (const ZipFile& z : last) EXPECT_EQ(z.GetFileInfo().size(), 3u);
  // The four last handles dropped at once: one of the threads closes it.
  threads.clear();
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { last[t] = ZipFile(); });
  for (auto& t : threads) t.join();
  for (const ZipFile& z : last) EXPECT_FALSE(z);
}

}  // namespace
