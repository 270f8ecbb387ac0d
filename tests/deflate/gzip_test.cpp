// The gzip file functions, checked against the gzip and pigz programs and
// against zlib's own gzip reader.
#include <quarn/deflate.h>

#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

constexpr size_t kPiece = 65536;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int Open(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << p;
  return fd;
}

// What `gzip -dc` makes of a file; the exit status in *status.
std::vector<uint8_t> GunzipTool(const fs::path& p, const qt::TempDir& dir, int* status) {
  const fs::path out = dir / "tool-out";
  *status = qt::Run("gzip -dc " + qt::Quote(p) + " > " + qt::Quote(out) + " 2>/dev/null");
  return qt::ReadFile(out);
}

class GzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"gzip", "pigz"})
      if (!qt::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  qt::TempDir dir;
};

TEST_F(GzipTest, CompressedFilesAreReadByGzip) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"one byte", {'z'}},
      {"text", qt::TextBytes(300001, 1)},
      {"an exact multiple of the piece size", qt::RandomBytes(2 * kPiece, 2)},
      {"one more than that", qt::RandomBytes(2 * kPiece + 1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qt::WriteFile(dir / "src", c.data);
    const int src = Open(dir / "src", O_RDONLY);
    const int dst = Open(dir / "src.gz", O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(HBZFileCompressGZIP(src, dst), 1);
    EXPECT_TRUE(IsOpen(src)) << "the source stays open";
    EXPECT_FALSE(IsOpen(dst)) << "the destination is closed";
    ::close(src);
    int status = -1;
    EXPECT_EQ(GunzipTool(dir / "src.gz", dir, &status), c.data);
    EXPECT_EQ(status, 0);
  }
}

// Both descriptors are used from their first byte, whatever their offsets.
TEST_F(GzipTest, CompressStartsAtTheFirstByte) {
  const auto data = qt::TextBytes(100000, 4);
  qt::WriteFile(dir / "src", data);
  const int src = Open(dir / "src", O_RDONLY);
  ASSERT_EQ(::lseek(src, 5000, SEEK_SET), 5000);
  const int dst = Open(dir / "src.gz", O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_EQ(::lseek(dst, 777, SEEK_SET), 777);
  EXPECT_EQ(HBZFileCompressGZIP(src, dst), 1);
  ::close(src);
  int status = -1;
  EXPECT_EQ(GunzipTool(dir / "src.gz", dir, &status), data);
  EXPECT_EQ(status, 0);
}

TEST_F(GzipTest, CompressRefusesEarlyAndKeepsTheDestinationOpen) {
  qt::WriteFile(dir / "empty", std::string());
  qt::WriteFile(dir / "full", qt::TextBytes(1000));
  const int empty = Open(dir / "empty", O_RDONLY);
  const int full = Open(dir / "full", O_RDONLY);
  const int dst = Open(dir / "out.gz", O_WRONLY | O_CREAT | O_TRUNC);
  struct Case {
    const char* what;
    int src, dst;
  };
  const Case cases[] = {
      {"empty source", empty, dst},
      {"invalid source", -1, dst},
      {"closed source", 9999, dst},
      {"invalid destination", full, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HBZFileCompressGZIP(c.src, c.dst), 0);
    EXPECT_TRUE(IsOpen(dst));
    EXPECT_EQ(fs::file_size(dir / "out.gz"), 0u) << "nothing written";
  }
  ::close(empty);
  ::close(full);
  ::close(dst);
}

// zlib buffers small output until gzclose, so a destination that refuses
// writes used to pass unnoticed with result 1.
TEST_F(GzipTest, CompressFailsWhenTheDestinationRefusesWrites) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* destination;  // empty: a read-only descriptor of a file
  };
  const Case cases[] = {
      {"small, disk full", qt::TextBytes(100), "/dev/full"},
      {"large, disk full", qt::RandomBytes(3 * kPiece, 5), "/dev/full"},
      {"small, read-only descriptor", qt::TextBytes(100), ""},
      {"large, read-only descriptor", qt::RandomBytes(3 * kPiece, 6), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qt::WriteFile(dir / "src", c.data);
    qt::WriteFile(dir / "ro", std::string());
    const int src = Open(dir / "src", O_RDONLY);
    const int dst = *c.destination ? Open(c.destination, O_WRONLY) : Open(dir / "ro", O_RDONLY);
    EXPECT_EQ(HBZFileCompressGZIP(src, dst), 0);
    EXPECT_FALSE(IsOpen(dst)) << "closed once the gzip file was opened";
    ::close(src);
  }
}

TEST_F(GzipTest, CompressFailsWhenTheSourceCannotBeRead) {
  qt::WriteFile(dir / "src", qt::TextBytes(5000));
  const int src = Open(dir / "src", O_WRONLY);  // has a size, cannot be read
  const int dst = Open(dir / "out.gz", O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_EQ(HBZFileCompressGZIP(src, dst), 0);
  EXPECT_FALSE(IsOpen(dst));
  ::close(src);
  int status = -1;
  EXPECT_TRUE(GunzipTool(dir / "out.gz", dir, &status).empty());
  EXPECT_EQ(status, 0) << "still a closed, empty gzip member";
}

TEST_F(GzipTest, DecompressReadsGzipAndPigzFiles) {
  const auto a = qt::TextBytes(400000, 7);
  const auto b = qt::RandomBytes(100000, 8);
  const auto c = qt::TextBytes(3 * kPiece, 9);
  qt::WriteFile(dir / "a", a);
  qt::WriteFile(dir / "b", b);
  qt::WriteFile(dir / "c", c);
  auto cat = [](std::initializer_list<const std::vector<uint8_t>*> parts) {
    std::vector<uint8_t> all;
    for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
  };
  const std::string d = qt::Quote(dir.path()) + "/";
  struct Case {
    const char* what;
    std::string make;  // shell command writing d/in.gz
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"gzip -9", "gzip -9 -c " + d + "a > " + d + "in.gz", a},
      {"pigz, three members", "pigz -c " + d + "a > " + d + "in.gz && pigz -c -1 " + d + "b >> " + d +
                                  "in.gz && pigz -c " + d + "c >> " + d + "in.gz",
       cat({&a, &b, &c})},
      {"an exact multiple of the piece size", "gzip -c " + d + "c > " + d + "in.gz", c},
      {"junk after the last member", "gzip -c " + d + "b > " + d + "in.gz && head -c 3000 /dev/zero >> " + d + "in.gz",
       b},
      {"not gzip data, copied", "cp " + d + "a " + d + "in.gz", a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(qt::Run(k.make), 0) << k.make;
    EXPECT_EQ(HBZFileDeCompressGZIP(dir.wide("in.gz").c_str(), dir.wide("out").c_str()), 1);
    EXPECT_EQ(qt::ReadFile(dir / "out"), k.expected);
  }
}

TEST_F(GzipTest, DecompressRoundTripsWhatCompressWrote) {
  const auto data = qt::TextBytes(1 << 20, 10);
  qt::WriteFile(dir / "src", data);
  const int src = Open(dir / "src", O_RDONLY);
  const int dst = Open(dir / "src.gz", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_EQ(HBZFileCompressGZIP(src, dst), 1);
  ::close(src);
  qt::WriteFile(dir / "back", std::string("an older, longer content that must go away entirely"));
  ASSERT_EQ(HBZFileDeCompressGZIP(dir.wide("src.gz").c_str(), dir.wide("back").c_str()), 1);
  EXPECT_EQ(qt::ReadFile(dir / "back"), data);
}

// A member cut short used to read as a normal end of file, with result 1.
TEST_F(GzipTest, DecompressFailsOnDamagedDataAndKeepsWhatCameBefore) {
  const auto data = qt::TextBytes(600000, 11);
  qt::WriteFile(dir / "data", data);
  ASSERT_EQ(qt::Run("gzip -c " + qt::Quote(dir / "data") + " > " + qt::Quote(dir / "good.gz")), 0);
  const auto good = qt::ReadFile(dir / "good.gz");
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)); };
  auto corrupt = good;
  corrupt[corrupt.size() * 3 / 4] ^= 0x5A;
  auto badCrc = good;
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
    ASSERT_TRUE(fs::exists(dir / "out"));
    if (c.members == 0) continue;
    const auto out = qt::ReadFile(dir / "out");
    std::vector<uint8_t> reference;
    for (int i = 0; i < c.members; ++i) reference.insert(reference.end(), data.begin(), data.end());
    ASSERT_LE(out.size(), reference.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin()));
  }
}

TEST_F(GzipTest, DecompressRefusesBadPathsAndEmptySources) {
  qt::WriteFile(dir / "empty.gz", std::string());
  ASSERT_EQ(qt::Run("echo hello | gzip > " + qt::Quote(dir / "hello.gz")), 0);
  struct Case {
    const char* what;
    std::wstring source, destination;
    bool destinationMade;
  };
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
      EXPECT_FALSE(fs::exists(KivPlatform::ToNarrow(c.destination)));
    }
  }
  EXPECT_EQ(HBZFileDeCompressGZIP(nullptr, dir.wide("out5").c_str()), 0);
  EXPECT_EQ(HBZFileDeCompressGZIP(dir.wide("hello.gz").c_str(), nullptr), 0);
  EXPECT_FALSE(fs::exists(dir / "out5"));
}

TEST_F(GzipTest, DecompressHandlesNamesOutsideAscii) {
  const auto data = qt::TextBytes(20000, 12);
  // A UTF-8 name and one with a byte that is not UTF-8.
  for (const std::string name : {"d\xC3\xA9j\xC3\xA0-\xE2\x82\xAC.gz", "raw-\xFF.gz"}) {
    SCOPED_TRACE(name);
    qt::WriteFile(dir / "plain", data);
    ASSERT_EQ(qt::Run("gzip -c " + qt::Quote(dir / "plain") + " > " + qt::Quote(dir / name)), 0);
    EXPECT_EQ(HBZFileDeCompressGZIP(dir.wide(name).c_str(), dir.wide(name + ".out").c_str()), 1);
    EXPECT_EQ(qt::ReadFile(dir / (name + ".out")), data);
  }
}

}  // namespace
