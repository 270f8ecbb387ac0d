// Extraction through the whole-buffer inflate gives exactly what the
// streaming inflate gives: the same files, the same events (pieces, CRC-32s,
// failures), the same results, whatever the entry's data and records say.
// Each case is extracted every way twice, once with the whole-buffer path
// allowed and once with its limit at 0, and the two are compared; the case
// also says whether the whole-buffer path is to take it, and what the
// entries come to.
#include "zip/whole_entry.h"

#include "test_util.h"
#include "zip_test_util.h"

#include <quarn/zipfile.h>

#include <gtest/gtest.h>

#include <signal.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;
using qt::BuildEntry;
using qt::Bytes;
using qt::FailingStream;

// Restores the limit and budget when a test ends, however it ends.
struct LimitGuard {
  ~LimitGuard() {
    wholeentry::SetLimitForTesting(wholeentry::kDefaultLimit);
    wholeentry::SetBudgetForTesting(wholeentry::kBudget);
  }
};

BuildEntry Deflated(const std::string& name, Bytes data) {
  BuildEntry e;
  e.name = name;
  e.data = std::move(data);
  e.method = 8;
  return e;
}

BuildEntry Stored(const std::string& name, Bytes data) {
  BuildEntry e;
  e.name = name;
  e.data = std::move(data);
  return e;
}

// Text with stretches of random bytes: dynamic and stored deflate blocks.
Bytes Mixed(size_t n, uint32_t seed) {
  Bytes b = qt::TextBytes(n, seed);
  const Bytes r = qt::RandomBytes(n / 4, seed + 1);
  for (size_t i = 0; i + 1 < r.size(); i += 2) b[n / 2 + i / 2] = r[i];
  return b;
}

// What one extraction came to: the events in order (pieces by size), the
// call's result and the files left.
struct Outcome {
  std::string events;
  bool result = false;
  std::map<std::string, std::string> files;
  std::map<std::string, uint32_t> writtenCrc;  // End events of files

  bool operator==(const Outcome& o) const {
    return events == o.events && result == o.result && files == o.files && writtenCrc == o.writtenCrc;
  }
};

std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const Bytes b = qt::ReadFile(it->path());
    out[qt::GenericUtf8(fs::relative(it->path(), root))] = std::string(b.begin(), b.end());
  }
  return out;
}

struct Recorder {
  Outcome* outcome;
  const std::atomic<bool>* stopAfterData = nullptr;  // set on the first Data event
  void operator()(const ZipExtractEvent& ev) const {
    char line[160];
    const std::string name = KivPlatform::ToNarrow(ev.name);
    switch (ev.kind) {
      case ZipExtractEvent::Begin: std::snprintf(line, sizeof line, "begin %s\n", name.c_str()); break;
      case ZipExtractEvent::Data:
        std::snprintf(line, sizeof line, "  data %zu\n", ev.size);
        if (stopAfterData) const_cast<std::atomic<bool>*>(stopAfterData)->store(true);
        break;
      case ZipExtractEvent::End:
        std::snprintf(line, sizeof line, "end %s crc %08x written %08x\n", name.c_str(), ev.crc, ev.writtenCrc);
        if (name.empty() || name.back() != '/') outcome->writtenCrc[name] = ev.writtenCrc;
        break;
      case ZipExtractEvent::Failed:
        std::snprintf(line, sizeof line, "failed %s %d\n", name.c_str(), static_cast<int>(ev.failure));
        break;
      default: std::snprintf(line, sizeof line, "other %s %d\n", name.c_str(), static_cast<int>(ev.kind)); break;
    }
    outcome->events += line;
  }
};

enum class Way { Plain, Observed, Options, Archive, File };

const char* WayName(Way w) {
  switch (w) {
    case Way::Plain: return "ExtractToDirectory";
    case Way::Observed: return "ExtractToDirectory with observer";
    case Way::Options: return "ExtractToDirectory with options, keep going";
    case Way::Archive: return "ExtractArchive, keep going";
    default: return "ExtractFile of the first entry";
  }
}

// Extracts archive (written at zipPath) the given way into a fresh out.
Outcome Extract(const Bytes& archive, const fs::path& zipPath, const fs::path& out, Way way,
                const std::string& first) {
  fs::remove_all(out);
  fs::create_directories(out);
  Outcome o;
  const std::wstring folder = qt::W(out.string());
  Recorder record{&o};
  ZipExtractOptions options;
  options.keepGoing = true;
  switch (way) {
    case Way::Plain: o.result = qt::OpenBytes(archive).ExtractToDirectory(folder.c_str(), {}, nullptr); break;
    case Way::Observed:
      o.result = qt::OpenBytes(archive).ExtractToDirectory(folder.c_str(), {}, nullptr, record);
      break;
    case Way::Options:
      o.result = qt::OpenBytes(archive).ExtractToDirectory(folder.c_str(), options, nullptr, record);
      break;
    case Way::Archive:
      o.result = ZipFile::ExtractArchive(qt::W(zipPath.string()).c_str(), folder.c_str(), options, nullptr, record);
      break;
    case Way::File:
      o.result = qt::OpenBytes(archive).ExtractFile(qt::W(first).c_str(), qt::W((out / "first").string()).c_str());
      break;
  }
  o.files = FilesBelow(out);
  return o;
}

// What an entry comes to under ExtractWithOptions with keepGoing.
struct Expect {
  std::string name;
  int failure;  // -1: extracted
  Bytes written;  // when extracted
};

struct Case {
  const char* what;
  std::vector<BuildEntry> entries;
  bool taken;  // the whole-buffer path takes at least one entry
  std::vector<Expect> expect;
  uint64_t limit = wholeentry::kDefaultLimit;
};

// zlib's own inflate of a raw deflate stream, in one call.
Bytes ZlibInflate(const Bytes& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  Bytes out(1 << 20);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

constexpr int kReadFault = static_cast<int>(ZipExtractFailure::ReadFault);

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto ordinary = [&](const char* what, size_t size, uint32_t seed, bool random = false) {
    Bytes data = random ? qt::RandomBytes(size, seed) : Mixed(size, seed);
    cases.push_back({what, {Deflated("e.bin", data)}, true, {{"e.bin", -1, data}}});
  };
  ordinary("empty", 0, 1);
  ordinary("one byte", 1, 2);
  ordinary("64 KiB - 1", 65535, 3);
  ordinary("64 KiB", 65536, 4);
  ordinary("64 KiB + 1", 65537, 5);
  ordinary("3 MiB", 3 << 20, 6);
  ordinary("2 MiB incompressible (stored blocks)", 2 << 20, 7, true);
  {
    // The bound, lowered to 1 MiB: an entry of exactly that size is taken,
    // one byte more streams.
    const Bytes at = Mixed(1 << 20, 8), above = Mixed((1 << 20) + 1, 9);
    cases.push_back({"at the bound", {Deflated("e.bin", at)}, true, {{"e.bin", -1, at}}, 1 << 20});
    cases.push_back({"just above the bound", {Deflated("e.bin", above)}, false, {{"e.bin", -1, above}}, 1 << 20});
  }
  {
    // Damaged data: bytes changed in the middle of Huffman-coded data, and
    // bytes that are no deflate stream at all (block type 3).
    const Bytes text = qt::TextBytes(300000, 10);
    BuildEntry flipped = Deflated("e.bin", text);
    Bytes stream = qt::RawDeflate(text);
    for (size_t i = stream.size() / 2; i < stream.size() / 2 + 8; ++i) stream[i] ^= 0x5A;
    flipped.stored = stream;
    cases.push_back({"damaged in the middle", {flipped}, false, {{"e.bin", kReadFault, {}}}});
    BuildEntry junk = Deflated("e.bin", text);
    junk.stored = Bytes(1000, 0xFF);
    cases.push_back({"not deflate data", {junk}, false, {{"e.bin", kReadFault, {}}}});
    // Bytes changed inside a stored block: still a sound stream of the
    // recorded size, whose CRC-32 is not the record's; what zlib's own
    // inflate makes of it is written.
    const Bytes data = Mixed(300000, 10);
    BuildEntry changed = Deflated("e.bin", data);
    stream = qt::RawDeflate(data);
    for (size_t i = stream.size() / 2; i < stream.size() / 2 + 8; ++i) stream[i] ^= 0x5A;
    changed.stored = stream;
    cases.push_back({"changed inside a stored block", {changed}, false, {{"e.bin", -1, ZlibInflate(stream)}}});
  }
  {
    const Bytes data = Mixed(200000, 11);
    const uint32_t compressed = static_cast<uint32_t>(qt::RawDeflate(data).size());
    // Recorded sizes that do not match the stream: a smaller uncompressed
    // size is what the streaming inflate delivers (the rest is not read); a
    // larger one is a read fault.
    BuildEntry smaller = Deflated("e.bin", data);
    smaller.uncompressedField = 150000;
    cases.push_back({"recorded size smaller than the data", {smaller}, false, {{"e.bin", -1, Prefix(data, 150000)}}});
    BuildEntry larger = Deflated("e.bin", data);
    larger.uncompressedField = 200100;
    cases.push_back({"recorded size larger than the data", {larger}, false, {{"e.bin", kReadFault, {}}}});
    // A compressed size that cuts the stream short, and one that takes in
    // bytes after the stream's end (which the streaming inflate never reads).
    BuildEntry cut = Deflated("e.bin", data);
    cut.compressedField = compressed - 40;
    cases.push_back({"recorded compressed size short of the stream", {cut, Stored("next", qt::ToBytes("n"))}, false,
                     {{"e.bin", kReadFault, {}}, {"next", -1, qt::ToBytes("n")}}});
    BuildEntry padded = Deflated("e.bin", data);
    padded.stored = qt::RawDeflate(data);
    padded.stored->insert(padded.stored->end(), 64, 0xA5);
    cases.push_back({"recorded compressed size past the stream's end", {padded}, false, {{"e.bin", -1, data}}});
    // Data said to run past the end of the file.
    BuildEntry beyond = Deflated("e.bin", data);
    beyond.compressedField = 0x7FFFFFF0;
    cases.push_back({"data cut by the end of the file", {beyond}, false, {{"e.bin", kReadFault, {}}}});
  }
  {
    // A recorded CRC-32 that is wrong: the whole-buffer path leaves the
    // entry to the streaming inflate, which extracts it all the same (the
    // library does not check it), the CRC-32 of what was written given with
    // End.
    const Bytes data = Mixed(100000, 12);
    BuildEntry wrong = Deflated("e.bin", data);
    wrong.crc = qt::Crc(data) ^ 0x00010000;
    cases.push_back({"recorded CRC-32 wrong", {wrong}, false, {{"e.bin", -1, data}}});
  }
  {
    // Several entries: taken, damaged, stored, taken again.
    const Bytes a = Mixed(200000, 13), b = Mixed(70000, 14), s = qt::TextBytes(1000, 15);
    BuildEntry bad = Deflated("bad.bin", a);
    Bytes stream = qt::RawDeflate(a);
    stream.resize(stream.size() / 2);
    bad.stored = stream;
    cases.push_back({"an archive of several entries",
                     {Deflated("a.bin", a), bad, Stored("s.txt", s), Deflated("dir/b.bin", b)},
                     true,
                     {{"a.bin", -1, a}, {"bad.bin", kReadFault, {}}, {"s.txt", -1, s}, {"dir/b.bin", -1, b}}});
  }
  return cases;
}

TEST(WholeEntry, SameResultsAsTheStreamingInflate) {
  LimitGuard guard;
  qt::TempDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Bytes archive = qt::BuildZip(c.entries).bytes;
    const fs::path zipPath = dir.path() / "a.zip";
    qt::WriteFile(zipPath, archive);
    for (Way way : {Way::Plain, Way::Observed, Way::Options, Way::Archive, Way::File}) {
      SCOPED_TRACE(WayName(way));
      wholeentry::SetLimitForTesting(c.limit);
      const uint64_t before = wholeentry::InflatedWhole();
      const Outcome whole = Extract(archive, zipPath, dir.path() / "whole", way, c.entries[0].name);
      const uint64_t taken = wholeentry::InflatedWhole() - before;
      wholeentry::SetLimitForTesting(0);
      const Outcome streamed = Extract(archive, zipPath, dir.path() / "streamed", way, c.entries[0].name);
      EXPECT_EQ(wholeentry::InflatedWhole() - before, taken) << "the streaming run took nothing whole";
      EXPECT_EQ(taken > 0, c.taken);
      EXPECT_EQ(whole.events, streamed.events);
      EXPECT_EQ(whole.result, streamed.result);
      EXPECT_TRUE(whole.files == streamed.files) << "the files differ";
      EXPECT_EQ(whole.writtenCrc, streamed.writtenCrc);
      EXPECT_EQ(wholeentry::BudgetInUse(), 0u) << "nothing of the budget stays held";

      // What the entries come to, on both paths alike.
      bool allGood = true;
      for (const Expect& e : c.expect) allGood = allGood && e.failure < 0;
      EXPECT_EQ(whole.result, way == Way::File ? c.expect[0].failure < 0 : allGood);
      if (way == Way::File) {
        const auto at = whole.files.find("first");
        ASSERT_EQ(at != whole.files.end(), c.expect[0].failure < 0);
        if (at != whole.files.end()) {
          EXPECT_TRUE(at->second == std::string(c.expect[0].written.begin(), c.expect[0].written.end()));
        }
        continue;
      }
      if (way != Way::Options && way != Way::Archive) continue;  // the others stop at the first failure
      for (const Expect& e : c.expect) {
        SCOPED_TRACE(e.name);
        const auto at = whole.files.find(e.name);
        if (e.failure >= 0) {
          EXPECT_TRUE(at == whole.files.end()) << "nothing partial is left";
          char line[96];
          std::snprintf(line, sizeof line, "failed %s %d\n", e.name.c_str(), e.failure);
          EXPECT_NE(whole.events.find(line), std::string::npos) << whole.events;
          continue;
        }
        ASSERT_TRUE(at != whole.files.end());
        EXPECT_TRUE(at->second == std::string(e.written.begin(), e.written.end())) << "content";
        // writtenCrc is the CRC-32 of what was written, whatever the record says.
        EXPECT_EQ(whole.writtenCrc.at(e.name), qt::Crc(e.written));
      }
    }
  }
}


// An archive whose reads fail partway through an entry's data: the whole
// read fails, the entry streams and fails as it always did, after the same
// pieces, with nothing left.
TEST(WholeEntry, AFailingReadStreams) {
  LimitGuard guard;
  qt::TempDir dir;
  const Bytes data = qt::TextBytes(1 << 20, 26);
  const qt::Built a = qt::BuildZip({Deflated("e.bin", data)});
  const uint64_t failAt = a.localOffsets[0] + 30 + 5 + (a.directoryOffset - 35) * 3 / 4;
  Outcome outcomes[2];
  for (int streamed = 0; streamed < 2; ++streamed) {
    wholeentry::SetLimitForTesting(streamed ? 0 : wholeentry::kDefaultLimit);
    const uint64_t before = wholeentry::InflatedWhole();
    ZipFile zip = ZipFile::Open(KivUtils::Stream(new FailingStream(a.bytes, failAt), false), ZipFile::ReadOnly);
    ASSERT_TRUE(zip);
    const fs::path out = dir.path() / (streamed ? "s" : "w");
    fs::create_directories(out);
    Outcome& o = outcomes[streamed];
    o.result = zip.ExtractToDirectory(qt::W(out.string()).c_str(), {}, nullptr, Recorder{&o});
    o.files = FilesBelow(out);
    EXPECT_EQ(wholeentry::InflatedWhole(), before);
  }
  EXPECT_TRUE(outcomes[0] == outcomes[1]) << outcomes[0].events << "\n" << outcomes[1].events;
  EXPECT_FALSE(outcomes[0].result);
  EXPECT_TRUE(outcomes[0].files.empty());
  char failed[64];
  std::snprintf(failed, sizeof failed, "failed e.bin %d\n", kReadFault);
  EXPECT_NE(outcomes[0].events.find("  data 65536\n"), std::string::npos) << outcomes[0].events;
  EXPECT_NE(outcomes[0].events.find(failed), std::string::npos) << outcomes[0].events;
}

#if !defined(_WIN32)  // symbolic links are made on POSIX only
// A link's End gives the CRC-32 of its target as written, a folder's 0.
TEST(WholeEntry, LinksAndFoldersInEndEvents) {
  qt::TempDir dir;
  BuildEntry link = Deflated("sub/ok", qt::ToBytes("../data.txt"));
  link.versionMadeBy = (3 << 8) | 20;
  link.externalAttributes = 0120777u << 16;
  BuildEntry folder = Stored("sub/", {});
  const Bytes data = Mixed(10000, 27);
  const fs::path zip = dir.path() / "l.zip";
  qt::WriteFile(zip, qt::BuildZip({Deflated("data.txt", data), folder, link}).bytes);
  ZipExtractOptions options;
  options.restoreLinks = true;
  std::map<std::string, uint32_t> written;
  ASSERT_TRUE(ZipFile::ExtractArchive(qt::W(zip.string()).c_str(), qt::W((dir.path() / "out").string()).c_str(),
                                      options, nullptr, [&](const ZipExtractEvent& ev) {
                                        if (ev.kind == ZipExtractEvent::End)
                                          written[KivPlatform::ToNarrow(ev.name)] = ev.writtenCrc;
                                      }));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out/sub/ok"));
  EXPECT_EQ(written, (std::map<std::string, uint32_t>{
                         {"data.txt", qt::Crc(data)}, {"sub/", 0u}, {"sub/ok", qt::Crc(std::string("../data.txt"))}}));
}
#endif

// The bound itself: both recorded sizes at most 64 MiB, deflated only.
TEST(WholeEntry, EligibleEntries) {
  LimitGuard guard;
  FileInfo r;
  r.method = 8;
  r.compressedSize = r.uncompressedSize = wholeentry::kDefaultLimit;
  EXPECT_TRUE(wholeentry::Eligible(r));
  r.uncompressedSize = wholeentry::kDefaultLimit + 1;
  EXPECT_FALSE(wholeentry::Eligible(r));
  r.uncompressedSize = 10;
  r.compressedSize = wholeentry::kDefaultLimit + 1;
  EXPECT_FALSE(wholeentry::Eligible(r));
  r.compressedSize = 10;
  r.method = 0;
  EXPECT_FALSE(wholeentry::Eligible(r));
}

// An entry that does not fit what is left of the budget streams at once,
// with the same outcome.
TEST(WholeEntry, AnEntryBeyondTheBudgetStreams) {
  LimitGuard guard;
  qt::TempDir dir;
  const Bytes data = Mixed(3 << 20, 20);
  const Bytes archive = qt::BuildZip({Deflated("e.bin", data)}).bytes;
  wholeentry::SetBudgetForTesting(1 << 20);
  const uint64_t before = wholeentry::InflatedWhole();
  const Outcome small = Extract(archive, {}, dir.path() / "a", Way::Observed, "");
  EXPECT_EQ(wholeentry::InflatedWhole(), before);
  wholeentry::SetBudgetForTesting(wholeentry::kBudget);
  const Outcome large = Extract(archive, {}, dir.path() / "b", Way::Observed, "");
  EXPECT_EQ(wholeentry::InflatedWhole(), before + 1);
  EXPECT_TRUE(small == large);
  EXPECT_TRUE(small.result);
  EXPECT_TRUE(small.files.at("e.bin") == std::string(data.begin(), data.end()));
}

// A stop set while the first piece is told of: the entry fails with Stopped
// and its file is removed, on both paths, after the same one piece.
TEST(WholeEntry, StopBetweenPieces) {
  LimitGuard guard;
  qt::TempDir dir;
  const Bytes data = Mixed(1 << 20, 21);
  const Bytes archive = qt::BuildZip({Deflated("e.bin", data), Deflated("f.bin", data)}).bytes;
  Outcome outcomes[2];
  for (int streamed = 0; streamed < 2; ++streamed) {
    wholeentry::SetLimitForTesting(streamed ? 0 : wholeentry::kDefaultLimit);
    const fs::path out = dir.path() / (streamed ? "s" : "w");
    fs::create_directories(out);
    std::atomic<bool> stop{false};
    ZipExtractOptions options;
    options.stop = &stop;
    options.keepGoing = true;
    Outcome& o = outcomes[streamed];
    o.result = qt::OpenBytes(archive).ExtractToDirectory(qt::W(out.string()).c_str(), options, nullptr,
                                                        Recorder{&o, &stop});
    o.files = FilesBelow(out);
  }
  EXPECT_TRUE(outcomes[0] == outcomes[1]) << outcomes[0].events << "\n" << outcomes[1].events;
  EXPECT_FALSE(outcomes[0].result);
  EXPECT_TRUE(outcomes[0].files.empty());
  char expected[128];
  std::snprintf(expected, sizeof expected, "begin e.bin\n  data 65536\nfailed e.bin %d\n",
                static_cast<int>(ZipExtractFailure::Stopped));
  EXPECT_EQ(outcomes[0].events, expected);
}

#if !defined(_WIN32)  // POSIX: a file-size limit (setrlimit) in a child process
// A file that cannot be written in full (a file-size limit standing for a
// full disk): WriteFault, nothing partial left, on both paths.
TEST(WholeEntry, WriteFaultLeavesNothing) {
  LimitGuard guard;
  qt::TempDir dir;
  const Bytes data = Mixed(1 << 20, 22);
  const Bytes archive = qt::BuildZip({Deflated("e.bin", data)}).bytes;
  const int rc = qt::InChild(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 300000;
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        std::string events[2];
        for (int streamed = 0; streamed < 2; ++streamed) {
          wholeentry::SetLimitForTesting(streamed ? 0 : wholeentry::kDefaultLimit);
          const uint64_t before = wholeentry::InflatedWhole();
          const fs::path out = dir.path() / (streamed ? "s" : "w");
          fs::create_directories(out);
          Outcome o;
          CHILD_CHECK(!qt::OpenBytes(archive).ExtractToDirectory(qt::W(out.string()).c_str(), {}, nullptr,
                                                                 Recorder{&o}));
          CHILD_CHECK(FilesBelow(out).empty());
          CHILD_CHECK((wholeentry::InflatedWhole() > before) == !streamed);
          events[streamed] = o.events;
        }
        CHILD_CHECK(events[0] == events[1]);
        char failed[64];
        std::snprintf(failed, sizeof failed, "failed e.bin %d\n", static_cast<int>(ZipExtractFailure::WriteFault));
        CHILD_CHECK(events[0].find(failed) != std::string::npos);
        return 0;
      },
      false);
  EXPECT_EQ(rc, 0);
}
#endif

#ifdef QUARN_TOOL_PATH
// quarn zip extract names the entries whose recorded CRC-32 is not that of
// their data (a deflated one and a stored one), and writes them all the
// same; the good one, taken whole, is not named.
TEST(WholeEntry, ToolReportsCrcMismatches) {
  qt::TempDir dir;
  const Bytes a = Mixed(100000, 23), b = qt::TextBytes(5000, 24), c = Mixed(50000, 25);
  BuildEntry wrongDeflated = Deflated("wrong.bin", a);
  wrongDeflated.crc = qt::Crc(a) + 1;
  BuildEntry wrongStored = Stored("wrong.txt", b);
  wrongStored.crc = qt::Crc(b) ^ 0x80000000u;
  const fs::path zip = dir.path() / "crc.zip";
  qt::WriteFile(zip, qt::BuildZip({wrongDeflated, wrongStored, Deflated("good.bin", c)}).bytes);
  std::string out;
  EXPECT_EQ(qt::Run(std::string(QUARN_TOOL_PATH) + " zip extract " + qt::Quote(zip) + " -d " +
                        qt::Quote(dir.path() / "out") + " 2>&1",
                    &out),
            1)
      << out;
  EXPECT_NE(out.find("wrong.bin: bad CRC-32"), std::string::npos) << out;
  EXPECT_NE(out.find("wrong.txt: bad CRC-32"), std::string::npos) << out;
  EXPECT_EQ(out.find("good.bin"), std::string::npos) << out;
  EXPECT_TRUE(qt::ReadFile(dir.path() / "out/wrong.bin") == a);
  EXPECT_TRUE(qt::ReadFile(dir.path() / "out/wrong.txt") == b);
  EXPECT_TRUE(qt::ReadFile(dir.path() / "out/good.bin") == c);
}
#endif

// Threads extracting at once, each with its own decompressor and buffers,
// under a budget that lets only some entries be whole at a time: every file
// is right and the budget comes back to nothing.
TEST(WholeEntryThreads, ConcurrentExtractionsShareOnlyTheBudget) {
  LimitGuard guard;
  qt::TempDir dir;
  constexpr int kThreads = 6;
  std::vector<Bytes> data, archives;
  for (int i = 0; i < kThreads; ++i) {
    data.push_back(Mixed((1 << 20) + i * 1000, 30 + i));
    archives.push_back(qt::BuildZip({Deflated("a.bin", data.back()), Deflated("b.bin", Mixed(70000, 40 + i))}).bytes);
  }
  // About two entries' worth of data whole at a time.
  wholeentry::SetBudgetForTesting(5 << 20);
  const uint64_t before = wholeentry::InflatedWhole();
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 4; ++round) {
        const fs::path out = dir.path() / std::to_string(i) / std::to_string(round);
        fs::create_directories(out);
        std::string events;
        uint32_t writtenCrc = 0;
        const bool done = qt::OpenBytes(archives[i]).ExtractToDirectory(
            qt::W(out.string()).c_str(), {}, nullptr, [&](const ZipExtractEvent& ev) {
              if (ev.kind == ZipExtractEvent::End && KivPlatform::ToNarrow(ev.name) == "a.bin")
                writtenCrc = ev.writtenCrc;
            });
        if (done && qt::ReadFile(out / "a.bin") == data[i] && writtenCrc == qt::Crc(data[i])) ++ok[i];
      }
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ok[i], 4) << "thread " << i;
  EXPECT_GT(wholeentry::InflatedWhole(), before);
  EXPECT_EQ(wholeentry::BudgetInUse(), 0u);
}

}  // namespace
