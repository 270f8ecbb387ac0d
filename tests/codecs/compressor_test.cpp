// Quarn::Compressor: the store and deflate compressors, checked against zlib's
// own inflate.
#include <quarn/codecs.h>

#include "codec_test_util.h"
#include "test_util.h"

#include <string>

namespace {

namespace qt = quarn::test;
using Quarn::Compressor;
using Quarn::DeflateParams;

// Has DeflateParams' layout but is another type: it must not count as parameters.
struct LookAlikeParams {
  int32_t level = 9;
  int32_t memLevel = 8;
  int32_t windowBits = 15;
  bool raw = true;
};

// Compresses data in pieces of `piece` bytes into a memory stream.
std::vector<uint8_t> Compress(Quarn::Compression method, const std::vector<uint8_t>& data, KivUtils::Any params,
                              size_t piece = 8192) {
  std::vector<uint8_t> out;
  auto c = Compressor::Create(method);
  EXPECT_TRUE(c);
  if (!c) return out;
  EXPECT_TRUE(c->Begin(KivUtils::MemStream::CreateOnRef(out), std::move(params)));
  for (size_t at = 0; at < data.size(); at += piece)
    EXPECT_TRUE(c->Write(data.data() + at, std::min(piece, data.size() - at)));
  EXPECT_TRUE(c->End());
  return out;
}

TEST(Compressor, CreateMakesStoreAndDeflateOnly) {
  const auto data = qt::TextBytes(5000);
  EXPECT_EQ(Compress(Quarn::None, data, {}), data);
  const auto deflated = Compress(Quarn::Compression::Deflate, data, {});
  EXPECT_LT(deflated.size(), data.size());
  EXPECT_EQ(qt::ZlibInflate(deflated).data, data);
  for (int32_t bad : {2, -1, 255, INT32_MIN}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Compressor::Create(static_cast<Quarn::Compression>(bad)));
  }
}

// The parameters are built here, in the test program, and must be recognised
// inside libquarn by their exact type.
TEST(Compressor, ParametersCountOnlyAsExactType) {
  const auto data = qt::TextBytes(70000, 7);
  struct Case {
    const char* name;
    KivUtils::Any params;
    int inflateBits;  // how zlib reads the result back
    size_t headerSize;
    std::vector<uint8_t> header;  // expected first bytes
    int level;                    // level zlib reproduces the output with
  };
  DeflateParams raw;
  raw.raw = true;
  DeflateParams gzip;
  gzip.windowBits = 31;
  DeflateParams fast;
  fast.level = 1;
  DeflateParams best;
  best.level = 9;
  best.memLevel = 9;
  DeflateParams small;
  small.windowBits = 9;
  const Case cases[] = {
      {"empty holder", KivUtils::Any(), 15, 2, {0x78, 0x9c}, -1},
      {"plain integer", KivUtils::Any(int32_t{9}), 15, 2, {0x78, 0x9c}, -1},
      {"look-alike struct", KivUtils::Any(LookAlikeParams{}), 15, 2, {0x78, 0x9c}, -1},
      {"default DeflateParams", KivUtils::Any(DeflateParams{}), 15, 2, {0x78, 0x9c}, -1},
      {"raw", KivUtils::Any(raw), -15, 0, {}, -1},
      {"gzip", KivUtils::Any(gzip), 31, 2, {0x1f, 0x8b}, -1},
      {"level 1", KivUtils::Any(fast), 15, 2, {0x78, 0x01}, 1},
      {"level 9", KivUtils::Any(best), 15, 2, {0x78, 0xda}, 9},
      {"window 2^9", KivUtils::Any(small), 15, 2, {0x18}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = Compress(Quarn::Deflate, data, c.params);
    ASSERT_GE(out.size(), c.header.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.header.size())), c.header);
    const auto back = qt::ZlibInflate(out, c.inflateBits);
    EXPECT_TRUE(back.complete);
    EXPECT_EQ(back.used, out.size());
    EXPECT_EQ(back.data, data);
    if (c.inflateBits == -15) {
      // Raw: zlib's wrapped reading must refuse it.
      EXPECT_FALSE(qt::ZlibInflate(out, 15).complete);
    }
  }
  // Level and memory level reach zlib unchanged: the output is zlib's own.
  const auto one = qt::TextBytes(300000, 3);
  EXPECT_EQ(Compress(Quarn::Deflate, one, KivUtils::Any(best), one.size()), qt::ZlibDeflate(one, 9, 15, 9));
  EXPECT_EQ(Compress(Quarn::Deflate, one, KivUtils::Any(fast), one.size()), qt::ZlibDeflate(one, 1));
}

TEST(Compressor, BeginRefusesParametersZlibRefuses) {
  auto make = [](int32_t level, int32_t memLevel, int32_t windowBits, bool raw) {
    DeflateParams p;
    p.level = level;
    p.memLevel = memLevel;
    p.windowBits = windowBits;
    p.raw = raw;
    return p;
  };
  const DeflateParams bad[] = {
      make(-1, 8, 31, true),       // raw with a gzip window
      make(-1, 8, 16, true),       //
      make(10, 8, 15, false),      // level out of range
      make(-1, 0, 15, false),      // memory level out of range
      make(-1, 8, 7, false),       // window too small
      make(-1, 8, INT32_MIN, true),
  };
  for (const DeflateParams& p : bad) {
    SCOPED_TRACE(testing::Message() << p.level << "/" << p.memLevel << "/" << p.windowBits << "/" << p.raw);
    qt::ProbeStream* probe;
    KivUtils::Stream s = qt::ProbeStream::Make(probe);
    auto c = Compressor::Create(Quarn::Deflate);
    EXPECT_FALSE(c->Begin(s, p));
    // Still idle: nothing is accepted and nothing reaches the stream.
    EXPECT_FALSE(c->Write("abc", 3));
    EXPECT_FALSE(c->Flush());
    EXPECT_FALSE(c->End());
    EXPECT_EQ(probe->writeCalls, 0);
    // And it can be begun properly afterwards.
    EXPECT_TRUE(c->Begin(s, KivUtils::Any()));
    EXPECT_TRUE(c->Write("abc", 3));
    EXPECT_TRUE(c->End());
    EXPECT_EQ(qt::ZlibInflate(probe->data).data, (std::vector<uint8_t>{'a', 'b', 'c'}));
  }
}

TEST(Compressor, CallsInTheWrongStateFailAndChangeNothing) {
  for (auto method : {Quarn::None, Quarn::Deflate}) {
    SCOPED_TRACE(method);
    auto c = Compressor::Create(method);
    // Idle after Create.
    EXPECT_FALSE(c->Write("x", 1));
    EXPECT_FALSE(c->End());
    EXPECT_EQ(c->Flush(), method == Quarn::None);  // store Flush is true in any state
    uint64_t w = 1, n = 1;
    EXPECT_TRUE(c->GetStatistics(w, n));
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(n, 0u);

    // A second Begin is refused and the first run goes on into its own stream.
    std::vector<uint8_t> first, second;
    const auto data = qt::TextBytes(100000, 5);
    ASSERT_TRUE(c->Begin(KivUtils::MemStream::CreateOnRef(first), KivUtils::Any()));
    ASSERT_TRUE(c->Write(data.data(), 50000));
    EXPECT_FALSE(c->Begin(KivUtils::MemStream::CreateOnRef(second), KivUtils::Any()));
    ASSERT_TRUE(c->Write(data.data() + 50000, 50000));
    ASSERT_TRUE(c->End());
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(method == Quarn::None ? first : qt::ZlibInflate(first).data, data);

    // Idle again after End; the statistics of the run stay readable.
    EXPECT_FALSE(c->Write("x", 1));
    EXPECT_FALSE(c->End());
    EXPECT_TRUE(c->GetStatistics(w, n));
    EXPECT_EQ(w, first.size());
    EXPECT_EQ(n, data.size());

    // A new run starts from zero.
    ASSERT_TRUE(c->Begin(KivUtils::MemStream::CreateOnRef(second), KivUtils::Any()));
    EXPECT_TRUE(c->GetStatistics(w, n));
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(c->End());
  }
}

TEST(Compressor, StoreCountsEveryWriteAtOnce) {
  qt::ProbeStream* probe;
  KivUtils::Stream s = qt::ProbeStream::Make(probe);
  auto c = Compressor::Create(Quarn::None);
  ASSERT_TRUE(c->Begin(s, KivUtils::Any()));
  const auto data = qt::RandomBytes(10000);
  uint64_t total = 0;
  for (size_t piece : {0, 1, 999, 5000, 4000}) {
    ASSERT_TRUE(c->Write(data.data() + total, piece));
    total += piece;
    uint64_t w, n;
    c->GetStatistics(w, n);
    EXPECT_EQ(w, total);
    EXPECT_EQ(n, total);
  }
  EXPECT_EQ(probe->data, data);
  // A refused write changes no count.
  probe->failWrites = true;
  EXPECT_FALSE(c->Write(data.data(), 10));
  uint64_t w, n;
  c->GetStatistics(w, n);
  EXPECT_EQ(w, total);
  EXPECT_EQ(n, total);
  EXPECT_TRUE(c->End());
}

// Without a flush the stream gets whole 64 KiB blocks and `written` lags;
// `consumed` counts the input at once.
TEST(Compressor, DeflateWrittenLagsUntilFullBlockFlushOrEnd) {
  qt::ProbeStream* probe;
  KivUtils::Stream s = qt::ProbeStream::Make(probe);
  auto c = Compressor::Create(Quarn::Deflate);
  ASSERT_TRUE(c->Begin(s, KivUtils::Any()));
  const auto noise = qt::RandomBytes(300000, 9);  // about as large deflated
  uint64_t w = 0, n = 0, fed = 0;
  bool sawBlock = false;
  for (size_t at = 0; at < 150000; at += 10000) {
    ASSERT_TRUE(c->Write(noise.data() + at, 10000));
    fed += 10000;
    c->GetStatistics(w, n);
    EXPECT_EQ(n, fed);
    EXPECT_EQ(w % 65536, 0u) << "after " << fed;
    EXPECT_EQ(w, probe->data.size());
    sawBlock = sawBlock || w > 0;
  }
  EXPECT_TRUE(sawBlock);
  ASSERT_TRUE(c->Flush());
  c->GetStatistics(w, n);
  EXPECT_EQ(n, fed);
  EXPECT_EQ(w, probe->data.size());
  EXPECT_NE(w % 65536, 0u);
  // Everything written before the flush can be decoded from the stream as it is now.
  const auto partial = qt::ZlibInflate(probe->data);
  EXPECT_FALSE(partial.error);
  EXPECT_EQ(partial.data, std::vector<uint8_t>(noise.begin(), noise.begin() + 150000));

  ASSERT_TRUE(c->Write(noise.data() + 150000, 100));
  c->GetStatistics(w, n);
  EXPECT_EQ(w, probe->data.size());
  EXPECT_EQ(n, fed + 100);
  ASSERT_TRUE(c->End());
  c->GetStatistics(w, n);
  EXPECT_EQ(w, probe->data.size());
  EXPECT_EQ(qt::ZlibInflate(probe->data).data, std::vector<uint8_t>(noise.begin(), noise.begin() + 150100));
}

// zlib answers a call that can make no progress with Z_BUF_ERROR; the
// compressor reports it as false and stays usable.
TEST(Compressor, DeflateNoProgressCallsFailAndLeaveItUsable) {
  enum Op { kWrite0, kWriteData, kFlush };
  struct Step {
    Op op;
    bool result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"empty write right after Begin", {{kWrite0, true}, {kWrite0, false}, {kWriteData, true}}},
      {"flush right after Begin", {{kFlush, true}, {kFlush, false}, {kWriteData, true}}},
      {"empty write after data", {{kWriteData, true}, {kWrite0, false}, {kWriteData, true}}},
      {"flush after flush", {{kWriteData, true}, {kFlush, true}, {kFlush, false}, {kWrite0, false}}},
      {"data again after a refused flush", {{kWriteData, true}, {kFlush, true}, {kFlush, false}, {kWriteData, true},
                                            {kFlush, true}}},
  };
  const std::string text = "no progress without input; ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    auto comp = Compressor::Create(Quarn::Deflate);
    ASSERT_TRUE(comp->Begin(KivUtils::MemStream::CreateOnRef(out), KivUtils::Any()));
    std::string expected;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      bool r = false;
      switch (s.op) {
        case kWrite0: r = comp->Write(text.data(), 0); break;
        case kWriteData:
          r = comp->Write(text.data(), text.size());
          expected += text;
          break;
        case kFlush: r = comp->Flush(); break;
      }
      EXPECT_EQ(r, s.result);
    }
    ASSERT_TRUE(comp->End());
    const auto back = qt::ZlibInflate(out);
    EXPECT_TRUE(back.complete);
    EXPECT_EQ(std::string(back.data.begin(), back.data.end()), expected);
  }
}

TEST(Compressor, EndWithoutDataGivesACompleteEmptyStream) {
  struct Case {
    int32_t windowBits;
    bool raw;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {15, false, {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {15, true, {0x03, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    DeflateParams p;
    p.windowBits = c.windowBits;
    p.raw = c.raw;
    const auto out = Compress(Quarn::Deflate, {}, p);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out, qt::ZlibDeflate({}, -1, c.raw ? -15 : 15));
  }
  // gzip: zlib's own empty member.
  DeflateParams gz;
  gz.windowBits = 31;
  EXPECT_EQ(Compress(Quarn::Deflate, {}, gz), qt::ZlibDeflate({}, -1, 31));
}

// A failed stream write keeps the compressed bytes for the next write of the
// buffer, and never leaves zlib holding on to the caller's memory: the input
// zlib had not taken is dropped, so End gives a valid stream of a prefix.
TEST(Compressor, DeflateFailedWriteKeepsOutputAndDropsUntakenInput) {
  const auto original = qt::RandomBytes(400000, 21);
  struct Case {
    const char* name;
    bool failOnFlush;      // the failing write is a Flush's (partial buffer), not a full block
    bool writeAfterRepair;  // a further Write once the stream works again
  };
  const Case cases[] = {
      {"full block, then End", false, false},
      {"full block, then Write and End", false, true},
      {"flush, then End", true, false},
      {"flush, then Write and End", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qt::ProbeStream* probe;
    KivUtils::Stream s = qt::ProbeStream::Make(probe);
    auto comp = Compressor::Create(Quarn::Deflate);
    ASSERT_TRUE(comp->Begin(s, KivUtils::Any()));
    std::vector<uint8_t> caller = original;  // the caller's buffer
    uint64_t w, n;
    std::vector<uint8_t> expected;
    if (c.failOnFlush) {
      ASSERT_TRUE(comp->Write(caller.data(), 1000));
      probe->failWrites = true;
      EXPECT_FALSE(comp->Flush());
      comp->GetStatistics(w, n);
      EXPECT_EQ(n, 1000u);
      EXPECT_EQ(w, 0u);
      expected.assign(original.begin(), original.begin() + 1000);
    } else {
      probe->failWrites = true;
      EXPECT_FALSE(comp->Write(caller.data(), caller.size()));
      comp->GetStatistics(w, n);
      EXPECT_EQ(w, 0u);
      // Only what zlib took counts; the rest was dropped.
      EXPECT_GT(n, 0u);
      EXPECT_LT(n, caller.size());
      expected.assign(original.begin(), original.begin() + static_cast<long>(n));
    }
    // The caller reuses its buffer: nothing of it may reach the stream now.
    std::fill(caller.begin(), caller.end(), 0xEE);
    probe->failWrites = false;
    if (c.writeAfterRepair) {
      const auto more = qt::TextBytes(5000, 4);
      ASSERT_TRUE(comp->Write(more.data(), more.size()));
      expected = qt::Concat(expected, more);
    }
    ASSERT_TRUE(comp->End());
    comp->GetStatistics(w, n);
    EXPECT_EQ(w, probe->data.size());
    EXPECT_EQ(n, expected.size());
    const auto back = qt::ZlibInflate(probe->data);
    EXPECT_TRUE(back.complete);
    EXPECT_EQ(back.data, expected);
  }
}

TEST(Compressor, DeflateFailedEndReturnsToIdle) {
  qt::ProbeStream* probe;
  KivUtils::Stream s = qt::ProbeStream::Make(probe);
  auto c = Compressor::Create(Quarn::Deflate);
  ASSERT_TRUE(c->Begin(s, KivUtils::Any()));
  ASSERT_TRUE(c->Write("some text", 9));
  probe->failWrites = true;
  EXPECT_FALSE(c->End());
  EXPECT_FALSE(c->Write("x", 1));
  EXPECT_FALSE(c->End());
  probe->failWrites = false;
  probe->data.clear();
  probe->pos = 0;
  ASSERT_TRUE(c->Begin(s, KivUtils::Any()));
  ASSERT_TRUE(c->Write("again", 5));
  ASSERT_TRUE(c->End());
  EXPECT_EQ(qt::ZlibInflate(probe->data).data, (std::vector<uint8_t>{'a', 'g', 'a', 'i', 'n'}));
}

// Begun again and again, the compressor reuses its buffer and zlib state
// without carrying anything from one run into the next.
TEST(Compressor, DeflateRunsAreIndependent) {
  auto c = Compressor::Create(Quarn::Deflate);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const auto data = qt::TextBytes(90000 + 1000 * static_cast<size_t>(run), static_cast<uint32_t>(run));
    std::vector<uint8_t> out;
    DeflateParams p;
    p.level = run * 4 + 1;
    ASSERT_TRUE(c->Begin(KivUtils::MemStream::CreateOnRef(out), p));
    ASSERT_TRUE(c->Write(data.data(), data.size()));
    ASSERT_TRUE(c->End());
    EXPECT_EQ(out, qt::ZlibDeflate(data, p.level));
  }
}

TEST(Compressor, DestroyedWhileBegunWritesNoFinalBlock) {
  qt::ProbeStream* probe;
  KivUtils::Stream s = qt::ProbeStream::Make(probe);
  {
    auto c = Compressor::Create(Quarn::Deflate);
    ASSERT_TRUE(c->Begin(s, KivUtils::Any()));
    ASSERT_TRUE(c->Write("unfinished", 10));
  }
  EXPECT_TRUE(probe->data.empty());
}

}  // namespace
