// Saving under failure: a host stream that fails its Nth Read, Write, Seek
// or SetSize, or that cannot grow past a size (a full disk); a file-size
// limit and a folder that cannot be written; a process killed while it
// saves. Whatever happens, Close is true only for an archive that holds
// every entry the successful calls promised, an archive file opens as it
// did before a save that failed, and a save tried again once the fault has
// passed gives the complete archive.
#include "zip_test_util.h"

#include <kiv/systemio.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace quarn::test;

namespace {

enum Op { kRead, kWrite, kSeek, kSetSize, kOps };
const char* const kOpNames[] = {"Read", "Write", "Seek", "SetSize"};

// What the faulty stream and its clones share.
struct Plan {
  Bytes data;
  Op op = kOps;                // the kind of call that fails
  uint64_t nth = 0;            // the first call of that kind that fails (1-based)
  bool persistent = false;     // every later call of the kind fails too
  uint64_t sizeLimit = ~0ull;  // writes that would grow the data past this fail
  uint64_t calls[kOps] = {};
  bool armed = true;

  bool Fails(Op o) {
    const uint64_t n = ++calls[o];
    return armed && o == op && (persistent ? n >= nth : n == nth);
  }
};

// A read-write stream over the plan's bytes; clones share the plan. A write
// that fails writes half of its bytes first, as a full disk does.
class FaultyStream final : public KivUtils::StreamBase {
 public:
  FaultyStream(std::shared_ptr<Plan> plan, uint64_t pos = 0) : plan_(std::move(plan)), pos_(pos) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (plan_->Fails(kRead)) return STG_E_READFAULT;
    const Bytes& d = plan_->data;
    const uint64_t n = pos_ >= d.size() ? 0 : std::min<uint64_t>(cb, d.size() - pos_);
    if (n) std::memcpy(pv, d.data() + pos_, size_t(n));
    pos_ += n;
    if (read) *read = ULONG(n);
    return n < cb ? S_FALSE : S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    const bool fails = plan_->Fails(kWrite) || (plan_->armed && pos_ + cb > plan_->sizeLimit);
    ULONG n = cb;
    if (fails) {
      n = cb / 2;
      if (plan_->armed && pos_ + n > plan_->sizeLimit)
        n = pos_ >= plan_->sizeLimit ? 0 : ULONG(plan_->sizeLimit - pos_);
    }
    Bytes& d = plan_->data;
    if (pos_ + n > d.size()) d.resize(size_t(pos_ + n));
    if (n) std::memcpy(d.data() + pos_, pv, n);
    pos_ += n;
    if (written) *written = n;
    return fails ? STG_E_MEDIUMFULL : S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* where) override {
    if (plan_->Fails(kSeek)) return STG_E_INVALIDFUNCTION;
    const int64_t base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? int64_t(pos_)
                                                     : int64_t(plan_->data.size());
    pos_ = uint64_t(base + move.QuadPart);
    if (where) where->QuadPart = pos_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (plan_->Fails(kSetSize)) return STG_E_MEDIUMFULL;
    plan_->data.resize(size_t(size.QuadPart));
    return S_OK;
  }
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    const HRESULT hr = StreamBase::Stat(st, flags);
    if (SUCCEEDED(hr)) st->cbSize.QuadPart = plan_->data.size();
    return hr;
  }
  HRESULT Clone(IStream** out) override {
    *out = new FaultyStream(plan_, pos_);
    return S_OK;
  }

 private:
  std::shared_ptr<Plan> plan_;
  uint64_t pos_;
};

// Entry name to a summary of its content (size and CRC-32), which keeps
// failure messages short.
using Contents = std::map<std::string, std::string>;

std::string Summary(const Bytes& b) {
  return std::to_string(b.size()) + " bytes, crc " + std::to_string(Crc(b));
}

// Every entry read back, CRC-32 checked; nullopt when the bytes do not open
// or an entry does not read back soundly.
std::optional<Contents> Read(const Bytes& archive) {
  ZipFile zip = OpenBytes(archive);
  if (!zip) return std::nullopt;
  Contents out;
  for (const ZipEntryDetails& d : zip.GetEntryDetails()) {
    KivUtils::Stream s = zip.OpenFile(d.info.name.c_str());
    if (!s) return std::nullopt;
    HRESULT hr = S_OK;
    const Bytes b = ReadAll(s, &hr);
    if (hr != S_OK || Crc(b) != d.crc) return std::nullopt;
    out[KivPlatform::ToNarrow(d.info.name.str())] = Summary(b);
  }
  return out;
}

const Bytes& Original(Contents* contents = nullptr) {
  static const std::map<std::string, Bytes> files = {{"a.txt", TextBytes(70000, 1)},
                                                     {"b.bin", RandomBytes(5000, 2)},
                                                     {"sub/c.txt", TextBytes(300, 3)}};
  static const Bytes bytes = [] {
    Bytes b;
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(b));
    for (const auto& [name, data] : files)
      zip.AddFile(W(name).c_str(), data.data(), data.size(), ZipFile::Normal);
    zip.Close();
    return b;
  }();
  if (contents) {
    contents->clear();
    for (const auto& [name, data] : files) (*contents)[name] = Summary(data);
  }
  return bytes;
}

enum class Start { Append, ReadWrite, Create };

struct Work {
  Start start;
  bool changes;  // an entry replaced and one deleted, which make an Append archive rebuild
};

std::string Describe(const Work& w) {
  const char* s[] = {"Append", "ReadWrite", "Create"};
  return std::string(s[int(w.start)]) + (w.changes ? " with a replacement and a deletion" : "");
}

// Written in place: only such a save leaves the archive's stream as it was
// when it fails (one copied back into a stream may have overwritten part of
// it; one being created has no before).
bool InPlace(const Work& w) {
  return w.start == Start::Append && !w.changes;
}

struct Outcome {
  bool opened = false;
  bool closed = false;  // the first Close
  Contents expected;    // what a complete save holds
};

// Runs the work on an archive over plan's stream: two entries added,
// perhaps one replaced and one deleted, then Close. expected follows what the calls
// answered.
Outcome RunWork(const Work& w, const std::shared_ptr<Plan>& plan, ZipFile& zip) {
  Outcome o;
  Contents original;
  Original(&original);
  KivUtils::Stream stream(new FaultyStream(plan), false);
  if (w.start == Start::Create) {
    zip = ZipFile::Create(stream);
    original.clear();
  } else {
    zip = ZipFile::Open(stream, w.start == Start::Append ? ZipFile::Append : ZipFile::ReadWrite);
  }
  if (!zip) return o;
  o.opened = true;
  o.expected = original;
  const Bytes big = RandomBytes(140000, 9), small = TextBytes(5000, 10),
              renewed = TextBytes(900, 11);
  struct Add {
    const wchar_t* name;
    const Bytes& data;
    ZipFile::Compression compression;
  } adds[] = {{L"n1.bin", big, ZipFile::SuperFast},
              {L"n2.txt", small, ZipFile::None},
              {L"sub/c.txt", renewed, ZipFile::Normal}};
  for (const Add& a : adds) {
    if (!w.changes && o.expected.count(KivPlatform::ToNarrow(a.name))) continue;
    if (zip.AddFile(a.name, a.data.data(), a.data.size(), a.compression))
      o.expected[KivPlatform::ToNarrow(a.name)] = Summary(a.data);
  }
  if (w.changes && zip.DeleteFileW(L"b.bin")) o.expected.erase("b.bin");
  o.closed = zip.Close();
  return o;
}

// The calls of each kind that the work makes when nothing fails.
void CountCalls(const Work& w, uint64_t (&calls)[kOps]) {
  auto plan = std::make_shared<Plan>();
  if (w.start != Start::Create) plan->data = Original();
  ZipFile zip;
  const Outcome o = RunWork(w, plan, zip);
  ASSERT_TRUE(o.closed);
  ASSERT_EQ(Read(plan->data), o.expected);
  std::copy(std::begin(plan->calls), std::end(plan->calls), calls);
}

const Work kWorks[] = {{Start::Append, false},
                       {Start::Append, true},
                       {Start::ReadWrite, true},
                       {Start::Create, false}};

}  // namespace

// A call fails, once or (SetSize) from then on until the fault is lifted.
// Close is honest: true only with the complete archive; after a false one
// an archive saved in place opens as before, and once the fault has passed
// Close saves the complete archive. (Reads and seeks that fail for good
// leave nothing to restore with; writes that fail for good are what a full
// disk does, below.)
TEST(ZipSaveFaults, CallsFailing) {
  Contents original;
  Original(&original);
  const struct {
    Op op;
    bool persistent;
  } faults[] = {
      {kRead, false}, {kWrite, false}, {kSeek, false}, {kSetSize, false}, {kSetSize, true}};
  for (const Work& w : kWorks) {
    uint64_t calls[kOps];
    CountCalls(w, calls);
    for (const auto& f : faults) {
      for (uint64_t n = 1; n <= calls[f.op]; ++n) {
        SCOPED_TRACE(Describe(w) + ", " + kOpNames[f.op] + (f.persistent ? " from #" : " #") +
                     std::to_string(n));
        auto plan = std::make_shared<Plan>();
        if (w.start != Start::Create) plan->data = Original();
        plan->op = f.op;
        plan->nth = n;
        plan->persistent = f.persistent;
        ZipFile zip;
        const Outcome o = RunWork(w, plan, zip);
        if (!o.opened) {
          EXPECT_EQ(plan->data, w.start == Start::Create ? Bytes{} : Original());
          continue;
        }
        if (o.closed) {
          EXPECT_EQ(Read(plan->data), o.expected);
          continue;
        }
        if (InPlace(w)) {
          EXPECT_EQ(Read(plan->data), original);
        }
        if (f.persistent) {
          EXPECT_FALSE(zip.Close());
        }
        plan->armed = false;
        ASSERT_TRUE(zip.Close()) << "a save with the fault passed";
        EXPECT_EQ(Read(plan->data), o.expected);
      }
    }
  }
}

// A save in place that only changes the archive comment still writes over
// the directory: a write that fails there leaves the archive opening as it
// did, and the save made once the fault has passed has the new comment.
// The names are lower-cased on opening, which is the archive's view only:
// the file keeps them as they were.
TEST(ZipSaveFaults, NewCommentSavedInPlace) {
  std::vector<BuildEntry> entries;
  for (const char* name : {"One.txt", "Two.txt", "Three.txt"}) {
    BuildEntry e;
    e.name = name;
    e.data = ToBytes(std::string(name) + " data");
    entries.push_back(e);
  }
  const Bytes before = BuildZip(entries).bytes;
  const auto original = Read(before);
  ASSERT_TRUE(original);
  BuildOptions o;
  o.comment = "a new comment";
  const Built commented = BuildZip({}, o);
  ZipFile from = OpenBytes(commented.bytes);
  ASSERT_TRUE(from);
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    auto plan = std::make_shared<Plan>();
    plan->data = before;
    plan->op = kWrite;
    plan->nth = n;
    ZipFile zip =
        ZipFile::Open(KivUtils::Stream(new FaultyStream(plan), false), ZipFile::Append, true);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(from.CopyFiles(zip, {}));
    if (zip.Close()) {
      // The fault was never reached: every write of the save has been tried.
      EXPECT_LT(plan->calls[kWrite], n);
      break;
    }
    EXPECT_EQ(Read(plan->data), original);
    plan->armed = false;
    ASSERT_TRUE(zip.Close());
    EXPECT_EQ(Read(plan->data), original);
    const size_t end = plan->data.size() - o.comment.size();
    EXPECT_EQ(std::string(plan->data.begin() + long(end), plan->data.end()), o.comment);
  }
}

// A stream that cannot grow past a limit, like a full disk: Close says
// false and an archive written in place opens as before; with room again, a
// save holds everything promised, or (when the old directory could only be
// put back over the new entries) says false and the archive still opens as
// before.
TEST(ZipSaveFaults, FullDisk) {
  Contents original;
  Original(&original);
  const uint64_t base = Original().size();
  for (const Work& w : kWorks) {
    if (w.start == Start::Create) continue;
    for (uint64_t room :
         {0ull, 100ull, 3000ull, 60000ull, 139000ull, 141000ull, 145000ull, 150000ull, 160000ull}) {
      SCOPED_TRACE(Describe(w) + ", room for " + std::to_string(room) + " more bytes");
      auto plan = std::make_shared<Plan>();
      plan->data = Original();
      plan->sizeLimit = base + room;
      ZipFile zip;
      const Outcome o = RunWork(w, plan, zip);
      ASSERT_TRUE(o.opened);
      if (o.closed) {
        EXPECT_EQ(Read(plan->data), o.expected);
        continue;
      }
      if (InPlace(w)) {
        EXPECT_EQ(Read(plan->data), original);
      }
      plan->armed = false;
      if (zip.Close()) {
        EXPECT_EQ(Read(plan->data), o.expected);
      } else if (InPlace(w)) {
        EXPECT_EQ(Read(plan->data), original);
      }
    }
  }
}

// An entry whose data cannot all be written is not kept: AddFile says
// false and the archive saves without it. Through a stream the caller
// releases, the failure shows at Close (the archive opening as before
// meanwhile), until an entry of that name has been written again.
TEST(ZipSaveFaults, EntryThatCannotBeFinished) {
  Contents original;
  Original(&original);
  auto plan = std::make_shared<Plan>();
  plan->data = Original();
  ZipFile zip = ZipFile::Open(KivUtils::Stream(new FaultyStream(plan), false), ZipFile::Append);
  ASSERT_TRUE(zip);
  plan->sizeLimit = plan->data.size() + 100000;
  const Bytes big = RandomBytes(200000, 3);
  EXPECT_FALSE(zip.AddFile(L"b2", big.data(), big.size(), ZipFile::Normal));
  EXPECT_FALSE(zip.DoesFileExist(L"b2"));
  {
    KivUtils::Stream s = zip.CreateFileW(L"d.txt", ZipFile::Normal);
    ASSERT_TRUE(s);
    ULONG written = 0;
    EXPECT_TRUE(FAILED(s->Write(big.data(), ULONG(big.size()), &written)));
  }
  EXPECT_FALSE(zip.DoesFileExist(L"d.txt"));
  plan->armed = false;
  EXPECT_FALSE(zip.Close()) << "the entry written through the stream was lost";
  EXPECT_EQ(Read(plan->data), original);
  ASSERT_TRUE(zip.AddFile(L"d.txt", "again", 5, ZipFile::Normal));
  ASSERT_TRUE(zip.Close());
  Contents expected = original;
  expected["d.txt"] = Summary(ToBytes("again"));
  EXPECT_EQ(Read(plan->data), expected);
}

// A source that fails part-way: AddFile says false, and the entry stays with
// the bytes that reached it, described by its record.
TEST(ZipSaveFaults, SourceFailingPartWay) {
  auto plan = std::make_shared<Plan>();
  plan->data = RandomBytes(300000, 4);
  plan->op = kRead;
  plan->nth = 3;
  Bytes bytes;
  ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(bytes));
  EXPECT_FALSE(
      zip.AddFile(L"partial", KivUtils::Stream(new FaultyStream(plan), false), ZipFile::Normal));
  ASSERT_TRUE(zip.Close());
  const auto saved = Read(bytes);
  ASSERT_TRUE(saved);
  // The two reads that arrived.
  EXPECT_EQ(saved->at("partial"),
            Summary(Bytes(plan->data.begin(), plan->data.begin() + 2 * 65536)));
}

// CopyFiles into a target that fails part-way through an entry: false, and
// the broken copy is not left behind.
TEST(ZipSaveFaults, CopyBreakingOffPartWay) {
  const Bytes source = Original();
  ZipFile from = OpenBytes(source);
  ASSERT_TRUE(from);
  // Room that ends inside the first entry's data, and inside the second's.
  const auto info = from.GetFileInfo();
  ASSERT_EQ(info.size(), 3u);
  for (uint64_t room :
       {uint64_t(5000), info[0].compressedSize + 100 + info[1].compressedSize / 2}) {
    SCOPED_TRACE(room);
    auto plan = std::make_shared<Plan>();
    plan->sizeLimit = room;
    ZipFile to = ZipFile::Create(KivUtils::Stream(new FaultyStream(plan), false));
    ZipFile::NameList copied;
    EXPECT_FALSE(from.CopyFiles(to, {}, &copied));
    const ZipFile::NameList names = to.GetFileNames();
    EXPECT_EQ(names, copied);
    plan->armed = false;
    ASSERT_TRUE(to.Close());
    const auto saved = Read(plan->data);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), copied.size());
  }
}

#if !defined(_WIN32)  // POSIX: a file-size limit (setrlimit) in a child process
// A file-size limit stops what would grow a file past it: in ReadWrite mode
// the temporary files (a replacement that cannot be written gives the old
// entry back), in Append mode the archive file too. The archive file is
// left byte for byte, no temporary file stays, and with the limit raised the
// same archive saves.
TEST(ZipSaveFaults, FileSizeLimit) {
  TempDir dir;
  Contents original;
  const Bytes before = Original(&original);
  const fs::path path = dir / "a.zip";
  for (ZipFile::OpenMode mode : {ZipFile::ReadWrite, ZipFile::Append}) {
    SCOPED_TRACE(mode);
    WriteFile(path, before);
    const int rc = InChild(
        [&] {
          signal(SIGXFSZ, SIG_IGN);
          rlimit limit{};
          getrlimit(RLIMIT_FSIZE, &limit);
          const rlim_t hard = limit.rlim_max;
          // Smaller than the archive: no rebuild fits, nor anything written
          // after the archive's old directory.
          limit.rlim_cur = before.size() / 2;
          CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
          ZipFile zip = ZipFile::Open(KivPlatform::ToWide(path.string()).c_str(), mode);
          CHILD_CHECK(zip);
          const Bytes big = RandomBytes(100000, 5);
          CHILD_CHECK(!zip.AddFile(L"a.txt", big.data(), big.size(), ZipFile::None));
          CHILD_CHECK(zip.DoesFileExist(L"a.txt"));
          CHILD_CHECK(Summary(EntryBytes(zip, L"a.txt")) == original.at("a.txt"));
          const bool small = zip.AddFile(L"small", "s", 1, ZipFile::None);
          CHILD_CHECK(small);  // into the temporary file the replacement began
          CHILD_CHECK(zip.DeleteFileW(L"b.bin"));
          CHILD_CHECK(!zip.Close());
          CHILD_CHECK(ReadFile(path) == before);
          limit.rlim_cur = hard;
          CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
          CHILD_CHECK(zip.Close());
          Contents expected = original;
          expected.erase("b.bin");
          expected["small"] = Summary(ToBytes("s"));
          CHILD_CHECK(Read(ReadFile(path)) == expected);
          return 0;
        },
        false);
    EXPECT_EQ(rc, 0);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path()))
      files.insert(e.path().filename().string());
    EXPECT_EQ(files, std::set<std::string>{"a.zip"});
  }
}
#endif

#if !defined(_WIN32)  // POSIX: permission bits of a folder, in a child process
// A folder that cannot be written: no temporary file can be made, so new
// entries and the save fail and the archive stays as it was; once the
// folder can be written, the same archive saves.
TEST(ZipSaveFaults, FolderThatCannotBeWritten) {
  TempDir dir;
  Contents original;
  const Bytes before = Original(&original);
  const fs::path folder = dir / "ro";
  fs::create_directories(folder);
  const fs::path path = folder / "a.zip";
  WriteFile(path, before);
  // The child runs unprivileged when this process is root; it owns the
  // folder, so that it can make it writable again itself.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const int rc = InChild(
      [&] {
        ZipFile zip = ZipFile::Open(KivPlatform::ToWide(path.string()).c_str(), ZipFile::ReadWrite);
        CHILD_CHECK(zip);
        CHILD_CHECK(!zip.AddFile(L"new", "n", 1, ZipFile::None));
        CHILD_CHECK(zip.DeleteFileW(L"b.bin"));
        CHILD_CHECK(!zip.Close());
        CHILD_CHECK(ReadFile(path) == before);
        CHILD_CHECK(std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1);
        CHILD_CHECK(chmod(folder.c_str(), 0755) == 0);
        CHILD_CHECK(zip.Close());
        Contents expected = original;
        expected.erase("b.bin");
        CHILD_CHECK(Read(ReadFile(path)) == expected);
        CHILD_CHECK(std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1);
        return 0;
      },
      true);
  EXPECT_EQ(rc, 0);
}
#endif

#if !defined(_WIN32)  // POSIX: fork and SIGKILL
// A process killed at any moment while it saves in ReadWrite mode leaves
// the old archive byte for byte or the complete new one.
TEST(ZipSaveFaults, KilledWhileSaving) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  // Big enough that the save takes a while: many entries to copy.
  Bytes before;
  Contents expected;
  {
    ZipFile zip = ZipFile::Create(KivUtils::MemStream::CreateOnRef(before));
    for (int i = 0; i < 400; ++i) {
      const Bytes data = RandomBytes(20000, uint32_t(i));
      std::string name = "e";  // (appended: GCC 12 warns falsely about "e" + std::string)
      name += std::to_string(i);
      ASSERT_TRUE(zip.AddFile(W(name).c_str(), data.data(), data.size(), ZipFile::None));
      if (i != 7) expected[name] = Summary(data);
    }
    ASSERT_TRUE(zip.Close());
  }
  expected["new"] = Summary(ToBytes("added"));
  int sawOld = 0, sawNew = 0;
  // Round 0 is not killed: it measures how long a save takes, so that the
  // later rounds spread the moment of death over it and as long again.
  std::chrono::steady_clock::duration save{};
  constexpr int kRounds = 12;
  for (int round = 0; round <= kRounds; ++round) {
    WriteFile(path, before);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      ZipFile zip = ZipFile::Open(KivPlatform::ToWide(path.string()).c_str(), ZipFile::ReadWrite);
      if (!zip || !zip.DeleteFileW(L"e7") || !zip.AddFile(L"new", "added", 5, ZipFile::Normal))
        _exit(2);
      if (write(ready[1], "x", 1) != 1) _exit(3);
      _exit(zip.Close() ? 0 : 4);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    int status = 0;
    if (round == 0) {
      const auto start = std::chrono::steady_clock::now();
      waitpid(pid, &status, 0);
      save = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_EQ(Read(ReadFile(path)), expected);
      continue;
    }
    std::this_thread::sleep_for(save * 2 * (round - 1) / (kRounds - 1));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    const Bytes after = ReadFile(path);
    if (after == before) {
      ++sawOld;
      continue;
    }
    const auto saved = Read(after);
    ASSERT_TRUE(saved) << "round " << round
                       << ": the archive is neither the old nor a sound new one";
    EXPECT_EQ(*saved, expected) << "round " << round;
    ++sawNew;
  }
  // Both ends were reached, or the rounds did not cover the save.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}
#endif

#if !defined(_WIN32)  // POSIX: fork
// The save waits while another process has the archive open, and replaces
// it once that process has closed it.
TEST(ZipSaveFaults, WaitsWhileOpenElsewhere) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  WriteFile(path, Original());
  ZipFile zip = ZipFile::Open(KivPlatform::ToWide(path.string()).c_str(), ZipFile::ReadWrite);
  ASSERT_TRUE(zip.DeleteFileW(L"b.bin"));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (write(pipeFds[1], "o", 1) != 1) _exit(1);
    usleep(400000);
    // Said before the file is closed: whoever sees the file closed can read it.
    if (write(pipeFds[1], "c", 1) != 1) _exit(1);
    close(fd);
    _exit(0);
  }
  close(pipeFds[1]);
  char c = 0;
  ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
  EXPECT_TRUE(
      KivUtils::SystemIO::File::IsOpenElsewhere(KivPlatform::ToWide(path.string()).c_str()));
  ASSERT_TRUE(zip.Close());
  ASSERT_EQ(fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(read(pipeFds[0], &c, 1), 1)
      << "the save went on while the other process had the file open";
  EXPECT_EQ(c, 'c');
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto saved = Read(ReadFile(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->count("b.bin"), 0u);
}
#endif
