// Extraction that stays where it was told: symbolic links already in the
// target folder lead nowhere, and archives whose entries share their data
// are refused rather than expanded.
#include "zip_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;
using qt::BuildEntry;
using qt::BuildZip;
using qt::Built;
using qt::Bytes;
using qt::ToBytes;
using qt::W;

BuildEntry Stored(const std::string& name, const std::string& data) {
  BuildEntry e;
  e.name = name;
  e.data = ToBytes(data);
  return e;
}

// Every path below root (links not followed), with what it is: file
// content, "-> target" for a link, "/" for a folder.
[[maybe_unused]] std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    if (fs::is_symlink(fs::symlink_status(p))) {
      out[rel] = "-> " + fs::read_symlink(p).string();
    } else if (fs::is_directory(fs::symlink_status(p))) {
      out[rel] = "/";
    } else {
      const Bytes b = qt::ReadFile(p);
      out[rel] = std::string(b.begin(), b.end());
    }
  }
  return out;
}

enum class Way { Described, Observed, Options, OptionsKeepGoing };

const char* WayName(Way w) {
  switch (w) {
    case Way::Described: return "ExtractToDirectory";
    case Way::Observed: return "ExtractToDirectory with observer";
    case Way::Options: return "ExtractToDirectory with options";
    default: return "ExtractToDirectory with options, keep going";
  }
}

// Extracts the whole archive into folder one way; failures lists
// "name kind" for every Failed event (none for the described overload).
bool ExtractOneWay(const ZipFile& zip, Way way, const fs::path& folder, std::vector<std::string>& failures) {
  failures.clear();
  auto observer = [&failures](const ZipExtractEvent& ev) {
    if (ev.kind == ZipExtractEvent::Failed)
      failures.push_back(KivPlatform::ToNarrow(std::wstring(ev.name)) + " " + std::to_string(int(ev.failure)));
  };
  const std::wstring target = folder.wstring();
  switch (way) {
    case Way::Described: return zip.ExtractToDirectory(target.c_str(), {});
    case Way::Observed: return zip.ExtractToDirectory(target.c_str(), {}, nullptr, observer);
    default: {
      ZipExtractOptions options;
      options.keepGoing = way == Way::OptionsKeepGoing;
      return zip.ExtractToDirectory(target.c_str(), options, nullptr, observer);
    }
  }
}

}  // namespace

#if !defined(_WIN32)  // links made with std::filesystem (windows_extract_test.cpp makes Unix links under Wine)
// A link already in the target folder: entries below it must not be written
// through it when it leads out, and a file entry of its own name replaces
// the link rather than writing to where it points.
TEST(ExtractSafety, LinksAlreadyInTheTargetFolderLeadNowhere) {
  struct Case {
    const char* what;
    std::string entry;
    bool ok;             // the extraction succeeds
    std::string landed;  // where the data is then, relative to t/
  };
  const std::vector<Case> cases = {
      {"folder link to a sibling", "link/pwn.txt", false, ""},
      {"absolute folder link", "abs/pwn.txt", false, ""},
      {"folder link two levels down", "deep/up/pwn.txt", false, ""},
      {"file link at the entry's own name", "readme.txt", true, "readme.txt"},
      {"folder entry below a file link", "readme.txt/x/", false, ""},
  };
  const std::string data = "written by the archive";
  for (Way way : {Way::Described, Way::Observed, Way::Options}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(WayName(way)) + ": " + c.what);
      qt::TempDir dir;
      const fs::path t = dir.path() / "t", outside = dir.path() / "outside";
      fs::create_directories(outside);
      fs::create_directories(t / "deep");
      qt::WriteFile(outside / "victim.txt", ToBytes("victim"));
      fs::create_directory_symlink("../outside", t / "link");
      fs::create_directory_symlink(outside, t / "abs");
      fs::create_directory_symlink("../../outside", t / "deep" / "up");
      fs::create_symlink("../outside/victim.txt", t / "readme.txt");
      const auto before = Snapshot(outside);
      const Built built = BuildZip({Stored(c.entry, c.entry.back() == '/' ? "" : data)});
      ZipFile zip = qt::OpenBytes(built.bytes);
      ASSERT_TRUE(zip);
      std::vector<std::string> failures;
      EXPECT_EQ(ExtractOneWay(zip, way, t, failures), c.ok) << (failures.empty() ? "" : failures[0]);
      EXPECT_EQ(Snapshot(outside), before) << "nothing outside the target folder changes";
      EXPECT_EQ(fs::is_regular_file(dir.path() / "pwn.txt"), false);
      if (c.ok) {
        EXPECT_FALSE(fs::is_symlink(t / c.landed));
        EXPECT_EQ(qt::ReadFile(t / c.landed), ToBytes(data));
      } else if (way != Way::Described) {
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], c.entry + " " + std::to_string(int(ZipExtractFailure::LeavesFolder)));
      }
    }
  }
}
#endif

#if !defined(_WIN32)  // links made with std::filesystem (windows_extract_test.cpp makes Unix links under Wine)
// A link that stays inside the target folder is followed where the kernel
// can resolve paths beneath a folder; a file link is replaced, never written
// through, by ExtractFile too.
TEST(ExtractSafety, InsideLinksAndExtractFile) {
  qt::TempDir dir;
  const fs::path t = dir.path() / "t", outside = dir.path() / "outside";
  fs::create_directories(t / "real");
  fs::create_directories(outside);
  qt::WriteFile(outside / "victim.txt", ToBytes("victim"));
  fs::create_directory_symlink("real", t / "in");
  fs::create_symlink("../outside/victim.txt", t / "readme.txt");
  const Built built = BuildZip({Stored("in/x.txt", "x"), Stored("readme.txt", "new")});
  ZipFile zip = qt::OpenBytes(built.bytes);
  ASSERT_TRUE(zip);
  std::vector<std::string> failures;
  const bool ok = ExtractOneWay(zip, Way::Observed, t, failures);
  if (ok) {
    EXPECT_EQ(qt::ReadFile(t / "real" / "x.txt"), ToBytes("x"));
  } else {
    // A kernel without openat2: every link on the way is refused.
    EXPECT_EQ(failures, std::vector<std::string>{"in/x.txt 10"});
  }
  EXPECT_EQ(qt::ReadFile(outside / "victim.txt"), ToBytes("victim"));

  fs::create_symlink("../outside/victim.txt", t / "other.txt");
  EXPECT_TRUE(zip.ExtractFile(L"readme.txt", (t / "other.txt").wstring().c_str()));
  EXPECT_FALSE(fs::is_symlink(t / "other.txt"));
  EXPECT_EQ(qt::ReadFile(t / "other.txt"), ToBytes("new"));
  EXPECT_EQ(qt::ReadFile(outside / "victim.txt"), ToBytes("victim"));
}
#endif

// Entries whose local header and data run into another entry's, or into the
// central directory, are refused by every extraction; reading one by name
// is unchanged. An honest archive with data descriptors between its entries
// is not taken for one.
TEST(ExtractSafety, OverlappingEntriesAreRefused) {
  const std::string big(1 << 16, 'z');
  struct Case {
    const char* what;
    std::vector<BuildEntry> entries;
    std::vector<std::string> keepGoingFailures;  // with keepGoing, in order
  };
  std::vector<Case> cases;
  {
    // Twenty records over one local header: 20 times the data out of one copy.
    std::vector<BuildEntry> e;
    for (int i = 0; i < 20; ++i) {
      BuildEntry b = Stored("bomb" + std::to_string(i), big);
      b.method = 8;
      if (i) b.offsetField = 0;
      e.push_back(b);
    }
    std::vector<std::string> failures;
    for (int i = 0; i < 20; ++i) failures.push_back("bomb" + std::to_string(i) + " 9");
    cases.push_back({"records sharing one header", e, failures});
  }
  {
    BuildEntry a = Stored("a", "aaaa");
    a.compressedField = 4 + 30 + 1 + 2;  // over b's header and into its data
    a.uncompressedField = 4 + 30 + 1 + 2;
    cases.push_back({"data running into the next header", {a, Stored("b", "bb")}, {"a 9"}});
  }
  {
    BuildEntry a = Stored("a", "aaaa");
    a.compressedField = 4 + 8;  // into the central directory
    a.uncompressedField = 4 + 8;
    cases.push_back({"data running into the directory", {Stored("first", "1"), a}, {"a 9"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built built = BuildZip(c.entries);
    ZipFile zip = qt::OpenBytes(built.bytes);
    ASSERT_TRUE(zip);
    for (Way way : {Way::Described, Way::Observed, Way::Options, Way::OptionsKeepGoing}) {
      SCOPED_TRACE(WayName(way));
      qt::TempDir dir;
      std::vector<std::string> failures;
      EXPECT_FALSE(ExtractOneWay(zip, way, dir.path() / "t", failures));
      if (way == Way::OptionsKeepGoing) {
        EXPECT_EQ(failures, c.keepGoingFailures);
      } else if (way != Way::Described) {
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], c.keepGoingFailures[0]);
      }
      // Nothing was written for a refused entry.
      for (const std::string& f : c.keepGoingFailures)
        EXPECT_FALSE(fs::exists(dir.path() / "t" / f.substr(0, f.find(' '))));
    }
    const std::string first = c.keepGoingFailures[0].substr(0, c.keepGoingFailures[0].find(' '));
    qt::TempDir dir;
    EXPECT_FALSE(zip.ExtractFile(W(first).c_str(), (dir.path() / "one").wstring().c_str()));
    EXPECT_FALSE(fs::exists(dir.path() / "one"));
    // Read by name, the entry gives what its record says, as before.
    EXPECT_FALSE(qt::EntryBytes(zip, W(first).c_str()).empty());
  }

  // Honest archives: data descriptors between the entries, and entries
  // added to an archive opened for appending.
  qt::TempDir dir;
  BuildEntry d1 = Stored("d1", "one"), d2 = Stored("d2", "two");
  d1.dataDescriptor = d2.dataDescriptor = true;
  d1.method = 8;
  const fs::path path = dir.path() / "honest.zip";
  qt::WriteFile(path, BuildZip({d1, d2, Stored("e", "")}).bytes);
  {
    ZipFile zip = ZipFile::Open(path.wstring().c_str(), ZipFile::Append);
    ASSERT_TRUE(zip);
    const std::string more = "more";
    ASSERT_TRUE(zip.AddFile(L"added", more.data(), more.size(), ZipFile::Normal));
    std::vector<std::string> failures;
    EXPECT_TRUE(ExtractOneWay(zip, Way::Observed, dir.path() / "before-save", failures)) << failures.size();
  }
  ZipFile zip = ZipFile::Open(path.wstring().c_str(), ZipFile::ReadOnly);
  ASSERT_TRUE(zip);
  for (Way way : {Way::Described, Way::Options}) {
    qt::TempDir out;
    std::vector<std::string> failures;
    EXPECT_TRUE(ExtractOneWay(zip, way, out.path(), failures)) << WayName(way);
    EXPECT_EQ(qt::ReadFile(out.path() / "added"), ToBytes("more"));
    EXPECT_EQ(qt::ReadFile(out.path() / "d2"), ToBytes("two"));
  }
}
