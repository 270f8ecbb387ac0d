// The one-shot callback zlib streams through recording callbacks, with zlib
// as the reference.
#include <quarn/deflate.h>

#include "recorder.h"
#include "test_util.h"

namespace {

using quarn::test::Recorder;
using quarn::test::ZlibDeflate;
using quarn::test::ZlibInflate;
namespace qt = quarn::test;

constexpr uint32_t kBlock = 65536;

void ExpectWholeBlocks(const Recorder& r) {
  const auto sizes = r.WriteSizes();
  ASSERT_FALSE(sizes.empty());
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kBlock) << "write " << i;
  EXPECT_LE(sizes.back(), kBlock);
}

// A chunk source for HBZCompressPNG: fills each chunk from `data` and gives
// the scripted answers, then 0.
struct ChunkSource {
  std::vector<uint8_t> data;
  std::vector<uint32_t> answers;
  size_t pos = 0;
  size_t asked = 0;
  std::vector<uint32_t> sizes;
  static uint32_t Read(void* user, void* buffer, uint32_t size) {
    auto* s = static_cast<ChunkSource*>(user);
    s->sizes.push_back(size);
    if (s->asked >= s->answers.size()) return 0;
    const uint32_t answer = s->answers[s->asked++];
    std::memcpy(buffer, s->data.data() + s->pos, size);
    s->pos += size;
    return answer;
  }
};

// HBZCompressPNG hands the same user value to both callbacks.
struct PngCompressUser {
  ChunkSource source;
  Recorder sink;
  static uint32_t Read(void* user, void* buffer, uint32_t size) {
    return ChunkSource::Read(&static_cast<PngCompressUser*>(user)->source, buffer, size);
  }
  static uint32_t Write(void* user, const void* buffer, uint32_t size) {
    return Recorder::Write(&static_cast<PngCompressUser*>(user)->sink, buffer, size);
  }
};

TEST(CompressBlockPng, CompressesWhatZlibReadsBack) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int level;
  };
  const Case cases[] = {
      {"one byte", {'q'}, 6},
      {"text", qt::TextBytes(500000, 1), 9},
      {"random, stored", qt::RandomBytes(200000, 2), 0},
      {"random, fast", qt::RandomBytes(150000, 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.answer = 0;  // refusals do not stop it
    EXPECT_EQ(HBZCompressBlockPNG(&Recorder::Write, c.level, c.data.data(), static_cast<int32_t>(c.data.size()), &r),
              1);
    EXPECT_EQ(ZlibInflate(r.offered), c.data);
    ExpectWholeBlocks(r);
  }
}

TEST(CompressPng, RefusesBadArgumentsWithoutCallingBack) {
  const auto data = qt::TextBytes(1000);
  struct Case {
    const char* what;
    bool withWriter;
    int32_t level;
    int32_t size;
  };
  const Case cases[] = {
      {"size 0", true, 6, 0},        {"negative size", true, 6, -5}, {"level 10", true, 10, 100},
      {"level -1", true, -1, 100},   {"no write callback", false, 6, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.input = data;
    CMP_WriteProc w = c.withWriter ? &Recorder::Write : nullptr;
    EXPECT_EQ(HBZCompressBlockPNG(w, c.level, data.data(), c.size, &r), 0);
    EXPECT_EQ(HBZCompressPNG(&Recorder::Read, w, c.level, c.size, &r), 0);
    EXPECT_TRUE(r.calls.empty());
  }
  Recorder r;
  EXPECT_EQ(HBZCompressBlockPNG(&Recorder::Write, 6, nullptr, 100, &r), 0) << "no data behind the pointer";
  EXPECT_EQ(HBZDecompressPNG(&Recorder::Read, &Recorder::Write, 0, &r), 0);
  EXPECT_EQ(HBZDecompressPNG(&Recorder::Read, &Recorder::Write, -1, &r), 0);
  EXPECT_TRUE(r.calls.empty());
}

// The read callback's answer is a signal: any nonzero answer has the whole
// chunk compressed; a negative one ends the input after that chunk.
TEST(CompressPng, ReadAnswersAreSignals) {
  const int32_t chunk = 10000;
  const auto data = qt::TextBytes(10 * chunk, 5);
  auto slice = [&](size_t chunks) {
    return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(chunks * chunk));
  };
  struct Case {
    const char* what;
    std::vector<uint32_t> answers;
    size_t chunks;  // chunks compressed
    size_t asked;   // read calls
  };
  const Case cases[] = {
      {"last chunk at once", {0xFFFFFFFFu}, 1, 1},
      {"counts and then the end", {1, static_cast<uint32_t>(chunk), 1}, 3, 4},
      {"short counts still take the whole chunk", {1, 5, 17}, 3, 4},
      {"negative ends it", {1, 1, 0x80000000u, 1, 1}, 3, 3},
      {"no chunk at all", {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PngCompressUser u;
    u.source.data = data;
    u.source.answers = c.answers;
    EXPECT_EQ(HBZCompressPNG(&PngCompressUser::Read, &PngCompressUser::Write, 6, chunk, &u), 1);
    EXPECT_EQ(ZlibInflate(u.sink.output), slice(c.chunks));
    EXPECT_EQ(u.source.sizes.size(), c.asked);
    for (uint32_t size : u.source.sizes) EXPECT_EQ(size, static_cast<uint32_t>(chunk));
    ExpectWholeBlocks(u.sink);
  }
}

TEST(CompressPng, OutputEndingOnABlockBoundaryGetsAnEmptyLastWrite) {
  const auto random = qt::RandomBytes(3 * kBlock, 17);
  for (int32_t n = 2 * kBlock - 16; n > 2 * static_cast<int32_t>(kBlock) - 400; --n) {
    Recorder r;
    ASSERT_EQ(HBZCompressBlockPNG(&Recorder::Write, 0, random.data(), n, &r), 1);
    if (r.output.size() != 2 * kBlock) continue;
    EXPECT_EQ(r.WriteSizes(), (std::vector<uint32_t>{kBlock, kBlock, 0}));
    EXPECT_EQ(ZlibInflate(r.output), std::vector<uint8_t>(random.begin(), random.begin() + n));
    return;
  }
  FAIL() << "no input size filled the buffer exactly";
}

TEST(DecompressPng, HandsOutWholeChunksAndTheRest) {
  const auto data = qt::TextBytes(300007, 7);
  const auto stream = ZlibDeflate(data, 9);
  struct Case {
    const char* what;
    int32_t chunk;
    size_t piece;
  };
  const Case cases[] = {
      {"small chunks, whole blocks", 1000, 0},
      {"chunk larger than the data", 1000000, 0},
      {"one byte chunks, odd pieces", 1, 3001},
      {"input a byte at a time", 65536, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.input = stream;
    r.piece = c.piece;
    r.answer = 0;  // ignored
    ASSERT_EQ(HBZDecompressPNG(&Recorder::Read, &Recorder::Write, c.chunk, &r), 1);
    EXPECT_EQ(r.offered, data);
    const auto sizes = r.WriteSizes();
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], static_cast<uint32_t>(c.chunk)) << "piece " << i;
    for (uint32_t size : r.ReadSizes()) EXPECT_EQ(size, kBlock);
  }
}

// The data end exactly on a chunk boundary and the check value arrives in a
// refill of its own: the last piece is empty.
TEST(DecompressPng, CheckValueInASeparateRefillGivesAnEmptyLastPiece) {
  const auto data = qt::TextBytes(8 * 4096, 8);
  const auto stream = ZlibDeflate(data);
  Recorder r;
  r.input = stream;
  r.pieces = {stream.size() - 4, 4};
  ASSERT_EQ(HBZDecompressPNG(&Recorder::Read, &Recorder::Write, 4096, &r), 1);
  EXPECT_EQ(r.output, data);
  const auto sizes = r.WriteSizes();
  ASSERT_EQ(sizes.size(), 9u);
  EXPECT_EQ(sizes.back(), 0u);
}

TEST(DecompressPng, BadInputFailsAfterTheFullChunksBeforeIt) {
  const int32_t chunk = 5000;
  const auto data = qt::TextBytes(103 * 1000, 9);
  const auto stream = ZlibDeflate(data);
  auto corrupt = stream;
  corrupt[corrupt.size() - 6] ^= 0xFF;  // near the end of the deflate data
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    bool allFullChunks;  // every full chunk of the data is delivered
  };
  const Case cases[] = {
      {"one byte short", std::vector<uint8_t>(stream.begin(), stream.end() - 1), true},
      {"only the header", std::vector<uint8_t>(stream.begin(), stream.begin() + 2), false},
      {"cut in the middle", std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2)),
       false},
      {"corrupt", corrupt, false},
      {"not zlib data", qt::TextBytes(20000), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.input = c.input;
    r.piece = 7000;
    EXPECT_EQ(HBZDecompressPNG(&Recorder::Read, &Recorder::Write, chunk, &r), 0);
    for (uint32_t size : r.WriteSizes()) EXPECT_EQ(size, static_cast<uint32_t>(chunk));
    ASSERT_LE(r.output.size(), data.size());
    EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), data.begin())) << "what was delivered is right";
    if (c.allFullChunks) {
      EXPECT_EQ(r.output.size(), data.size() / chunk * chunk);
    }
  }
}

TEST(DecompressPng, SourceClaimingTooMuchIsHeldToTheBuffer) {
  const auto data = qt::RandomBytes(150000, 10);
  Recorder r;
  r.input = ZlibDeflate(data, 0);
  r.overclaim = 5000;
  ASSERT_EQ(HBZDecompressPNG(&Recorder::Read, &Recorder::Write, 30000, &r), 1);
  EXPECT_EQ(r.output, data);
}

TEST(CallbackStreams, ThrowingCallbacksFailTheCall) {
  const auto data = qt::RandomBytes(3 * kBlock, 11);
  {
    Recorder r;
    r.throwOnWrite = 2;
    EXPECT_EQ(HBZCompressBlockPNG(&Recorder::Write, 0, data.data(), static_cast<int32_t>(data.size()), &r), 0);
    EXPECT_EQ(r.writes, 2);
  }
  {
    PngCompressUser u;
    u.source.data = data;
    u.source.answers = {1, 1};
    u.sink.throwOnWrite = 1;
    EXPECT_EQ(HBZCompressPNG(&PngCompressUser::Read, &PngCompressUser::Write, 0, 100000, &u), 0);
  }
  {
    Recorder r;
    r.input = data;
    r.throwOnRead = 2;
    EXPECT_EQ(HBZCompressPNG(&Recorder::Read, &Recorder::Write, 6, 1000, &r), 0)
        << "a source that throws is not an end of input";
    EXPECT_EQ(r.reads, 2);
  }
  {
    Recorder r;
    r.input = ZlibDeflate(data);
    r.throwOnWrite = 1;
    EXPECT_EQ(HBZDecompressPNG(&Recorder::Read, &Recorder::Write, 1000, &r), 0);
    EXPECT_EQ(r.writes, 1);
  }
}

}  // namespace
