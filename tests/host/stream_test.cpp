// Host streams: the handle's helpers over file, memory and random-access streams.
#include <kiv/kiv.h>

#include "test_util.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <numeric>
#include <thread>

using namespace KivUtils;
using quarn::test::TempDir;

namespace {

// The pattern mixes in the higher bits of the index. With i * 7 alone the bytes would repeat every
// 256, and a read 256 bytes off would go unnoticed. Here index 0 gives 0 and index 256 gives 1792
// + 1, which is 1 as a byte. The sequence repeats after 65536 bytes.
std::vector<uint8_t> Iota(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return v;
}

// Reads the whole rest of a stream.
std::vector<uint8_t> Drain(Stream& s) {
  std::vector<uint8_t> out;
  uint8_t buf[1000];
  // A failed read ends the loop just as the end of the data does, so callers find a failure by
  // comparing the result with the bytes they expect.
  size_t got = 0;
  while (s.Read(buf, sizeof buf, got) && got > 0) out.insert(out.end(), buf, buf + got);
  return out;
}

// A forward-only source: reads only, in the pieces it is asked for.
class ForwardOnly final : public StreamBase {
 public:
  // statKnown chooses whether Stat answers with the size or with E_NOTIMPL, so a test can make a
  // source whose length is not known in advance.
  explicit ForwardOnly(std::vector<uint8_t> data, bool statKnown) : data_(std::move(data)), statKnown_(statKnown) {}
  // The request is cut to what is left. pos_ never passes the size, so the subtraction cannot
  // wrap. With 3 bytes left and cb of 10, it copies 3 and returns S_FALSE, which is a success
  // code; at the end it copies 0 and returns the same.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    const size_t n = std::min<size_t>(cb, data_.size() - pos_);
    std::memcpy(pv, data_.data() + pos_, n);
    pos_ += n;
    // Reads that deliver nothing are counted too, so an unchanged count proves that the source was
    // not called at all.
    reads_++;
    if (pcbRead) *pcbRead = static_cast<ULONG>(n);
    return n < cb ? S_FALSE : S_OK;
  }
  // The base call comes first so that it cannot overwrite the size set after it. The size is that
  // of the whole data, not of the part still unread.
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    if (!statKnown_) return E_NOTIMPL;
    const HRESULT hr = StreamBase::Stat(st, flags);
    st->cbSize.QuadPart = data_.size();
    return hr;
  }
  // Public, so that a test that holds the raw pointer can see how far and how often the source was
  // read.
  size_t pos_ = 0;
  int reads_ = 0;

 private:
  std::vector<uint8_t> data_;
  bool statKnown_;
};

}  // namespace

// The same behaviours over every kind of writable stream.
class WritableStreamTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Any parameter other than "file" gives the memory stream, so a new kind needs its own branch
  // here.
  Stream Make() {
    if (std::string(GetParam()) == "file") return FileStream::Create(dir_.wide("f.bin").c_str());
    return MemStream::CreateOnRef(bytes_);
  }
  // The folder and the vector back the streams from Make. As fixture members they outlive the
  // streams, which are locals of the test bodies.
  TempDir dir_;
  std::vector<uint8_t> bytes_;
};

TEST_P(WritableStreamTest, ShortReadAtTheEndAndCountedRead) {
  Stream s = Make();
  ASSERT_TRUE(s);
  const auto data = Iota(1000);
  ASSERT_TRUE(s.Write(data.data(), data.size()));
  EXPECT_EQ(s.GetPosition(), 1000u);
  EXPECT_EQ(s.GetSize(), 1000u);
  ASSERT_EQ(s.Seek(990, STREAM_SEEK_SET), 990u);
  uint8_t buf[32];
  // A start value that no correct read here returns, so a Read that leaves the count unset is
  // noticed.
  size_t got = 99;
  EXPECT_TRUE(s.Read(buf, sizeof buf, got));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(0, std::memcmp(buf, data.data() + 990, 10));
  // At the end the counted read still succeeds and reports 0 bytes. Drain relies on this to stop.
  EXPECT_TRUE(s.Read(buf, sizeof buf, got));
  EXPECT_EQ(got, 0u);
  // Leaves 20 bytes for a buffer of 32, so the read without a count cannot be satisfied.
  ASSERT_TRUE(s.Seek(-20, STREAM_SEEK_END) == 980u);
  EXPECT_FALSE(s.Read(buf, sizeof buf)) << "the all-or-nothing read fails when the end comes first";
}

TEST_P(WritableStreamTest, CloneHasItsOwnPosition) {
  Stream s = Make();
  const auto data = Iota(300);
  ASSERT_TRUE(s.Write(data.data(), data.size()));
  ASSERT_EQ(s.Seek(100, STREAM_SEEK_SET), 100u);
  Stream c = s.Clone();
  ASSERT_TRUE(c);
  EXPECT_EQ(c.GetPosition(), 100u) << "a clone starts where the original stands";
  uint8_t a[10], b[10];
  ASSERT_TRUE(c.Read(a, 10));
  EXPECT_EQ(c.GetPosition(), 110u);
  EXPECT_EQ(s.GetPosition(), 100u);
  // The clone's read must not have moved the original, so both get the same bytes 100 to 109.
  ASSERT_TRUE(s.Read(b, 10));
  EXPECT_EQ(0, std::memcmp(a, b, 10));
  // The original goes first, so the next read works only if the clone holds the data or the open
  // file by itself.
  s.Release();
  EXPECT_TRUE(c.Read(a, 10)) << "the clone keeps the data alive";
}

TEST_P(WritableStreamTest, TruncateCutsAtThePosition) {
  Stream s = Make();
  const auto data = Iota(500);
  ASSERT_TRUE(s.Write(data.data(), data.size()));
  ASSERT_EQ(s.Seek(123, STREAM_SEEK_SET), 123u);
  // Truncate takes no length: the current position, 123, becomes the new size.
  ASSERT_TRUE(s.Truncate());
  EXPECT_EQ(s.GetSize(), 123u);
  EXPECT_EQ(s.Seek(0, STREAM_SEEK_END), 123u);
}

TEST_P(WritableStreamTest, CopyToMovesTheRest) {
  Stream s = Make();
  const auto data = Iota(200000);
  ASSERT_TRUE(s.Write(data.data(), data.size()));
  ASSERT_EQ(s.Seek(5, STREAM_SEEK_SET), 5u);
  std::vector<uint8_t> target;
  Stream t = MemStream::CreateOnRef(target);
  uint64_t copied = 0;
  // The copy starts at the current position, so 199995 of the 200000 bytes arrive.
  ASSERT_TRUE(s.CopyTo(t, &copied));
  EXPECT_EQ(copied, data.size() - 5);
  EXPECT_EQ(target, std::vector<uint8_t>(data.begin() + 5, data.end()));
}

TEST_P(WritableStreamTest, SkipAndSeekOrigins) {
  Stream s = Make();
  const auto data = Iota(100);
  ASSERT_TRUE(s.Write(data.data(), data.size()));
  ASSERT_TRUE(s.SeekToBegin());
  ASSERT_TRUE(s.Skip(40));
  EXPECT_EQ(s.GetPosition(), 40u);
  // 40 - 50 would be -10. The seek is refused, and the next check shows that the position did not
  // move.
  EXPECT_EQ(s.Seek(-50, STREAM_SEEK_CUR), Stream::npos) << "before the start";
  EXPECT_EQ(s.GetPosition(), 40u);
  EXPECT_EQ(s.Seek(0, 7), Stream::npos) << "no such origin";
  EXPECT_EQ(s.Seek(10, STREAM_SEEK_END), 110u) << "past the end is allowed";
  uint8_t b;
  // Starts at 1 so that the 0 expected below must come from Read.
  size_t got = 1;
  EXPECT_TRUE(s.Read(&b, 1, got));
  EXPECT_EQ(got, 0u);
}

// Runs each TEST_P above once per name; Make compares the string.
INSTANTIATE_TEST_SUITE_P(Kinds, WritableStreamTest, ::testing::Values("file", "memory"));

TEST(MemStream, CreateOnRefGrowsTheCallersVector) {
  std::vector<uint8_t> v = {1, 2, 3};
  Stream s = MemStream::CreateOnRef(v);
  // The vector holds 3 bytes, so writing 2 at offset 5 makes it 7 long, with indexes 3 and 4 as
  // the gap.
  ASSERT_EQ(s.Seek(5, STREAM_SEEK_SET), 5u);
  const uint8_t x[2] = {9, 9};
  ASSERT_TRUE(s.Write(x, 2));
  EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 0, 0, 9, 9})) << "a gap is zero-filled";
}

TEST(MemStream, OpenOnRefIsReadOnly) {
  const uint8_t data[4] = {1, 2, 3, 4};
  Stream s = MemStream::OpenOnRef(data, 4);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s.Write(data, 1));
  EXPECT_FALSE(s.Truncate());
  uint8_t out[4];
  // Reading all four bytes from the start also shows that the refused Write and Truncate left the
  // position at 0.
  EXPECT_TRUE(s.Read(out, 4));
  EXPECT_EQ(0, std::memcmp(out, data, 4));
  EXPECT_FALSE(MemStream::OpenOnRef(nullptr, 3)) << "no bytes behind a count";
}

#if !defined(_WIN32)  // the HANDLE counterpart is in windows_test.cpp
TEST(FileStream, CreateExWorksOnTheDescriptorsOwnOffset) {
  TempDir dir;
  const auto path = dir / "shared.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    // The second argument says whether the stream takes over the descriptor. With false, closing
    // it stays the caller's job.
    Stream s = FileStream::CreateEx(fd, false, nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s.Write("hello", 5));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5) << "the write moved the descriptor's offset";
    ASSERT_EQ(::write(fd, " world", 6), 6);
    EXPECT_EQ(s.GetPosition(), 11u) << "and the caller's write moves the stream";
    Stream c = s.Clone();
    ASSERT_TRUE(c.SeekToBegin());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 11) << "a clone's position is its own";
  }
  // Not owned: still open after the streams are gone.
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // One byte more than is read, and zeroed, so the text stays terminated for the string
  // comparison.
  char buf[12] = {};
  EXPECT_EQ(::read(fd, buf, 11), 11);
  EXPECT_STREQ(buf, "hello world");
  ::close(fd);

  const int owned = ::open(path.c_str(), O_RDONLY);
  { Stream s = FileStream::CreateEx(owned, true, L"name"); }
  // F_GETFD fails on a closed descriptor. Nothing may open a file between the stream's end and
  // this check, because the system could hand out the same number again.
  EXPECT_EQ(::fcntl(owned, F_GETFD), -1) << "an owned descriptor is closed with the last stream";
  EXPECT_FALSE(FileStream::CreateEx(-1, false, nullptr));
}
#endif

// Clones of one open file read at their own positions on threads of their
// own (pread on POSIX, OVERLAPPED offsets on Windows): no read lands at
// another clone's position.
TEST(FileStream, ClonesReadTheirOwnPositionsOnThreads) {
  TempDir dir;
  const auto data = Iota(1 << 20);
  {
    Stream w = FileStream::Create(dir.wide("big").c_str());
    // The writer lives in its own block so that it is closed before the file is opened for
    // reading.
    ASSERT_TRUE(w.Write(data.data(), data.size()));
  }
  Stream file = FileStream::OpenForRead(dir.wide("big").c_str());
  ASSERT_TRUE(file);
  constexpr int kThreads = 4;
  constexpr size_t kPiece = 4093;  // so that the threads' offsets keep crossing
  std::vector<Stream> clones;
  // All clones are made before the first thread starts, so no thread touches the shared original
  // handle.
  for (int t = 0; t < kThreads; ++t) clones.push_back(file.Clone());
  // Each thread writes just its own element, so no lock is needed. This would not hold for a
  // vector of bool, which packs its elements into shared bytes.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Stream& s = clones[static_cast<size_t>(t)];
      std::vector<uint8_t> buf(kPiece);
      // Thread t starts at t * 1000 and moves on by 12279 bytes, so the pieces of different
      // threads overlap. The bound keeps each piece inside the data, so a short read here is an
      // error.
      for (size_t at = static_cast<size_t>(t) * 1000; at + kPiece <= data.size(); at += kPiece * 3) {
        if (s.Seek(static_cast<int64_t>(at), STREAM_SEEK_SET) != at || !s.Read(buf.data(), kPiece) ||
            std::memcmp(buf.data(), data.data() + at, kPiece) != 0)
          ++wrong[static_cast<size_t>(t)];
      }
    });
  // The counters may be looked at only after the joins.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
  EXPECT_EQ(file.GetPosition(), 0u) << "the original's position is its own too";
}

TEST(FileStream, OpenRefusals) {
  TempDir dir;
  EXPECT_FALSE(FileStream::OpenForRead(dir.wide("missing").c_str()));
  EXPECT_FALSE(FileStream::OpenForRead(dir.wide().c_str())) << "a folder is not a file";
  EXPECT_FALSE(FileStream::Create((dir.wide() + L"/sub/").c_str())) << "a path ending in a separator";
  EXPECT_FALSE(FileStream::Create(nullptr));
  EXPECT_FALSE(FileStream::OpenForReadWrite(dir.wide("missing").c_str(), 3)) << "read-write never creates";
  Stream w = FileStream::Create(dir.wide("a").c_str());
  ASSERT_TRUE(w.Write("abc", 3));
  w.Release();  // on Windows Create shares nothing (see WindowsFileStream.ShareModes)
  Stream r = FileStream::OpenForRead(dir.wide("a").c_str());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.Write("x", 1)) << "opened for reading only";
}

TEST(FileStream, AnswersItsLocationAsAFileUrl) {
  TempDir dir;
  // The space, the percent sign and the non-ASCII letter all need care in a URL. A percent sign
  // left as it is could be taken for the start of an escape when the URL is turned back into a
  // path.
  const std::wstring path = dir.wide("a b%c\xC3\xA9.zip");
  Stream s = FileStream::Create(path.c_str());
  ASSERT_TRUE(s);
  IStreamLocation* loc = nullptr;
  // QueryInterface hands out a reference of its own, which is released below. The URL string is a
  // separate allocation that the caller frees, so it is still usable after that release.
  ASSERT_EQ(s->QueryInterface(IID_IStreamLocation, reinterpret_cast<void**>(&loc)), S_OK);
  wchar_t* url = nullptr;
  ASSERT_EQ(loc->GetLocation(&url), S_OK);
  loc->Release();
  EXPECT_EQ(std::wstring(url).rfind(L"file:///", 0), 0u) << std::wstring(url).c_str();
  EXPECT_EQ(SystemIO::URL::ToFilePath(url).str(), path);
  std::free(url);

  std::vector<uint8_t> v;
  Stream m = MemStream::CreateOnRef(v);
  // Starts as a non-null value to show that a refused query sets the pointer to null, as COM
  // requires.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(m->QueryInterface(IID_IStreamLocation, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

TEST(FileStream, StatReportsNameAndSize) {
  TempDir dir;
  Stream s = FileStream::Create(dir.wide("x").c_str());
  ASSERT_TRUE(s.Write("12345", 5));
  STATSTG st{};
  ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
  ASSERT_NE(st.pwcsName, nullptr);
  EXPECT_EQ(std::wstring(st.pwcsName), dir.wide("x"));
  EXPECT_EQ(st.cbSize.QuadPart, 5u);
  // With STATFLAG_DEFAULT the caller owns the returned name. The helper frees it and clears the
  // field.
  FreeStatName(st);
  EXPECT_EQ(st.pwcsName, nullptr);
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.pwcsName, nullptr);
}

TEST(StreamHandle, EmptyHandleFailsEverything) {
  Stream s;
  uint8_t b;
  size_t got;
  EXPECT_FALSE(s);
  EXPECT_FALSE(s.Read(&b, 1));
  EXPECT_FALSE(s.Read(&b, 1, got));
  EXPECT_FALSE(s.Write(&b, 1));
  // Seek reports failure as npos, while GetSize below gives 0, which an empty but valid stream
  // gives as well.
  EXPECT_EQ(s.Seek(0, 0), Stream::npos);
  EXPECT_FALSE(s.Skip(1));
  EXPECT_FALSE(s.Truncate());
  EXPECT_EQ(s.GetSize(), 0u);
  EXPECT_FALSE(s.Clone());
  Stream t;
  EXPECT_FALSE(s.CopyTo(t, nullptr));
}

TEST(StreamHandle, CountsReferences) {
  auto* raw = new ForwardOnly({1, 2, 3}, true);
  Stream a(raw, false);  // takes over the creator's reference
  {
    Stream b = a;
    // AddRef returns the new count, so the check reads one more than the handles hold: a and b
    // make 2, and this call makes 3. The Release after it restores the balance.
    EXPECT_EQ(raw->AddRef(), 3u);
    raw->Release();
  }
  // With true the handle adds a reference of its own instead of taking over an existing one, so a
  // and c hold 2.
  Stream c(raw, true);
  EXPECT_EQ(raw->AddRef(), 3u);
  raw->Release();
  c.Release();
  EXPECT_EQ(raw->AddRef(), 2u);
  raw->Release();
}

TEST(RandomAccessStream, SeeksBackWithoutReadingTheSourceAgain) {
  const auto data = Iota(10u << 20);  // beyond the in-memory part: spills to a file
  auto* src = new ForwardOnly(data, true);
  // The handle below takes over the creator's reference. This second one keeps the source alive
  // for reading pos_ and reads_, and must be released at the end.
  src->AddRef();  // keep our own look at it
  Stream s = RandomAccessStream::Open(Stream(src, false));
  ASSERT_TRUE(s);
  EXPECT_EQ(s.GetSize(), data.size());
  std::vector<uint8_t> buf(4096);
  // The first jump goes far forward, the later ones mostly back into what has already been passed.
  // The last piece ends exactly at the end of the data, so by then the source must have been read
  // completely.
  for (uint64_t at : {uint64_t{9} << 20, uint64_t{100}, uint64_t{5} << 20, uint64_t{0}, uint64_t{(10u << 20) - 4096}}) {
    ASSERT_EQ(s.Seek(static_cast<int64_t>(at), STREAM_SEEK_SET), at);
    ASSERT_TRUE(s.Read(buf.data(), buf.size())) << at;
    ASSERT_EQ(0, std::memcmp(buf.data(), data.data() + at, buf.size())) << at;
  }
  EXPECT_EQ(src->pos_, data.size()) << "the source was read once, forward";
  // Taken before the rewind, so that any further call to the source during the full read shows up.
  const int reads = src->reads_;
  ASSERT_TRUE(s.SeekToBegin());
  EXPECT_EQ(Drain(s), data);
  EXPECT_EQ(src->reads_, reads) << "everything came from the kept copy";
  src->Release();
}

TEST(RandomAccessStream, SizeOfASourceWithoutStat) {
  Stream s = RandomAccessStream::Open(Stream(new ForwardOnly(Iota(70000), false), false));
  // The source answers neither Stat nor a seek, so its size can be found only by reading it
  // through. The next seek, back to 69990, must still work after that.
  EXPECT_EQ(s.Seek(0, STREAM_SEEK_END), 70000u);
  EXPECT_EQ(s.Seek(-10, STREAM_SEEK_END), 69990u);
  uint8_t buf[20];
  size_t got = 0;
  EXPECT_TRUE(s.Read(buf, 20, got));
  EXPECT_EQ(got, 10u);
  EXPECT_FALSE(s.Write(buf, 1));
  EXPECT_FALSE(RandomAccessStream::Open(Stream()));
}
