// The CMP_ engine through recording callbacks, with zlib as the reference
// for the streams it writes and reads.
#include <quarn/deflate.h>

#include "recorder.h"
#include "test_util.h"

#include <memory>

namespace {

using quarn::test::Recorder;
using quarn::test::ZlibDeflate;
using quarn::test::ZlibInflate;
namespace qt = quarn::test;

// The size the tests expect of each full write and of each read request. Input sizes are chosen
// around it: 3 * kBlock of random data at level 0, for instance, is sure to force several writes.
constexpr uint32_t kBlock = 65536;

// Lets unique_ptr release the engine through CMP_Destruct, so an ASSERT that leaves a test early
// does not leak a running engine.
struct EngineDeleter {
  void operator()(CMP_Engine* e) const { CMP_Destruct(e); }
};
using Engine = std::unique_ptr<CMP_Engine, EngineDeleter>;

// The engine is given the address of r as its user pointer, so the recorder must outlive it. The
// tests declare the recorder first and the engine second, which destroys them in the right order.
Engine MakeEngine(Recorder& r) { return Engine(CMP_Construct(&Recorder::Read, &Recorder::Write, &r)); }

// Compresses data in pieces of `step` bytes; returns CMP_EndCompress's result.
uint32_t CompressAll(CMP_Engine* e, const std::vector<uint8_t>& data, size_t step, int level = 6) {
  // EXPECT and not ASSERT, here and below: googletest's ASSERT macros can't be used in a function
  // that returns a value.
  EXPECT_EQ(CMP_BeginCompress(e, level), 1u);
  // step must not be 0, or pos would stand still. With empty data the loop body does not run and
  // the end follows the begin directly. 700000 bytes in steps of 9973 make 70 full pieces and a
  // last one of 1890.
  for (size_t pos = 0; pos < data.size(); pos += step) {
    const auto n = static_cast<uint32_t>(std::min(step, data.size() - pos));
    // Compared with 0 and not with 1, because once a block has been written the result is the
    // write callback's answer, which a test may have set to 7.
    EXPECT_NE(CMP_Compress(e, data.data() + pos, n), 0u) << "at " << pos;
  }
  return CMP_EndCompress(e);
}

// Output leaves in whole 64 KiB blocks; only the last call may be shorter.
void ExpectWholeBlocks(const Recorder& r) {
  const auto sizes = r.WriteSizes();
  // Guards the sizes.back() below, which is undefined on an empty vector. It leaves only this
  // helper, not the calling test.
  ASSERT_FALSE(sizes.empty());
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kBlock) << "write " << i;
  EXPECT_LE(sizes.back(), kBlock);
}

TEST(Engine, CompressesWhatZlibReadsBackInWholeBlocks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    size_t step;
    int level;
  };
  // Random data does not shrink, so these cases cross block boundaries: 300000 stored bytes plus
  // headers come to four full writes (262144 bytes) and a shorter fifth. The empty input must
  // still produce a valid stream and at least one write.
  const Case cases[] = {
      {"no data", {}, 1, 6},
      {"one byte", {'x'}, 1, 9},
      {"text in odd pieces", qt::TextBytes(700000, 3), 9973, 6},
      {"random, stored", qt::RandomBytes(300000, 4), 65536, 0},
      {"random in one call", qt::RandomBytes(400000, 5), 400000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    // An answer other than 1 shows that the end hands back what the callback returned and not a
    // fixed success value.
    r.answer = 7;
    Engine e = MakeEngine(r);
    EXPECT_EQ(CompressAll(e.get(), c.data, c.step, c.level), 7u);
    EXPECT_EQ(ZlibInflate(r.output), c.data);
    ExpectWholeBlocks(r);
    // Compressing must leave the read callback alone.
    EXPECT_TRUE(r.ReadSizes().empty());
    CMP_CompStats stats{};
    CMP_GetCompStats(e.get(), &stats);
    // The counts have to include what the end wrote, not just what left during the compress calls,
    // since totalOut is compared with all the recorder received.
    EXPECT_EQ(stats.totalIn, c.data.size());
    EXPECT_EQ(stats.totalOut, r.output.size());
  }
}

TEST(Engine, SmallOutputIsWrittenOnceByTheEnd) {
  Recorder r;
  Engine e = MakeEngine(r);
  const auto data = qt::TextBytes(200000);
  ASSERT_EQ(CMP_BeginCompress(e.get(), 9), 1u);
  // The data divide evenly into 20 pieces of 10000, so no piece reaches past their end. The result
  // stays 1 because no callback has answered yet.
  for (size_t pos = 0; pos < data.size(); pos += 10000) EXPECT_EQ(CMP_Compress(e.get(), data.data() + pos, 10000), 1u);
  EXPECT_TRUE(r.calls.empty()) << "nothing leaves before the end";
  EXPECT_EQ(CMP_EndCompress(e.get()), 1u);
  ASSERT_EQ(r.WriteSizes().size(), 1u);
  // The test rests on this text shrinking below one block at level 9; larger output would bring
  // writes before the end.
  EXPECT_LT(r.WriteSizes()[0], kBlock);
  EXPECT_EQ(ZlibInflate(r.output), data);
}

TEST(Engine, CompressAnswersWithTheLastWriteCallback) {
  Recorder r;
  // The listed answers are used up in order and r.answer serves the writes after them, so the four
  // writes here get 3, 4, 9 and 9.
  r.answers = {3, 4};
  r.answer = 9;
  Engine e = MakeEngine(r);
  const auto data = qt::RandomBytes(kBlock * 3);
  // Level 0 stores the bytes, which makes the moment of each write predictable from the input
  // size.
  ASSERT_EQ(CMP_BeginCompress(e.get(), 0), 1u);
  EXPECT_EQ(CMP_Compress(e.get(), data.data(), 100), 1u) << "no block written yet";
  // 100 + 65536 bytes are in now, so the first block is full and has been written once.
  EXPECT_EQ(CMP_Compress(e.get(), data.data() + 100, kBlock), 3u);
  // This brings the input to 196608 bytes, three blocks exactly. With the stream's own headers the
  // output passes the boundaries at 131072 and 196608, so two writes happen in one call and the
  // later answer wins.
  EXPECT_EQ(CMP_Compress(e.get(), data.data() + 100 + kBlock, kBlock * 2 - 100), 9u) << "answers 4 then 9";
  EXPECT_EQ(r.writes, 3);
  // The few bytes beyond the third block leave here as a fourth write.
  EXPECT_EQ(CMP_EndCompress(e.get()), 9u);
  EXPECT_EQ(ZlibInflate(r.output), data);
}

// Stored (level 0) output grows by one byte per input byte between block
// headers, so some input size makes it fill the buffer exactly.
TEST(Engine, OutputEndingOnABlockBoundaryGetsAnEmptyLastWrite) {
  const auto random = qt::RandomBytes(3 * kBlock, 11);
  // Tries input sizes from 131056 down to 130673. The exact one depends on how many stored blocks
  // zlib makes: if headers and check value took 21 bytes, 131051 bytes of input would give the
  // 131072 of output looked for.
  for (size_t n = 2 * kBlock - 16; n > 2 * kBlock - 400; --n) {
    const std::vector<uint8_t> data(random.begin(), random.begin() + static_cast<long>(n));
    Recorder r;
    // 42 can only come from the third call, so it tells the answer of the empty closing write from
    // those of the two full ones.
    r.answers = {1, 1, 42};
    Engine e = MakeEngine(r);
    const uint32_t result = CompressAll(e.get(), data, data.size(), 0);
    // Sizes that miss the boundary say nothing about this case, so their result is left unchecked.
    if (r.output.size() != 2 * kBlock) continue;
    // Two full blocks, then the closing call with nothing in it, whose answer
    // is the result.
    EXPECT_EQ(r.WriteSizes(), (std::vector<uint32_t>{kBlock, kBlock, 0}));
    EXPECT_EQ(result, 42u);
    EXPECT_EQ(ZlibInflate(r.output), data);
    // The first exact hit settles the test; leaving the loop without one ends in the FAIL below,
    // so the case can't drop out unnoticed.
    return;
  }
  FAIL() << "no input size filled the buffer exactly";
}

TEST(Engine, LevelsOutsideZeroToNineAreRefused) {
  Recorder r;
  Engine e = MakeEngine(r);
  // -1 is zlib's own Z_DEFAULT_COMPRESSION, which deflateInit would accept; the engine is expected
  // to refuse it all the same.
  for (int32_t level : {-1, 10, -2, 100}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(CMP_BeginCompress(e.get(), level), 0u);
    EXPECT_EQ(CMP_Compress(e.get(), "x", 1), 0u) << "still idle";
  }
  // The refusals must leave the engine usable: the same one now runs a whole compression.
  EXPECT_EQ(CompressAll(e.get(), {'a', 'b'}, 1), 1u);
}

// Every operation in the wrong state answers 0 and leaves the running one
// intact, which then completes normally.
TEST(Engine, CallsInTheWrongStateFailAndChangeNothing) {
  const auto data = qt::TextBytes(300000, 2);
  const auto stream = ZlibDeflate(data);
  uint8_t room[16];

  {
    SCOPED_TRACE("idle");
    Recorder r;
    Engine e = MakeEngine(r);
    EXPECT_EQ(CMP_Compress(e.get(), data.data(), 10), 0u);
    EXPECT_EQ(CMP_EndCompress(e.get()), 0u);
    EXPECT_EQ(CMP_Decompress(e.get(), room, sizeof room), 0u);
    EXPECT_EQ(CMP_EndDecompress(e.get()), 0u);
    EXPECT_TRUE(r.calls.empty());
  }
  {
    SCOPED_TRACE("compressing");
    Recorder r;
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginCompress(e.get(), 6), 1u);
    // 1000 bytes are too few to fill a block, so no callback has run yet and the check for empty
    // calls further down can catch a refused call that invokes one.
    ASSERT_EQ(CMP_Compress(e.get(), data.data(), 1000), 1u);
    EXPECT_EQ(CMP_BeginCompress(e.get(), 6), 0u);
    EXPECT_EQ(CMP_BeginDecompress(e.get()), 0u);
    EXPECT_EQ(CMP_Decompress(e.get(), room, sizeof room), 0u);
    EXPECT_EQ(CMP_EndDecompress(e.get()), 0u);
    EXPECT_TRUE(r.calls.empty());
    // Continues after the first 1000 bytes. If a refused call had restarted the stream or added to
    // it, the inflated output would no longer equal the data.
    ASSERT_NE(CMP_Compress(e.get(), data.data() + 1000, static_cast<uint32_t>(data.size() - 1000)), 0u);
    EXPECT_EQ(CMP_EndCompress(e.get()), 1u);
    EXPECT_EQ(ZlibInflate(r.output), data);
  }
  {
    SCOPED_TRACE("decompressing");
    Recorder r;
    r.input = stream;
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
    std::vector<uint8_t> out(data.size());
    ASSERT_EQ(CMP_Decompress(e.get(), out.data(), 1000), 1000u);
    // Beginning and the first request have already read input, so the refused calls are measured
    // against this count and not against zero.
    const size_t readsBefore = r.calls.size();
    EXPECT_EQ(CMP_BeginDecompress(e.get()), 0u);
    EXPECT_EQ(CMP_BeginCompress(e.get(), 6), 0u);
    EXPECT_EQ(CMP_Compress(e.get(), data.data(), 10), 0u);
    EXPECT_EQ(CMP_EndCompress(e.get()), 0u);
    EXPECT_EQ(r.calls.size(), readsBefore);
    // Picks up at byte 1000. The comparison of the whole output shows that the refused calls did
    // not move the position in the stream.
    ASSERT_EQ(CMP_Decompress(e.get(), out.data() + 1000, static_cast<uint32_t>(data.size() - 1000)),
              data.size() - 1000);
    EXPECT_EQ(out, data);
    EXPECT_EQ(CMP_EndDecompress(e.get()), 1u);
  }
  {
    SCOPED_TRACE("null engine");
    EXPECT_EQ(CMP_BeginCompress(nullptr, 6), 0u);
    EXPECT_EQ(CMP_BeginDecompress(nullptr), 0u);
    EXPECT_EQ(CMP_EndCompress(nullptr), 0u);
    EXPECT_EQ(CMP_EndDecompress(nullptr), 0u);
    CMP_Destruct(nullptr);
  }
}

TEST(Engine, RunsOneOperationAfterAnother) {
  Recorder r;
  Engine e = MakeEngine(r);
  const auto first = qt::TextBytes(150000, 1);
  const auto second = qt::RandomBytes(90000, 2);
  ASSERT_EQ(CompressAll(e.get(), first, 4096), 1u);
  const auto packed = r.output;
  // The recorder collects output across runs, so it is emptied here and the last check sees only
  // the second compression. Compressing read nothing, so reading of the new input starts at its
  // first byte.
  r.output.clear();
  r.input = packed;
  ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
  std::vector<uint8_t> out(first.size());
  EXPECT_EQ(CMP_Decompress(e.get(), out.data(), static_cast<uint32_t>(out.size())), out.size());
  EXPECT_EQ(CMP_EndDecompress(e.get()), 1u);
  EXPECT_EQ(out, first);
  // Starts compressing on an engine that has just finished decompressing, so a run in each
  // direction has to leave it idle.
  ASSERT_EQ(CompressAll(e.get(), second, 50000, 2), 1u);
  EXPECT_EQ(ZlibInflate(r.output), second);
  CMP_CompStats stats{};
  CMP_GetCompStats(e.get(), &stats);
  EXPECT_EQ(stats.totalIn, second.size()) << "counts start again with each begin";
}

// A refused block used to leave zlib with no room to finish into, so that
// the run could never end; the end now offers the block once more.
TEST(Engine, RefusedBlockIsOfferedAgainByTheEnd) {
  const auto data = qt::RandomBytes(5 * kBlock, 21);
  {
    SCOPED_TRACE("accepted the second time");
    Recorder r;
    r.answers = {1, 0};  // the second block is refused once
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginCompress(e.get(), 0), 1u);
    // The first block is accepted and the second refused, so the call fails partway through the
    // 327680 bytes.
    EXPECT_EQ(CMP_Compress(e.get(), data.data(), static_cast<uint32_t>(data.size())), 0u);
    EXPECT_EQ(CMP_Compress(e.get(), data.data(), 10), 0u) << "no room until the block is gone";
    CMP_CompStats taken{};
    // Asked before the end, to learn how much input had been taken when the refusal came. That
    // prefix is what the finished stream must contain.
    CMP_GetCompStats(e.get(), &taken);
    EXPECT_EQ(CMP_EndCompress(e.get()), 1u);
    const auto sizes = r.WriteSizes();
    // Must stop the test when it fails, since sizes[2] is read next.
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[2], kBlock) << "the refused block again";
    // What was taken before the refusal forms a complete stream.
    ASSERT_GT(taken.totalIn, 0u);
    // Less than everything: compression has to stop at the refusal and not go on consuming input
    // it has no room for.
    ASSERT_LT(taken.totalIn, data.size());
    EXPECT_EQ(ZlibInflate(r.output), std::vector<uint8_t>(data.begin(), data.begin() + taken.totalIn));
    EXPECT_EQ(CompressAll(e.get(), {1, 2, 3}, 3), 1u) << "idle again";
  }
  {
    SCOPED_TRACE("refused again");
    Recorder r;
    // The third write is the end's second offer of the same block. When that is refused too, the
    // end gives up after three writes and the run is over, its remaining output lost.
    r.answers = {1, 0, 0};
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginCompress(e.get(), 0), 1u);
    EXPECT_EQ(CMP_Compress(e.get(), data.data(), static_cast<uint32_t>(data.size())), 0u);
    EXPECT_EQ(CMP_EndCompress(e.get()), 0u);
    EXPECT_EQ(r.WriteSizes(), (std::vector<uint32_t>{kBlock, kBlock, kBlock}));
    EXPECT_EQ(CMP_EndCompress(e.get()), 0u) << "already idle";
    EXPECT_EQ(CMP_BeginCompress(e.get(), 6), 1u);
  }
}

TEST(Engine, RefusedWriteAtTheEndFailsAndEndsTheRun) {
  // Random input whose size leaves the buffer nearly full when the end comes,
  // so that the end writes a full block before the last one.
  const auto random = qt::RandomBytes(4 * kBlock, 8);
  // Both passes below feed through this, so the same n gives the same writes up to the end and the
  // counts of the first pass hold for the second.
  auto feed = [&](CMP_Engine* e, size_t n) {
    EXPECT_EQ(CMP_BeginCompress(e, 9), 1u);
    EXPECT_NE(CMP_Compress(e, random.data(), static_cast<uint32_t>(n)), 0u);
  };
  size_t n = 0;
  int before = 0, total = 0;
  // Searches for a size at which the end alone writes at least twice. The condition looks at the
  // counts of the previous round, so when the loop stops on a hit, n still holds the size that
  // produced it. The odd step lands at varying distances from the block boundaries.
  for (size_t size = kBlock; size < random.size() && total - before < 2; size += 3001) {
    Recorder reference;
    Engine e = MakeEngine(reference);
    feed(e.get(), size);
    // Has to be taken between feeding and ending; the difference to total is the number of writes
    // made by the end.
    before = reference.writes;
    ASSERT_EQ(CMP_EndCompress(e.get()), 1u);
    total = reference.writes;
    n = size;
  }
  ASSERT_GE(total - before, 2) << "no input made the end write twice";
  // Refuses each of the end's writes in turn. With before = 1 and total = 3, for example, writes 2
  // and 3 are refused, one per round.
  for (int refused = before + 1; refused <= total; ++refused) {
    SCOPED_TRACE(refused);
    Recorder r;
    r.answers = std::vector<uint32_t>(static_cast<size_t>(total), 1);
    // Writes are counted from 1 and the answers from index 0.
    r.answers[refused - 1] = 0;
    Engine e = MakeEngine(r);
    feed(e.get(), n);
    EXPECT_EQ(CMP_EndCompress(e.get()), 0u);
    EXPECT_EQ(r.writes, refused) << "nothing is written after the refusal";
    EXPECT_EQ(CMP_BeginCompress(e.get(), 6), 1u) << "idle again";
  }
}

TEST(Engine, ThrowingCallbacksAreFailures) {
  const auto data = qt::RandomBytes(3 * kBlock, 9);
  {
    Recorder r;
    // The exception must stop inside the engine and come out as result 0; if it passed through
    // CMP_Compress, it would fail the test.
    r.throwOnWrite = 1;
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginCompress(e.get(), 0), 1u);
    EXPECT_EQ(CMP_Compress(e.get(), data.data(), static_cast<uint32_t>(data.size())), 0u);
    EXPECT_NE(CMP_EndCompress(e.get()), 0u) << "the block is offered again and taken";
  }
  {
    Recorder r;
    r.input = ZlibDeflate(data);
    // Small pieces make sure that a second read is needed. The first is made by the begin, so the
    // exception falls into CMP_Decompress.
    r.piece = 1000;
    r.throwOnRead = 2;
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
    std::vector<uint8_t> out(data.size());
    EXPECT_EQ(CMP_Decompress(e.get(), out.data(), static_cast<uint32_t>(out.size())), 0u);
    // The end succeeds even after a failed request: its result does not tell whether the data were
    // good, so callers have to check each CMP_Decompress.
    EXPECT_EQ(CMP_EndDecompress(e.get()), 1u);
  }
}

// Running engines are released by CMP_Destruct (the sanitizer build reports
// what leaks); no callback is called on the way.
TEST(Engine, DestructReleasesARunningEngine) {
  const auto data = qt::TextBytes(100000);
  {
    Recorder r;
    // A plain pointer and not Engine, because CMP_Destruct is what is tested and has to run before
    // the recorder is looked at.
    CMP_Engine* e = CMP_Construct(&Recorder::Read, &Recorder::Write, &r);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(CMP_BeginCompress(e, 6), 1u);
    ASSERT_EQ(CMP_Compress(e, data.data(), static_cast<uint32_t>(data.size())), 1u);
    CMP_Destruct(e);
    // Output still held by the engine is dropped, not flushed; only CMP_EndCompress writes it.
    EXPECT_TRUE(r.calls.empty());
  }
  {
    Recorder r;
    r.input = ZlibDeflate(data);
    CMP_Engine* e = CMP_Construct(&Recorder::Read, &Recorder::Write, &r);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(CMP_BeginDecompress(e), 1u);
    CMP_Destruct(e);
    EXPECT_EQ(r.calls.size(), 1u) << "only the first read, made by the begin";
  }
}

TEST(Engine, DecompressFillsRequestsFromBlocksOfInput) {
  const auto data = qt::TextBytes(400000, 6);
  const auto stream = ZlibDeflate(data, 9);
  struct Case {
    const char* what;
    size_t piece;
    size_t request;
  };
  // Requests and input pieces vary independently, so a request may need many reads or be met from
  // input already held. 400000 bytes in requests of 4099 make 97 full ones and a last one of 2397.
  const Case cases[] = {
      {"whole blocks, large requests", 0, 300000},
      {"one byte at a time", 1, 50000},
      {"odd pieces, odd requests", 777, 4099},
      {"one request for everything", 0, 400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.input = stream;
    r.piece = c.piece;
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
    std::vector<uint8_t> out;
    while (out.size() < data.size()) {
      // The last request is cut to what remains, because asking for more than the stream holds
      // follows other rules, tested separately below.
      const size_t n = std::min(c.request, data.size() - out.size());
      std::vector<uint8_t> part(n);
      ASSERT_EQ(CMP_Decompress(e.get(), part.data(), static_cast<uint32_t>(n)), n) << "at " << out.size();
      out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_EQ(out, data);
    // The engine asks for a full block each time, however little the previous read returned.
    for (uint32_t size : r.ReadSizes()) EXPECT_EQ(size, kBlock);
    EXPECT_TRUE(r.WriteSizes().empty());
    CMP_CompStats stats{};
    CMP_GetCompStats(e.get(), &stats);
    EXPECT_EQ(stats.totalOut, data.size());
    EXPECT_EQ(CMP_EndDecompress(e.get()), 1u);
  }
}

TEST(Engine, DecompressResultsAtTheEndOfTheStream) {
  const auto data = qt::TextBytes(5000, 7);
  const auto stream = ZlibDeflate(data);
  // 100 bytes of spare room, so that a request can go past the end of the stream.
  std::vector<uint8_t> out(data.size() + 100);
  {
    SCOPED_TRACE("exactly the remaining size");
    Recorder r;
    r.input = stream;
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
    EXPECT_EQ(CMP_Decompress(e.get(), out.data(), static_cast<uint32_t>(data.size())), data.size());
  }
  {
    SCOPED_TRACE("more than remains, source ends with the stream");
    Recorder r;
    r.input = stream;
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
    // Clears what the case before stored, which would otherwise let the comparison pass without
    // this call writing anything.
    std::fill(out.begin(), out.end(), 0);
    // 0 although all 5000 bytes were stored, because the source ran dry before the request of 5100
    // was met. The next case makes the same request with more input behind the stream and gets
    // 5000.
    EXPECT_EQ(CMP_Decompress(e.get(), out.data(), static_cast<uint32_t>(out.size())), 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << "stored all the same";
  }
  {
    SCOPED_TRACE("more than remains, source goes on after the stream");
    Recorder r;
    r.input = stream;
    // 70000 trailing bytes are more than one block, so draining them takes more than one read.
    r.input.resize(stream.size() + 70000, 0xEE);
    r.piece = stream.size();  // the stream, then the trailing bytes
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
    EXPECT_EQ(CMP_Decompress(e.get(), out.data(), static_cast<uint32_t>(out.size())), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(CMP_EndDecompress(e.get()), 1u);
    EXPECT_EQ(r.inputPos, r.input.size()) << "the end drains the source";
    EXPECT_EQ(r.ReadSizes().back(), kBlock);
  }
}

TEST(Engine, BadInputGivesZeroAndTheEndStillDrains) {
  const auto data = qt::TextBytes(200000, 12);
  const auto stream = ZlibDeflate(data);
  auto corrupt = stream;
  // Damage in the middle leaves the stream's header intact, so the begin and the first part of the
  // data decode normally.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt.insert(corrupt.end(), 150000, 0x11);  // more input for the drain
  const std::vector<uint8_t> truncated(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
  // Data that ask for a preset dictionary, which is never given.
  std::vector<uint8_t> withDict;
  {
    z_stream s{};
    ASSERT_EQ(deflateInit(&s, 6), Z_OK);
    // A dictionary has to be set after the init and before the first deflate call. The stream then
    // carries a flag that makes inflate stop with Z_NEED_DICT.
    ASSERT_EQ(deflateSetDictionary(&s, reinterpret_cast<const Bytef*>("dictionary"), 10), Z_OK);
    withDict.resize(deflateBound(&s, 1000));
    const auto text = qt::TextBytes(1000);
    s.next_in = const_cast<Bytef*>(text.data());
    s.avail_in = 1000;
    s.next_out = withDict.data();
    s.avail_out = static_cast<uInt>(withDict.size());
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    withDict.resize(s.total_out);
    deflateEnd(&s);
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    size_t request;
  };
  // The corrupt stream is asked for one byte more than the data, so that decoding has to run on to
  // the check value even if the damaged bits still decode to something.
  const Case cases[] = {
      {"corrupt", corrupt, data.size() + 1},
      {"cut in half", truncated, data.size()},
      {"not zlib data", qt::TextBytes(100000), 1000},
      {"empty source", {}, 10},
      {"preset dictionary", withDict, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.input = c.input;
    // Keeps most of the longer inputs unread when decoding fails, which leaves work for the drain.
    r.piece = 9000;
    Engine e = MakeEngine(r);
    ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
    std::vector<uint8_t> out(c.request);
    EXPECT_EQ(CMP_Decompress(e.get(), out.data(), static_cast<uint32_t>(out.size())), 0u);
    // The failure lasts: a second request must not resume decoding somewhere behind the damage.
    EXPECT_EQ(CMP_Decompress(e.get(), out.data(), static_cast<uint32_t>(out.size())), 0u);
    EXPECT_EQ(CMP_EndDecompress(e.get()), 1u);
    EXPECT_EQ(r.inputPos, r.input.size());
  }
}

// A source that claims more bytes than it had room for must not make zlib
// read past the staging buffer (the sanitizer build catches it).
TEST(Engine, SourceClaimingTooMuchIsHeldToTheBuffer) {
  const auto data = qt::RandomBytes(200000, 13);
  Recorder r;
  // Level 0 keeps the stream longer than the 200000 bytes of data, over three blocks, so full
  // reads, where a claim can exceed the buffer, happen several times.
  r.input = ZlibDeflate(data, 0);
  r.overclaim = 1000;
  Engine e = MakeEngine(r);
  ASSERT_EQ(CMP_BeginDecompress(e.get()), 1u);
  std::vector<uint8_t> out(data.size());
  EXPECT_EQ(CMP_Decompress(e.get(), out.data(), static_cast<uint32_t>(out.size())), out.size());
  EXPECT_EQ(out, data);
  EXPECT_EQ(CMP_EndDecompress(e.get()), 1u);
}

TEST(Engine, MissingCallbackRefusesThatDirection) {
  // An engine may be built with one callback missing; it is the begin of the direction that needs
  // it which fails. Neither callback runs, so the null user pointer is not used.
  CMP_Engine* reader = CMP_Construct(&Recorder::Read, nullptr, nullptr);
  CMP_Engine* writer = CMP_Construct(nullptr, &Recorder::Write, nullptr);
  ASSERT_TRUE(reader && writer);
  EXPECT_EQ(CMP_BeginCompress(reader, 6), 0u);
  EXPECT_EQ(CMP_BeginDecompress(writer), 0u);
  CMP_Destruct(reader);
  CMP_Destruct(writer);
}

// The pass-throughs are zlib's own functions: a stream driven through them
// reads back with zlib, and zlib's version check applies.
TEST(PassThrough, DrivesZlibStreams) {
  const auto data = qt::TextBytes(300000, 14);
  z_stream d{};
  ASSERT_EQ(HBZ_deflateInit_(&d, 9, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))), Z_OK);
  // deflateBound needs the initialised stream, as the bound depends on its settings. With that
  // much room a single Z_FINISH call completes the stream.
  std::vector<uint8_t> packed(deflateBound(&d, static_cast<uLong>(data.size())));
  d.next_in = const_cast<Bytef*>(data.data());
  d.avail_in = static_cast<uInt>(data.size());
  d.next_out = packed.data();
  d.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(HBZ_deflate(&d, Z_FINISH), Z_STREAM_END);
  packed.resize(d.total_out);
  EXPECT_EQ(HBZ_deflateEnd(&d), Z_OK);
  EXPECT_EQ(ZlibInflate(packed), data);

  const auto reference = ZlibDeflate(data, 9);
  z_stream i{};
  ASSERT_EQ(HBZ_inflateInit_(&i, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))), Z_OK);
  // One byte more than needed, so output that is too long would show in total_out instead of just
  // filling the buffer.
  std::vector<uint8_t> out(data.size() + 1);
  i.next_in = const_cast<Bytef*>(reference.data());
  i.avail_in = static_cast<uInt>(reference.size());
  i.next_out = out.data();
  i.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(HBZ_inflate(&i, Z_NO_FLUSH), Z_STREAM_END);
  out.resize(i.total_out);
  EXPECT_EQ(HBZ_inflateEnd(&i), Z_OK);
  EXPECT_EQ(out, data);

  z_stream bad{};
  // zlib compares the first character of the version and the size of z_stream before it allocates
  // anything. Both calls fail there, one for each reason, so bad needs no end call.
  EXPECT_EQ(HBZ_deflateInit_(&bad, 6, "0.9", static_cast<int>(sizeof(z_stream))), Z_VERSION_ERROR);
  EXPECT_EQ(HBZ_inflateInit_(&bad, ZLIB_VERSION, 8), Z_VERSION_ERROR);
}

}  // namespace

// Declared outside the unnamed namespace, where it would have internal linkage and not reach the
// function in the C file.
extern "C" int CCallerRoundTrip(void);

TEST(Engine, WorksForACallerWrittenInC) { EXPECT_EQ(CCallerRoundTrip(), 1); }
