// Single calls of 2^32 bytes and more: zlib counts in 32 bits, so the codecs
// must hand such calls over in pieces without cutting anything. Needs about
// 5 GiB of memory and a minute; labelled "large".
#include <quarn/codecs.h>

#include "codec_test_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {

namespace qt = quarn::test;

// Anonymous memory that is zero until written, so a source of several GiB
// costs only the pages that carry markers.
class Pages {
 public:
  explicit Pages(size_t size) : size_(size) {
#if defined(_WIN32)
    data_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
#endif
  }
  ~Pages() {
#if defined(_WIN32)
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
#else
    if (data_) munmap(data_, size_);
#endif
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  uint8_t* data() const { return data_; }

 private:
  size_t size_;
  uint8_t* data_;
};

TEST(CodecsLarge, SingleWriteAndReadOfMoreThan4GiB) {
  const size_t size = (size_t{1} << 32) + (size_t{3} << 20) + 17;
  Pages source(size);
  ASSERT_TRUE(source.data());
  // Markers around the 32-bit boundaries, where a cut count would show.
  const size_t marks[] = {0, (size_t{1} << 31) + 5, (size_t{1} << 32) - 1, size_t{1} << 32,
                          (size_t{1} << 32) + 4096, size - 1};
  uint8_t value = 1;
  for (size_t at : marks) source.data()[at] = value++;

  std::vector<uint8_t> packed;
  auto c = Quarn::Compressor::Create(Quarn::Deflate);
  Quarn::DeflateParams p;
  p.level = 1;
  ASSERT_TRUE(c->Begin(KivUtils::MemStream::CreateOnRef(packed), p));
  ASSERT_TRUE(c->Write(source.data(), size));
  ASSERT_TRUE(c->End());
  uint64_t written = 0, consumed = 0;
  c->GetStatistics(written, consumed);
  EXPECT_EQ(consumed, size);
  EXPECT_EQ(written, packed.size());

  // zlib's own reading of the result, compared piece by piece.
  {
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = packed.data();
    zs.avail_in = static_cast<uInt>(packed.size());
    std::vector<uint8_t> buf(1 << 24);
    size_t at = 0;
    int rc = Z_OK;
    bool same = true;
    while (rc == Z_OK) {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      const size_t got = buf.size() - zs.avail_out;
      if (at + got > size || std::memcmp(buf.data(), source.data() + at, got) != 0) same = false;
      at += got;
      if (!same) break;
    }
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_TRUE(same) << "differs in the piece before " << at;
    EXPECT_EQ(at, size);
  }

  // One Read for all of it, into memory that is really written.
  Pages target(size);
  ASSERT_TRUE(target.data());
  auto d = Quarn::Decompressor::Create(Quarn::Deflate);
  ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(packed.data(), packed.size()), KivUtils::Any()));
  size_t got = 0;
  ASSERT_TRUE(d->Read(target.data(), size, got));
  EXPECT_EQ(got, size);
  EXPECT_EQ(d->GetTotalRead(), size);
  EXPECT_EQ(std::memcmp(target.data(), source.data(), size), 0);
  uint8_t b;
  EXPECT_TRUE(d->Read(&b, 1, got));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(d->End());
}

}  // namespace
