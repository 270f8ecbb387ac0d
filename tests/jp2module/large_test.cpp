// Large images: several 16383-pixel tiles, and decoding with every core
// beating opj_decompress on one.
#include <chrono>
#include <thread>

#include "module_util.h"

namespace {

using namespace jp2mod;

TEST(Jp2ModuleLarge, ManyTilesRoundTrip) {
  // The default tile is 16383 pixels wide, so the 16500 columns split into a full tile and a
  // second one of 117 columns, while the 600 rows fit in one row of tiles.
  const Image img = PhotoLike(16500, 600, 3);  // two tiles across
  EncodeOptions o;
  const Encoded e = Encode(img, o);
  ASSERT_EQ(e.result, 0);
  const Decoded d = Decode(e.bytes);
  ASSERT_EQ(d.image, 0);
  EXPECT_TRUE(d.img.pixels == img.pixels);

  EncodeOptions lossy;
  lossy.reversible = false;
  // The raw image is 16500 * 600 * 3 = 29700000 bytes, so the target is 4242857 and the codestream
  // must land between 3606428 bytes and that.
  lossy.target = int64_t(img.pixels.size() / 7);
  const Encoded l = Encode(img, lossy);
  ASSERT_EQ(l.result, 0);
  const size_t size = Codestream(l.bytes).size();
  EXPECT_LE(size, size_t(lossy.target));
  EXPECT_GE(size, size_t(lossy.target * 0.85));
}

TEST(Jp2ModuleLarge, ThreadedDecodingBeatsOneThread) {
  // hardware_concurrency returns 0 when the count is unknown, and the test is skipped then too.
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "fewer than 4 cores";
  if (!qt::HaveProgram("opj_decompress")) GTEST_SKIP() << "opj_decompress missing";
  const Image img = PhotoLike(4000, 3000, 3);
  const Encoded e = Encode(img);
  ASSERT_EQ(e.result, 0);
  qt::TempDir dir;
  qt::WriteFile(dir / "big.jp2", e.bytes);

  // The best of two runs each, so that one slow moment of a shared machine
  // does not decide.
  auto seconds = [](auto&& f) {
    double best = 1e9;
    for (int i = 0; i < 2; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      best = std::min(best,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  int32_t result = -1;
  // The lambda stores the status by reference, so the check below sees the status of the second
  // run.
  const double ours = seconds([&] { result = Decode(e.bytes).image; });
  ASSERT_EQ(result, 0);
  int rc = -1;
  // This time covers starting the program and its file reading and writing, whereas the module
  // decodes from memory to memory.
  const double peer = seconds([&] {
    rc = qt::Run("opj_decompress -threads 1 -i " + qt::Quote(dir / "big.jp2") + " -o " +
                 qt::Quote(dir / "big.ppm") + " >/dev/null 2>&1");
  });
  ASSERT_EQ(rc, 0);
  RecordProperty("ours_ms", int(ours * 1000));
  RecordProperty("peer_ms", int(peer * 1000));
  EXPECT_LT(ours, peer) << "ours " << ours << " s, opj_decompress on one thread " << peer << " s";
}

}  // namespace
