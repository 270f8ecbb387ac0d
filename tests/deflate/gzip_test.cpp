// The gzip file functions, checked against zlib's own inflate and, where
// they are installed (not on Windows), the gzip and pigz programs.
#include <quarn/deflate.h>

#include "test_util.h"
#include "zlib_reference.h"

#include <optional>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

// The unit the source sizes are built from, so that some end exactly on a piece boundary and
// others just past it.
constexpr size_t kPiece = 65536;

// Files opened as the gzip functions take them: descriptors, or HANDLEs on
// Windows.
enum class Access { Read, Write, ReadWrite };

#if defined(_WIN32)
// Stands for a file that was never opened, as opposed to ClosedHandle, whose value looks like a
// real one.
const HBZFileHandle kNoFile = INVALID_HANDLE_VALUE;

// Only probes the handle: the call fails for a closed one and changes nothing on an open one. The
// flags themselves are not used.
bool IsOpen(HBZFileHandle h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

// Opens a file; create makes it (emptied when it exists).
HBZFileHandle Open(const fs::path& p, Access access, bool create = false) {
  const DWORD rights = access == Access::Read    ? GENERIC_READ
                       : access == Access::Write ? GENERIC_WRITE
                                                 : GENERIC_READ | GENERIC_WRITE;
  // All kinds of sharing are allowed so that a test can look at the file by its path while the
  // handle is still open.
  const HANDLE h = CreateFileW(p.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << qt::Utf8(p);
  return h;
}

void Close(HBZFileHandle h) { CloseHandle(h); }

bool SeekTo(HBZFileHandle h, int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// Reads what is left from the current position.
std::vector<uint8_t> ReadRest(HBZFileHandle h) {
  // A successful read of 0 bytes is the end of the file. An error also ends the loop, and then
  // shows up as data shorter than expected.
  std::vector<uint8_t> all;
  uint8_t buf[16384];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) all.insert(all.end(), buf, buf + got);
  return all;
}

// A handle that was open and is closed now.
HBZFileHandle ClosedHandle(const fs::path& p) {
  // Windows may give the same value to the next handle opened, so the result has to be used before
  // anything else is opened.
  const HBZFileHandle h = Open(p, Access::Read);
  Close(h);
  return h;
}
#else
const HBZFileHandle kNoFile = -1;

// F_GETFD fails on a closed descriptor and has no effect on an open one.
bool IsOpen(HBZFileHandle fd) { return ::fcntl(fd, F_GETFD) != -1; }

HBZFileHandle Open(const fs::path& p, Access access, bool create = false) {
  const int flags = access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
  // O_TRUNC together with O_CREAT matches CREATE_ALWAYS on Windows. O_CLOEXEC keeps the descriptor
  // from being inherited by the programs some tests run.
  const int fd = ::open(p.c_str(), flags | (create ? O_CREAT | O_TRUNC : 0) | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << p;
  return fd;
}

void Close(HBZFileHandle fd) { ::close(fd); }

bool SeekTo(HBZFileHandle fd, int64_t offset) { return ::lseek(fd, offset, SEEK_SET) == offset; }

std::vector<uint8_t> ReadRest(HBZFileHandle fd) {
  std::vector<uint8_t> all;
  uint8_t buf[16384];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) all.insert(all.end(), buf, buf + got);
  return all;
}

// A number far above those the tests get. Closing a real descriptor would not do, since POSIX
// gives the lowest free number to the next open and the value would soon be valid again. The path
// only keeps the signature the same as on Windows.
HBZFileHandle ClosedHandle(const fs::path&) { return 9999; }
#endif

// The data of a file that holds exactly one complete gzip member, by zlib's
// inflate; nullopt for anything else.
std::optional<std::vector<uint8_t>> InflateOneMember(const std::vector<uint8_t>& file) {
  z_stream z{};
  // 15 is the largest window and 16 more accepts the gzip format only, so a zlib or raw deflate
  // stream is rejected.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  z.next_in = const_cast<Bytef*>(file.data());
  z.avail_in = static_cast<uInt>(file.size());
  int rc;
  // Ends for truncated input too: once inflate can make no progress it returns Z_BUF_ERROR, not
  // Z_OK.
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK);
  // Z_STREAM_END means that the check value and length in the trailer matched. Requiring avail_in
  // to be 0 also rejects bytes or a second member after the first.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// A gzip member of data made by zlib.
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data, int level = Z_DEFAULT_COMPRESSION) {
  return qt::ZlibDeflate(data, level, 31);
}

// Takes pointers because an initializer_list of vectors would copy each of them first.
std::vector<uint8_t> Cat(std::initializer_list<const std::vector<uint8_t>*> parts) {
  std::vector<uint8_t> all;
  for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
  return all;
}

// Sources to compress: the smallest, text, and sizes on and past the piece
// boundaries.
struct SourceCase {
  const char* what;
  std::vector<uint8_t> data;
};
// Shared by the zlib check and the gzip program's test. 131072 random bytes are two full pieces
// with nothing after them, 131073 leave a last piece of one byte. An empty source is not among
// them, as compression refuses it.
std::vector<SourceCase> SourceCases() {
  return {
      {"one byte", {'z'}},
      {"text", qt::TextBytes(300001, 1)},
      {"an exact multiple of the piece size", qt::RandomBytes(2 * kPiece, 2)},
      {"one more than that", qt::RandomBytes(2 * kPiece + 1, 3)},
  };
}

// googletest makes a new fixture object for each test, so each has its own directory and the short
// file names can't clash.
class GzipTest : public ::testing::Test {
 protected:
  qt::TempDir dir;
};

TEST_F(GzipTest, CompressedFilesHoldOneMemberOfTheSourceAndTheSourceStaysUsable) {
  for (const SourceCase& c : SourceCases()) {
    SCOPED_TRACE(c.what);
    qt::WriteFile(dir / "src", c.data);
    const HBZFileHandle src = Open(dir / "src", Access::Read);
    const HBZFileHandle dst = Open(dir / "src.gz", Access::Write, true);
    // On success the function has closed the destination, and the caller must not close it again.
    // The source remains the caller's to close.
    EXPECT_EQ(HBZFileCompressGZIP(src, dst), 1);
    EXPECT_FALSE(IsOpen(dst)) << "the destination is closed";
    ASSERT_TRUE(IsOpen(src)) << "the source stays open";
    // Compression leaves the source's offset moved, so it is set back before the contents are
    // compared.
    ASSERT_TRUE(SeekTo(src, 0));
    EXPECT_EQ(ReadRest(src), c.data) << "and can still be read";
    Close(src);
    EXPECT_EQ(InflateOneMember(qt::ReadFile(dir / "src.gz")), c.data);
  }
}

// Both descriptors are used from their first byte, whatever their offsets.
TEST_F(GzipTest, CompressStartsAtTheFirstByte) {
  const auto data = qt::TextBytes(100000, 4);
  qt::WriteFile(dir / "src", data);
  const HBZFileHandle src = Open(dir / "src", Access::Read);
  ASSERT_TRUE(SeekTo(src, 5000));
  const HBZFileHandle dst = Open(dir / "src.gz", Access::ReadWrite, true);
  // Were the current offsets used, the output would begin with a gap of 777 bytes and the data
  // would lack their first 5000; either one fails the comparison.
  ASSERT_TRUE(SeekTo(dst, 777));
  EXPECT_EQ(HBZFileCompressGZIP(src, dst), 1);
  Close(src);
  EXPECT_EQ(InflateOneMember(qt::ReadFile(dir / "src.gz")), data);
}

TEST_F(GzipTest, CompressRefusesEarlyAndKeepsTheDestinationOpen) {
  qt::WriteFile(dir / "empty", std::string());
  qt::WriteFile(dir / "full", qt::TextBytes(1000));
  const HBZFileHandle empty = Open(dir / "empty", Access::Read);
  const HBZFileHandle full = Open(dir / "full", Access::Read);
  const HBZFileHandle dst = Open(dir / "out.gz", Access::Write, true);
  struct Case {
    const char* what;
    HBZFileHandle src, dst;
  };
  // These refusals come before the gzip file is opened, so the destination still belongs to the
  // caller. The closed handle is made after all the other opens, so that none of them can take
  // over its value.
  const Case cases[] = {
      {"empty source", empty, dst},
      {"invalid source", kNoFile, dst},
      {"closed source", ClosedHandle(dir / "full"), dst},
      {"invalid destination", full, kNoFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HBZFileCompressGZIP(c.src, c.dst), 0);
    // Checked in each round, since the same dst and full serve several cases and an early close
    // would spoil the later ones.
    EXPECT_TRUE(IsOpen(dst));
    EXPECT_TRUE(IsOpen(full));
    EXPECT_EQ(fs::file_size(dir / "out.gz"), 0u) << "nothing written";
  }
  Close(empty);
  Close(full);
  Close(dst);
}

// zlib buffers small output until gzclose, so a destination that refuses
// writes used to pass unnoticed with result 1.
TEST_F(GzipTest, CompressFailsWhenTheDestinationRefusesWrites) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* destination;  // empty: a read-only descriptor of a file
  };
  // Each kind of destination gets two inputs: 100 bytes, whose failure shows only when the file is
  // closed, and 196608 random bytes, which can't shrink and so meet the refusal while data are
  // still being written.
  std::vector<Case> cases = {
      {"small, read-only descriptor", qt::TextBytes(100), ""},
      {"large, read-only descriptor", qt::RandomBytes(3 * kPiece, 6), ""},
  };
#if !defined(_WIN32)
  // On Linux this device fails each write with ENOSPC, as a full disk does. Where it is absent its
  // two cases are left out.
  if (::access("/dev/full", W_OK) == 0) {
    cases.push_back({"small, disk full", qt::TextBytes(100), "/dev/full"});
    cases.push_back({"large, disk full", qt::RandomBytes(3 * kPiece, 5), "/dev/full"});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qt::WriteFile(dir / "src", c.data);
    // Has to exist before it is opened without create. Being empty, it also shows by its size that
    // nothing got through.
    qt::WriteFile(dir / "ro", std::string());
    const HBZFileHandle src = Open(dir / "src", Access::Read);
    const HBZFileHandle dst = *c.destination ? Open(c.destination, Access::Write) : Open(dir / "ro", Access::Read);
    EXPECT_EQ(HBZFileCompressGZIP(src, dst), 0);
    // Result 0 alone does not say who owns the destination: it is closed here, but left open by
    // the early refusals in the test above.
    EXPECT_FALSE(IsOpen(dst)) << "closed once the gzip file was opened";
    Close(src);
    if (!*c.destination) {
      EXPECT_EQ(fs::file_size(dir / "ro"), 0u);
    }
  }
}

TEST_F(GzipTest, CompressFailsWhenTheSourceCannotBeRead) {
  qt::WriteFile(dir / "src", qt::TextBytes(5000));
  // Opened for writing only, so the size can be asked for and passes the check for an empty
  // source, while the first read fails.
  const HBZFileHandle src = Open(dir / "src", Access::Write);  // has a size, cannot be read
  const HBZFileHandle dst = Open(dir / "out.gz", Access::Write, true);
  EXPECT_EQ(HBZFileCompressGZIP(src, dst), 0);
  EXPECT_FALSE(IsOpen(dst));
  EXPECT_TRUE(IsOpen(src));
  Close(src);
  // An empty vector is not the same as nullopt here: the file must be a valid member that holds no
  // data, not a broken one.
  EXPECT_EQ(InflateOneMember(qt::ReadFile(dir / "out.gz")), std::vector<uint8_t>())
      << "still a closed, empty gzip member";
}

TEST_F(GzipTest, DecompressReadsMembersOneAfterAnother) {
  const auto a = qt::TextBytes(400000, 7);
  const auto b = qt::RandomBytes(100000, 8);
  const auto c = qt::TextBytes(3 * kPiece, 9);
  const auto ga = Gzip(a, 9), gb = Gzip(b, 1), gc = Gzip(c);
  // Zero bytes can't be taken for the start of another member, and zlib ignores such a tail once a
  // member has been read.
  const std::vector<uint8_t> zeros(3000, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    std::vector<uint8_t> expected;
  };
  // Data without the gzip magic are passed through unchanged by zlib's file reading, hence the
  // copy in the last case.
  const Case cases[] = {
      {"one member", ga, a},
      {"three members", Cat({&ga, &gb, &gc}), Cat({&a, &b, &c})},
      {"an exact multiple of the piece size", gc, c},
      {"junk after the last member", Cat({&gb, &zeros}), b},
      {"not gzip data, copied", a, a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    qt::WriteFile(dir / "in.gz", k.input);
    // All cases write to the same name, so an output that was not emptied first would show: the
    // second case leaves 696608 bytes and the third expects 196608.
    EXPECT_EQ(HBZFileDeCompressGZIP(dir.wide("in.gz").c_str(), dir.wide("out").c_str()), 1);
    EXPECT_EQ(qt::ReadFile(dir / "out"), k.expected);
  }
}

TEST_F(GzipTest, DecompressRoundTripsWhatCompressWrote) {
  // 1 MiB is 16 pieces of 65536 bytes, so the loops on both sides go round many times.
  const auto data = qt::TextBytes(1 << 20, 10);
  qt::WriteFile(dir / "src", data);
  const HBZFileHandle src = Open(dir / "src", Access::Read);
  const HBZFileHandle dst = Open(dir / "src.gz", Access::Write, true);
  ASSERT_EQ(HBZFileCompressGZIP(src, dst), 1);
  Close(src);
  qt::WriteFile(dir / "back", std::string("an older, longer content that must go away entirely"));
  ASSERT_EQ(HBZFileDeCompressGZIP(dir.wide("src.gz").c_str(), dir.wide("back").c_str()), 1);
  EXPECT_EQ(qt::ReadFile(dir / "back"), data);
}

// A member cut short used to read as a normal end of file, with result 1.
TEST_F(GzipTest, DecompressFailsOnDamagedDataAndKeepsWhatCameBefore) {
  const auto data = qt::TextBytes(600000, 11);
  const auto good = Gzip(data);
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)); };
  auto corrupt = good;
  corrupt[corrupt.size() * 3 / 4] ^= 0x5A;
  auto badCrc = good;
  // The trailer is eight bytes, the CRC first and then the length. Six from the end lies in the
  // CRC, so the data and the length remain right and only the check can fail.
  badCrc[badCrc.size() - 6] ^= 0x01;
  auto second = good;  // a good member, then one cut short
  second.insert(second.end(), good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  // members: how many copies of the data what was written may be a prefix
  // of; 0 where damage can decode to wrong bytes before zlib notices.
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    int members;
  };
  // The cuts fall into different parts of a member: 10 bytes are just the fixed header, size - 3
  // breaks off inside the length field, and size - 8 keeps all the compressed data but none of the
  // trailer.
  const Case cases[] = {
      {"header only", cut(10), 1},
      {"magic only", cut(2), 1},
      {"cut in the data", cut(good.size() / 2), 1},
      {"cut in the trailer", cut(good.size() - 3), 1},
      {"trailer missing", cut(good.size() - 8), 1},
      {"second member cut", second, 2},
      {"corrupt data", corrupt, 0},
      {"wrong check value", badCrc, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qt::WriteFile(dir / "in.gz", c.input);
    EXPECT_EQ(HBZFileDeCompressGZIP(dir.wide("in.gz").c_str(), dir.wide("out").c_str()), 0);
    // A failure this late leaves the destination file in place, so its existence is no sign of
    // success.
    ASSERT_TRUE(fs::exists(dir / "out"));
    if (c.members == 0) continue;
    const auto out = qt::ReadFile(dir / "out");
    std::vector<uint8_t> reference;
    for (int i = 0; i < c.members; ++i) reference.insert(reference.end(), data.begin(), data.end());
    // Has to stop the test when it fails, because std::equal below would read past the end of
    // reference.
    ASSERT_LE(out.size(), reference.size());
    // Only a prefix is required, since how much was written before the damage was noticed is left
    // open. An empty output passes as well.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin()));
  }
}

TEST_F(GzipTest, DecompressRefusesBadPathsAndEmptySources) {
  qt::WriteFile(dir / "empty.gz", std::string());
  qt::WriteFile(dir / "hello.gz", Gzip({'h', 'e', 'l', 'l', 'o', '\n'}));
  struct Case {
    const char* what;
    std::wstring source, destination;
    // False where the refusal must leave no destination behind. It is true for the folder, which
    // existed before the call.
    bool destinationMade;
  };
  // Each case has an output name of its own, so a file made by one can't be blamed on another.
  const Case cases[] = {
      {"empty source", dir.wide("empty.gz"), dir.wide("out1"), false},
      {"missing source", dir.wide("missing.gz"), dir.wide("out2"), false},
      {"source is a folder", dir.wide(), dir.wide("out3"), false},
      {"destination folder missing", dir.wide("hello.gz"), dir.wide("no/such/out4"), false},
      {"destination is a folder", dir.wide("hello.gz"), dir.wide(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HBZFileDeCompressGZIP(c.source.c_str(), c.destination.c_str()), 0);
    if (!c.destinationMade) {
#if defined(_WIN32)
      EXPECT_FALSE(fs::exists(fs::path(c.destination)));
#else
      // The function takes wide paths on Linux too; the path is turned back into bytes to look for
      // the file.
      EXPECT_FALSE(fs::exists(KivPlatform::ToNarrow(c.destination)));
#endif
    }
  }
  EXPECT_EQ(HBZFileDeCompressGZIP(nullptr, dir.wide("out5").c_str()), 0);
  EXPECT_EQ(HBZFileDeCompressGZIP(dir.wide("hello.gz").c_str(), nullptr), 0);
  EXPECT_FALSE(fs::exists(dir / "out5"));
}

// Names are handed to the file system as they are: UTF-16 with surrogate
// pairs on Windows, the bytes on Linux (also bytes that are not UTF-8).
TEST_F(GzipTest, DecompressHandlesNamesOutsideAscii) {
  const auto data = qt::TextBytes(20000, 12);
  // Written as escaped UTF-8 bytes, so the names do not depend on the encoding of the source file.
  std::vector<std::string> names = {
      "d\xC3\xA9j\xC3\xA0-\xE2\x82\xAC.gz",  // U+00E9 U+00E0 U+20AC
      "smile-\xF0\x9F\x98\x80.gz",               // U+1F600, beyond the BMP
  };
#if !defined(_WIN32)
  // The byte 0xFF does not occur in UTF-8, so the name has to survive the way to wide characters
  // and back without being decoded as text.
  names.push_back("raw-\xFF.gz");
#endif
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    qt::WriteFile(dir / name, Gzip(data));
    EXPECT_EQ(HBZFileDeCompressGZIP(dir.wide(name).c_str(), dir.wide(name + ".out").c_str()), 1);
    // Opened by the original name, which fails if the function created its output under any other
    // spelling.
    EXPECT_EQ(qt::ReadFile(dir / (name + ".out")), data);
  }
#if defined(_WIN32)
  // The system's own name of the output: the pair of U+1F600, not a
  // conversion through the ANSI code page.
  EXPECT_TRUE(fs::exists(dir.path() / L"smile-\xD83D\xDE00.gz.out"));
#endif
}

// Against the gzip and pigz programs, when they are installed.
class GzipPeerTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. Both programs are required for each test of
  // this fixture, also for the one that uses gzip alone.
  void SetUp() override {
    for (const char* tool : {"gzip", "pigz"})
      if (!qt::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  qt::TempDir dir;
};

// What `gzip -dc` makes of a file; the exit status in *status.
std::vector<uint8_t> GunzipTool(const fs::path& p, const qt::TempDir& dir, int* status) {
  // The shell creates this file even if gzip fails, so there is something to read either way;
  // status tells the two apart.
  const fs::path out = dir / "tool-out";
  *status = qt::Run("gzip -dc " + qt::Quote(p) + " > " + qt::Quote(out) + " 2>/dev/null");
  return qt::ReadFile(out);
}

TEST_F(GzipPeerTest, CompressedFilesAreReadByGzip) {
  for (const SourceCase& c : SourceCases()) {
    SCOPED_TRACE(c.what);
    qt::WriteFile(dir / "src", c.data);
    const HBZFileHandle src = Open(dir / "src", Access::Read);
    const HBZFileHandle dst = Open(dir / "src.gz", Access::Write, true);
    EXPECT_EQ(HBZFileCompressGZIP(src, dst), 1);
    Close(src);
    int status = -1;
    EXPECT_EQ(GunzipTool(dir / "src.gz", dir, &status), c.data);
    // In a statement of its own after the call that fills status, so the order is certain.
    EXPECT_EQ(status, 0);
  }
}

TEST_F(GzipPeerTest, DecompressReadsGzipAndPigzFiles) {
  const auto a = qt::TextBytes(400000, 7);
  const auto b = qt::RandomBytes(100000, 8);
  const auto c = qt::TextBytes(3 * kPiece, 9);
  qt::WriteFile(dir / "a", a);
  qt::WriteFile(dir / "b", b);
  qt::WriteFile(dir / "c", c);
  // A quoted directory followed by a plain slash and name joins into one shell word, so the
  // commands below can append a, b or in.gz directly.
  const std::string d = qt::Quote(dir.path()) + "/";
  struct Case {
    const char* what;
    std::string make;  // shell command writing d/in.gz
    std::vector<uint8_t> expected;
  };
  // The first command of a case uses > and so replaces the in.gz of the case before; >> then adds
  // members or junk to it. && passes on the failure of any step.
  const Case cases[] = {
      {"gzip -9", "gzip -9 -c " + d + "a > " + d + "in.gz", a},
      {"pigz, three members", "pigz -c " + d + "a > " + d + "in.gz && pigz -c -1 " + d + "b >> " + d +
                                  "in.gz && pigz -c " + d + "c >> " + d + "in.gz",
       Cat({&a, &b, &c})},
      {"an exact multiple of the piece size", "gzip -c " + d + "c > " + d + "in.gz", c},
      {"junk after the last member", "gzip -c " + d + "b > " + d + "in.gz && head -c 3000 /dev/zero >> " + d + "in.gz",
       b},
      {"not gzip data, copied", "cp " + d + "a " + d + "in.gz", a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Must stop here on failure, or the in.gz left from the case before would be tested against
    // the wrong data.
    ASSERT_EQ(qt::Run(k.make), 0) << k.make;
    EXPECT_EQ(HBZFileDeCompressGZIP(dir.wide("in.gz").c_str(), dir.wide("out").c_str()), 1);
    EXPECT_EQ(qt::ReadFile(dir / "out"), k.expected);
  }
}

}  // namespace
