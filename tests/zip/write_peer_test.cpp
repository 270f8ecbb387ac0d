// Archives the library writes, checked by the peers: every kind tests sound
// with unzip, Python's zipfile, 7z and bsdtar, lists the same entries in all
// four and extracts byte for byte with all four; Python also sees the CRC-32
// values, sizes, methods, local DOS times and archive comment as written.
#include "zip_test_util.h"

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

using namespace quarn::test;

namespace {

const std::string kUtf8Name =
    "gr\xC3\xBC\xC3\x9F"
    "e/\xE6\x97\xA5\xE6\x9C\xAC.txt";  // grüße/日本.txt
const std::string kPeerComment = "made by zip -r, kept by the library";

struct ExpectedEntry {
  Bytes data;
  int method = -1;      // -1: whatever the maker chose
  bool stamped = true;  // stamped by the library while the case ran; else the peer tree's time
};

// What an archive must hold. Names of folder entries end in '/'.
struct Expected {
  std::map<std::string, ExpectedEntry> entries;
  std::string comment;
  time_t from = 0, to = 0;  // when the case ran
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next; (next = line.find(sep, at)) != std::string::npos; at = next + 1)
    out.push_back(line.substr(at, next - at));
  out.push_back(line.substr(at));
  return out;
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int MethodOf(ZipFile::Compression c) {
  return c == ZipFile::None ? 0 : 8;
}

// Writes data through an entry stream in uneven pieces.
void StreamEntry(ZipFile& zip, Expected& e, const std::string& name, const Bytes& data,
                 ZipFile::Compression c) {
  KivUtils::Stream s = zip.CreateFileW(W(name).c_str(), c);
  ASSERT_TRUE(s) << name;
  for (size_t at = 0; at < data.size();) {
    const ULONG n = ULONG(std::min<size_t>(7001, data.size() - at));
    ULONG written = 0;
    ASSERT_EQ(s->Write(data.data() + at, n, &written), S_OK);
    ASSERT_EQ(written, n);
    at += n;
  }
  s.Release();
  e.entries[name] = {data, MethodOf(c)};
}

// The entries every library-made kind holds, written each way the library
// offers: an entry stream, memory, a file, another stream, and a folder.
void StandardSet(ZipFile& zip, Expected& e, ZipFile::Compression c, const TempDir& work) {
  StreamEntry(zip, e, "text.txt", TextBytes(100000, 1), c);
  StreamEntry(zip, e, "empty.txt", {}, c);
  const Bytes random = RandomBytes(200000, 2);
  ASSERT_TRUE(zip.AddFile(L"random.bin", random.data(), random.size(), c));
  e.entries["random.bin"] = {random, MethodOf(c)};
  const Bytes utf8 = TextBytes(777, 3);
  WriteFile(work / "utf8.src", utf8);
  ASSERT_TRUE(zip.AddFile(W(kUtf8Name).c_str(), work.wide("utf8.src").c_str(), c));
  e.entries[kUtf8Name] = {utf8, MethodOf(c)};
  StreamEntry(zip, e, "dir/", {}, ZipFile::None);
  const Bytes mixed = TextBytes(70000, 4) + RandomBytes(70000, 5);
  ASSERT_TRUE(
      zip.AddFile(L"dir/mixed.dat", KivUtils::MemStream::OpenOnRef(mixed.data(), mixed.size()), c));
  e.entries["dir/mixed.dat"] = {mixed, MethodOf(c)};
}

class ZipWritePeers : public ::testing::Test {
 public:
  void SetUp() override {
    // A zone off UTC by a non-whole hour: DOS times written in UTC, or
    // converted twice, show.
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) savedTz_ = tz;
    setenv("TZ", "XST-5:30", 1);
    tzset();
    std::tm t{};
    t.tm_year = 2009 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 13;
    t.tm_min = 24;
    t.tm_sec = 36;
    t.tm_isdst = -1;
    peerTime = mktime(&t);
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  bool Have(const char* program) {
    if (HaveProgram(program)) return true;
    ADD_FAILURE() << program << " is not installed (scripts/setup installs it)";
    return false;
  }

  // A tree of files and folders, every one dated peerTime, and its entries
  // in e (as zip -r stores them: with folder entries).
  void MakePeerTree(const fs::path& root, Expected& e) {
    const std::map<std::string, Bytes> files = {
        {"plain.txt", TextBytes(50000, 11)},
        {"random.bin", RandomBytes(100000, 12)},
        {"empty.txt", {}},
        {"sub/deeper/notes.md", TextBytes(1234, 13)},
        {"sub/mixed.dat", TextBytes(40000, 14) + RandomBytes(40000, 15)},
        {kUtf8Name, TextBytes(999, 16)},
    };
    for (const auto& [name, data] : files) {
      fs::create_directories((root / name).parent_path());
      WriteFile(root / name, data);
      e.entries[name] = {data, -1, false};
    }
    fs::create_directories(root / "emptydir");
    const timespec times[2] = {{peerTime, 0}, {peerTime, 0}};
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(utimensat(AT_FDCWD, item.path().c_str(), times, 0), 0);
      if (item.is_directory())
        e.entries[fs::relative(item.path(), root).generic_string() + "/"] = {{}, -1, false};
    }
  }

  // zip -r of the tree, with an archive comment.
  void PeerZip(const fs::path& tree, const fs::path& archive, Expected& e) {
    ASSERT_EQ(quarn::test::Run("cd " + Quote(tree) + " && echo " + Quote(kPeerComment) +
                               " | LC_ALL=C.UTF-8 zip -q -r -z " + Quote(archive) + " ."),
              0);
    e.comment = kPeerComment;
  }

  // What an extractor left below root: files with their bytes, folders with
  // a trailing '/'.
  static std::map<std::string, Bytes> Tree(const fs::path& root) {
    std::map<std::string, Bytes> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      const std::string name = fs::relative(item.path(), root).generic_string();
      if (item.is_directory())
        out[name + "/"];
      else
        out[name] = ReadFile(item.path());
    }
    return out;
  }

  void CheckTree(const fs::path& root, const Expected& e) {
    std::map<std::string, Bytes> expected;
    for (const auto& [name, entry] : e.entries) {
      expected[name] = entry.data;
      for (size_t slash = name.find('/'); slash != std::string::npos && slash + 1 < name.size();
           slash = name.find('/', slash + 1))
        expected[name.substr(0, slash + 1)];
    }
    const std::map<std::string, Bytes> got = Tree(root);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [name, data] : expected) {
      const auto g = got.find(name);
      ASSERT_NE(g, got.end()) << name << " missing";
      EXPECT_TRUE(g->second == data) << name << " differs";
    }
  }

  static std::set<std::string> NameSet(const std::vector<std::string>& names) {
    return std::set<std::string>(names.begin(), names.end());
  }
  static std::set<std::string> NameSet(const Expected& e) {
    std::set<std::string> out;
    for (const auto& [name, entry] : e.entries) out.insert(name);
    return out;
  }

  // Every check of every peer on the archive; extraction by unzip and
  // Python, and by bsdtar and 7z too unless that would only repeat them on
  // many tiny files.
  void CheckWithPeers(const fs::path& archive, const Expected& e, bool everyExtractor = true) {
    if (!Have("unzip") || !Have("python3") || !Have("7z") || !Have("bsdtar")) return;
    const std::string a = Quote(archive);
    const std::string utf8 = "LC_ALL=C.UTF-8 ";
    const std::set<std::string> names = NameSet(e);
    std::string out;

    {
      SCOPED_TRACE("unzip");
      EXPECT_EQ(quarn::test::Run(utf8 + "unzip -t " + a + " 2>&1", &out), 0) << out;
      EXPECT_EQ(quarn::test::Run(utf8 + "unzip -Z1 " + a, &out), 0);
      EXPECT_EQ(NameSet(Lines(out)), names);
      const fs::path to = work / "by-unzip";
      EXPECT_EQ(quarn::test::Run(utf8 + "unzip -qq -d " + Quote(to) + " " + a + " 2>&1", &out), 0)
          << out;
      CheckTree(to, e);
    }
    {
      SCOPED_TRACE("bsdtar");
      EXPECT_EQ(quarn::test::Run(utf8 + "bsdtar -tf " + a, &out), 0);
      EXPECT_EQ(NameSet(Lines(out)), names);
      if (everyExtractor) {
        const fs::path to = work / "by-bsdtar";
        fs::create_directories(to);
        EXPECT_EQ(quarn::test::Run(utf8 + "bsdtar -xf " + a + " -C " + Quote(to) + " 2>&1", &out),
                  0)
            << out;
        CheckTree(to, e);
      }
    }
    {
      SCOPED_TRACE("7z");
      EXPECT_EQ(quarn::test::Run(utf8 + "7z t " + a + " 2>&1", &out), 0) << out;
      EXPECT_EQ(quarn::test::Run(utf8 + "7z l -slt " + a, &out), 0);
      // Items follow the "----------" line; folders show without their '/'.
      std::set<std::string> listed;
      std::string path;
      bool items = false;
      for (const std::string& line : Lines(out)) {
        if (line == "----------")
          items = true;
        else if (items && line.rfind("Path = ", 0) == 0)
          path = line.substr(7);
        else if (items && line.rfind("Folder = ", 0) == 0)
          listed.insert(path + (line == "Folder = +" ? "/" : ""));
      }
      EXPECT_EQ(listed, names);
      if (everyExtractor) {
        const fs::path to = work / "by-7z";
        EXPECT_EQ(quarn::test::Run(utf8 + "7z x -y -o" + Quote(to) + " " + a + " 2>&1", &out), 0)
            << out;
        CheckTree(to, e);
      }
    }
    {
      SCOPED_TRACE("python");
      const fs::path py = work / "check.py";
      WriteFile(py, std::string(R"(
import os, sys, time, zipfile
# Names without bit 11 are taken as code page 437 here; the archives hold
# UTF-8 bytes, which the name's own bytes give back.
def raw(i):
    return i.filename if i.flag_bits & 0x800 else i.filename.encode("cp437").decode("utf-8")
with zipfile.ZipFile(sys.argv[1]) as z:
    print("testzip", z.testzip())
    print("comment", z.comment.hex())
    for i in z.infolist():
        print("\t".join([raw(i), "%08x" % i.CRC, str(i.file_size), str(i.compress_type),
                         str(int(time.mktime(i.date_time + (0, 0, -1))))]))
        path = os.path.join(sys.argv[2], raw(i))
        if raw(i).endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with z.open(i) as f, open(path, "wb") as out:
            out.write(f.read())
)"));
      const fs::path to = work / "by-python";
      ASSERT_EQ(
          quarn::test::Run(
              "PYTHONIOENCODING=utf-8 python3 " + Quote(py) + " " + a + " " + Quote(to), &out),
          0);
      const std::vector<std::string> lines = Lines(out);
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[0], "testzip None");
      EXPECT_EQ(lines[1], "comment " + Hex(e.comment));
      ZipFile zip = ZipFile::Open(KivPlatform::ToWide(archive.string()).c_str(), ZipFile::ReadOnly);
      ASSERT_TRUE(zip);
      std::map<std::string, uint64_t> modified;  // the library's own times, in seconds
      zip.ForEachEntry(nullptr, [&](const ZipEntryView& v) {
        modified[KivPlatform::ToNarrow(std::wstring(v.name))] =
            v.modifiedTime / 10000000 - 11644473600ull;
      });
      std::set<std::string> listed;
      for (size_t i = 2; i < lines.size(); ++i) {
        const std::vector<std::string> f = Split(lines[i], '\t');
        ASSERT_EQ(f.size(), 5u) << lines[i];
        const std::string& name = f[0];
        SCOPED_TRACE(name);
        listed.insert(name);
        const auto x = e.entries.find(name);
        if (x == e.entries.end()) continue;
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", Crc(x->second.data));
        EXPECT_EQ(f[1], crc);
        EXPECT_EQ(std::stoull(f[2]), x->second.data.size());
        if (x->second.method >= 0) {
          EXPECT_EQ(std::stoi(f[3]), x->second.method);
        }
        // The DOS time in local time, to the 2 seconds it holds.
        const time_t dos = std::stoll(f[4]);
        if (x->second.stamped) {
          EXPECT_GE(dos, e.from - e.from % 2);
          EXPECT_LE(dos, e.to);
        } else {
          EXPECT_EQ(dos, peerTime);
        }
        // The library's finer time agrees with it.
        EXPECT_GE(int64_t(modified[name]), int64_t(dos));
        EXPECT_LT(int64_t(modified[name]), int64_t(dos) + 2);
      }
      EXPECT_EQ(listed, names);
      CheckTree(to, e);
    }
  }

  TempDir work;
  time_t peerTime = 0;

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

struct Kind {
  const char* name;
  // Makes the archive and says what it holds.
  void (*make)(ZipWritePeers& t, const fs::path& archive, Expected& e);
  bool everyExtractor = true;
};

ZipFile CreateAt(const fs::path& archive) {
  return ZipFile::Create(KivPlatform::ToWide(archive.string()).c_str());
}
ZipFile OpenAt(const fs::path& archive, ZipFile::OpenMode mode) {
  return ZipFile::Open(KivPlatform::ToWide(archive.string()).c_str(), mode);
}

void MakeWithStandardSet(ZipWritePeers& t, const fs::path& archive, Expected& e,
                         ZipFile::Compression c) {
  ZipFile zip = CreateAt(archive);
  ASSERT_TRUE(zip);
  StandardSet(zip, e, c, t.work);
  ASSERT_TRUE(zip.Close());
}

template <ZipFile::Compression c>
void MakeStandard(ZipWritePeers& t, const fs::path& archive, Expected& e) {
  MakeWithStandardSet(t, archive, e, c);
}

// A stored entry written out of order: overwrites within page 0, across
// 4 KiB page boundaries, over pages beyond the tenth, past the end, and
// after a gap (which reads as zeros).
void MakeRandomAccess(ZipWritePeers& t, const fs::path& archive, Expected& e) {
  ZipFile zip = CreateAt(archive);
  ASSERT_TRUE(zip);
  StandardSet(zip, e, ZipFile::Normal, t.work);
  Bytes mirror = TextBytes(60000, 7);
  KivUtils::Stream s = zip.CreateFileW(L"patched.bin", ZipFile::None, true);
  ASSERT_TRUE(s);
  const struct {
    uint64_t at;
    size_t size;
  } writes[] = {{0, 60000},   {100, 50},   {4090, 20}, {5000, 9000},  {40950, 30},
                {45000, 100}, {53240, 16}, {12, 4},    {59990, 2000}, {70000, 100}};
  uint32_t seed = 20;
  for (const auto& w : writes) {
    const Bytes piece = w.at == 0 ? mirror : RandomBytes(w.size, seed++);
    LARGE_INTEGER to;
    to.QuadPart = int64_t(w.at);
    ASSERT_EQ(s->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
    ULONG written = 0;
    ASSERT_EQ(s->Write(piece.data(), ULONG(piece.size()), &written), S_OK);
    ASSERT_EQ(written, piece.size());
    if (mirror.size() < w.at + w.size) mirror.resize(w.at + w.size);
    std::copy(piece.begin(), piece.end(), mirror.begin() + w.at);
  }
  s.Release();
  e.entries["patched.bin"] = {mirror, 0};
  ASSERT_TRUE(zip.Close());
}

// Raw copies into a new archive; the copies keep their makers' times and
// the source's archive comment.
void MakeCopyOfPeer(ZipWritePeers& t, const fs::path& archive, Expected& e) {
  if (!t.Have("zip")) return;
  Expected all;
  t.MakePeerTree(t.work / "tree", all);
  t.PeerZip(t.work / "tree", t.work / "peer.zip", e);
  for (const auto& [name, entry] : all.entries)
    if (name.rfind("sub/deeper/", 0) != 0) e.entries[name] = entry;
  ZipFile source = OpenAt(t.work / "peer.zip", ZipFile::ReadOnly);
  ZipFile target = CreateAt(archive);
  ASSERT_TRUE(source && target);
  ZipFile::NameList copied;
  ASSERT_TRUE(source.CopyFiles(target, {L"sub/deeper/"}, &copied));
  EXPECT_EQ(copied.size(), e.entries.size());
  ASSERT_TRUE(target.Close());
}

void MakeCopyOfLibrary(ZipWritePeers& t, const fs::path& archive, Expected& e) {
  {
    ZipFile source = CreateAt(t.work / "source.zip");
    ASSERT_TRUE(source);
    StandardSet(source, e, ZipFile::Maximum, t.work);
    StreamEntry(source, e, "stored.bin", RandomBytes(30000, 8), ZipFile::None);
    ASSERT_TRUE(source.Close());
  }
  ZipFile source = OpenAt(t.work / "source.zip", ZipFile::ReadOnly);
  ZipFile target = CreateAt(archive);
  ASSERT_TRUE(source && target);
  ASSERT_TRUE(source.CopyFiles(target, {}));
  ASSERT_TRUE(target.Close());
}

// Rebuilt through a temporary file: one entry deleted, one replaced.
void MakeRebuiltByDeletion(ZipWritePeers& t, const fs::path& archive, Expected& e) {
  MakeWithStandardSet(t, archive, e, ZipFile::Fast);
  ZipFile zip = OpenAt(archive, ZipFile::ReadWrite);
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip.DeleteFileW(L"random.bin"));
  e.entries.erase("random.bin");
  StreamEntry(zip, e, "text.txt", TextBytes(30000, 9), ZipFile::Normal);
  ASSERT_TRUE(zip.Close());
}

void MakeAppendedToLibrary(ZipWritePeers& t, const fs::path& archive, Expected& e) {
  MakeWithStandardSet(t, archive, e, ZipFile::SuperFast);
  ZipFile zip = OpenAt(archive, ZipFile::Append);
  ASSERT_TRUE(zip);
  StreamEntry(zip, e, "more/late.txt", TextBytes(20000, 10), ZipFile::Normal);
  StreamEntry(zip, e, "more/stored.bin", RandomBytes(5000, 11), ZipFile::None);
  ASSERT_TRUE(zip.Close());
}

void MakeAppendedToPeer(ZipWritePeers& t, const fs::path& archive, Expected& e) {
  if (!t.Have("zip")) return;
  t.MakePeerTree(t.work / "tree", e);
  t.PeerZip(t.work / "tree", archive, e);
  ZipFile zip = OpenAt(archive, ZipFile::Append);
  ASSERT_TRUE(zip);
  StreamEntry(zip, e, "added/", {}, ZipFile::None);
  StreamEntry(zip, e, "added/text.txt", TextBytes(30000, 12), ZipFile::Maximum);
  StreamEntry(zip, e, "added/\xC3\xA9t\xC3\xA9.bin", RandomBytes(9000, 13), ZipFile::None);
  ASSERT_TRUE(zip.Close());
}

// 70,000 entries: the counts only fit the Zip64 end record.
void MakeZip64ByCount(ZipWritePeers&, const fs::path& archive, Expected& e) {
  constexpr uint32_t kCount = 70000;
  ZipFile zip = CreateAt(archive);
  ASSERT_TRUE(zip);
  for (uint32_t i = 0; i < kCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02u/e%05u.txt", i % 50, i);
    const Bytes data = ToBytes(std::to_string(i) + "\n");
    const auto c = i % 2 ? ZipFile::SuperFast : ZipFile::None;
    ASSERT_TRUE(zip.AddFile(W(name).c_str(), data.data(), data.size(), c)) << name;
    e.entries[name] = {data, MethodOf(c)};
  }
  ASSERT_TRUE(zip.Close());
  // The end record says "see the Zip64 record", whose count is the real one.
  const Bytes b = ReadFile(archive);
  ASSERT_GE(b.size(), 98u);
  const size_t end = b.size() - 22;
  ASSERT_EQ(Get32(b, end), 0x06054b50u);
  EXPECT_EQ(Get16(b, end + 10), 0xFFFFu);
  ASSERT_EQ(Get32(b, end - 20), 0x07064b50u);
  const uint64_t zip64End = Get64(b, end - 12);
  ASSERT_LT(zip64End, end);
  ASSERT_EQ(Get32(b, size_t(zip64End)), 0x06064b50u);
  EXPECT_EQ(Get64(b, size_t(zip64End) + 32), kCount);
}

const Kind kKinds[] = {
    {"Stored", MakeStandard<ZipFile::None>},
    {"SuperFast", MakeStandard<ZipFile::SuperFast>},
    {"Fast", MakeStandard<ZipFile::Fast>},
    {"Normal", MakeStandard<ZipFile::Normal>},
    {"Maximum", MakeStandard<ZipFile::Maximum>},
    {"RandomAccessStored", MakeRandomAccess},
    {"RawCopyOfPeerArchive", MakeCopyOfPeer},
    {"RawCopyOfLibraryArchive", MakeCopyOfLibrary},
    {"RebuiltByDeletion", MakeRebuiltByDeletion},
    {"AppendedToLibraryArchive", MakeAppendedToLibrary},
    {"AppendedToPeerArchive", MakeAppendedToPeer},
    {"Zip64ByCount", MakeZip64ByCount, false},
};

void PrintTo(const Kind& kind, std::ostream* out) {
  *out << kind.name;
}

class ZipWritePeersKinds : public ZipWritePeers, public ::testing::WithParamInterface<Kind> {};

}  // namespace

TEST_P(ZipWritePeersKinds, SoundAndIdenticalForEveryPeer) {
  const fs::path archive = work / "made.zip";
  Expected e;
  // The clock the library stamps entries with; time() runs on a coarser one
  // that may lag it by a tick.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  e.from = now();
  GetParam().make(*this, archive, e);
  if (HasFatalFailure() || e.entries.empty()) return;
  e.to = now();
  CheckWithPeers(archive, e, GetParam().everyExtractor);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZipWritePeersKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.name);
                         });

// unzip takes the name in a local header as code page 437 when the central
// header says the archive was made on MS-DOS, whatever bit 11 says, and then
// warns that the local and central names differ (exit status 1): new
// entries must say they were made on Unix.
TEST_F(ZipWritePeers, Utf8NamesPassUnzipWithoutWarning) {
  if (!Have("unzip")) return;
  const fs::path archive = work / "utf8.zip";
  ZipFile zip = CreateAt(archive);
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip.AddFile(W(kUtf8Name).c_str(), "x", 1, ZipFile::None));
  ASSERT_TRUE(zip.Close());
  std::string out;
  EXPECT_EQ(quarn::test::Run("LC_ALL=C.UTF-8 unzip -tqq " + Quote(archive) + " 2>&1", &out), 0)
      << out;
}

// An executable made on Unix stays executable for unzip after the library
// carried its entry over, in each of the ways it does.
TEST_F(ZipWritePeers, UnixModesSurviveCarryingOver) {
  if (!Have("zip") || !Have("unzip")) return;
  const fs::path tree = work / "tree";
  fs::create_directories(tree);
  WriteFile(tree / "run.sh", std::string("#!/bin/sh\necho run\n"));
  fs::permissions(tree / "run.sh", fs::perms(0755));
  WriteFile(tree / "other.txt", std::string("other\n"));
  const fs::path peer = work / "peer.zip";
  ASSERT_EQ(quarn::test::Run("cd " + Quote(tree) + " && zip -q -r " + Quote(peer) + " ."), 0);
  const struct {
    const char* name;
    void (*carry)(const fs::path& peer, const fs::path& out);
  } ways[] = {
      {"CopyFiles",
       [](const fs::path& peer, const fs::path& out) {
         ZipFile source = OpenAt(peer, ZipFile::ReadOnly);
         ZipFile target = CreateAt(out);
         ASSERT_TRUE(source && target);
         ASSERT_TRUE(source.CopyFiles(target, {}));
         ASSERT_TRUE(target.Close());
       }},
      {"ReadWriteDeletion",
       [](const fs::path& peer, const fs::path& out) {
         fs::copy_file(peer, out);
         ZipFile zip = OpenAt(out, ZipFile::ReadWrite);
         ASSERT_TRUE(zip);
         ASSERT_TRUE(zip.DeleteFileW(L"other.txt"));
         ASSERT_TRUE(zip.Close());
       }},
      {"Append",
       [](const fs::path& peer, const fs::path& out) {
         fs::copy_file(peer, out);
         ZipFile zip = OpenAt(out, ZipFile::Append);
         ASSERT_TRUE(zip);
         ASSERT_TRUE(zip.AddFile(L"new.txt", "new", 3, ZipFile::None));
         ASSERT_TRUE(zip.Close());
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path out = work / (std::string(way.name) + ".zip");
    way.carry(peer, out);
    const fs::path to = work / way.name;
    std::string log;
    EXPECT_EQ(quarn::test::Run("unzip -qq -d " + Quote(to) + " " + Quote(out) + " 2>&1", &log), 0)
        << log;
    EXPECT_EQ(fs::status(to / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
  }
}
