// Quarn::Decompressor: the store and deflate decompressors over data that
// zlib itself made, and the round trip with Quarn::Compressor.
#include <quarn/codecs.h>

#include "codec_test_util.h"
#include "test_util.h"

#include <string>

namespace {

namespace qt = quarn::test;
using Quarn::Decompressor;
using Quarn::DeflateParams;

// All bits set, the largest uint64_t. Passed to the four-argument Begin as the compressed or the
// uncompressed size, it leaves that side without a budget.
constexpr uint64_t kNoLimit = ~uint64_t{0};

// Sets only the two fields that choose the wrapper. Level and memory level keep their defaults, as
// they matter to compressing and not to reading back.
DeflateParams Params(int32_t windowBits, bool raw = false) {
  DeflateParams p;
  p.windowBits = windowBits;
  p.raw = raw;
  return p;
}

// Reads everything with pieces of `piece` bytes; ok is the last Read's result.
struct ReadResult {
  // Includes the bytes a failing last Read still delivered, so tests can compare the decoded part
  // of broken data too.
  std::vector<uint8_t> data;
  bool ok = true;
};
// Reading stops at the first failure or the first short read. When the data is an exact multiple
// of piece, the end shows only in one more Read that gives 0 bytes. piece must not be 0: got could
// never be less than it, and successful reads would loop forever.
ReadResult ReadAll(Decompressor& d, size_t piece) {
  ReadResult r;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    // A preset that Read has to overwrite. If a failing Read left it alone, the check against
    // piece below would catch it for pieces smaller than 12345, and the std::min keeps the insert
    // inside buf.
    size_t got = 12345;
    r.ok = d.Read(buf.data(), piece, got);
    if (!r.ok) {
      EXPECT_LE(got, piece);
      r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<long>(std::min(got, piece)));
      return r;
    }
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<long>(got));
    if (got < piece) return r;
  }
}

TEST(Decompressor, CreateMakesStoreAndDeflateOnly) {
  EXPECT_TRUE(Decompressor::Create(Quarn::None));
  EXPECT_TRUE(Decompressor::Create(Quarn::Deflate));
  // None of these values is a method, so Create must return something that tests false, for
  // negative numbers as well as for those past the last method.
  for (int32_t bad : {2, -1, 77}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Decompressor::Create(static_cast<Quarn::Compression>(bad)));
  }
}

// Every wrapper zlib writes, read back in pieces of various sizes; the
// parameters are built here and recognised in libquarn by their type.
TEST(Decompressor, ReadsWhatZlibWrites) {
  // zlib's window argument also selects the wrapper: 15 gives a zlib header and trailer, 31 (15 +
  // 16) gzip, and -15 bare deflate data.
  const auto text = qt::TextBytes(200000, 11);
  const auto zlibData = qt::ZlibDeflate(text, 6, 15);
  const auto gzipData = qt::ZlibDeflate(text, 6, 31);
  const auto rawData = qt::ZlibDeflate(text, 9, -15);
  struct Case {
    const char* name;
    // Points at one of the vectors above, which therefore have to outlive the table.
    const std::vector<uint8_t>* input;
    KivUtils::Any params;
  };
  // The integer -15 would mean raw data if it were taken as window bits, so reading zlib data
  // correctly proves that it is ignored. Window bits 0 take the size from the zlib header, and 47
  // (15 + 32) lets zlib detect a zlib or gzip header by itself.
  const Case cases[] = {
      {"zlib, no parameters", &zlibData, KivUtils::Any()},
      {"zlib, an integer is no parameters", &zlibData, KivUtils::Any(int32_t{-15})},
      {"zlib, windowBits 0", &zlibData, KivUtils::Any(Params(0))},
      {"gzip", &gzipData, KivUtils::Any(Params(31))},
      {"raw", &rawData, KivUtils::Any(Params(15, true))},
      {"detect zlib", &zlibData, KivUtils::Any(Params(47))},
      {"detect gzip", &gzipData, KivUtils::Any(Params(47))},
  };
  for (const Case& c : cases) {
    // The sizes end the 200000 bytes in different ways: 1 MiB is short on the first read, 65536
    // leaves 3392 bytes after three full reads, 1000 divides evenly and needs a final empty read,
    // and 7 leaves 3.
    for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{1000}, size_t{7}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      auto d = Decompressor::Create(Quarn::Deflate);
      ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(c.input->data(), c.input->size()), c.params));
      const auto r = ReadAll(*d, piece);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.data, text);
      EXPECT_EQ(d->GetTotalRead(), text.size());
      // At the end: true with nothing, again and again.
      for (int i = 0; i < 2; ++i) {
        uint8_t b;
        size_t got = 9;
        EXPECT_TRUE(d->Read(&b, 1, got));
        EXPECT_EQ(got, 0u);
      }
      EXPECT_TRUE(d->End());
      // End must not reset the count; the next Begin does.
      EXPECT_EQ(d->GetTotalRead(), text.size());
    }
  }
  // Parameters of the wrong wrapper make zlib find the data corrupt.
  auto d = Decompressor::Create(Quarn::Deflate);
  ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(rawData.data(), rawData.size()), KivUtils::Any()));
  EXPECT_FALSE(ReadAll(*d, 4096).ok);
}

// Level 0 only stores and noise hardly shrinks, so together with text the runs cover stored as
// well as compressed blocks.
TEST(Decompressor, RoundTripWithCompressorThroughFlushes) {
  const auto text = qt::TextBytes(150000, 2);
  const auto noise = qt::RandomBytes(150000, 3);
  for (int level : {0, 1, 6, 9}) {
    for (const auto* data : {&text, &noise}) {
      SCOPED_TRACE(testing::Message() << "level " << level << (data == &text ? " text" : " noise"));
      std::vector<uint8_t> packed;
      auto c = Quarn::Compressor::Create(Quarn::Deflate);
      DeflateParams p;
      p.level = level;
      ASSERT_TRUE(c->Begin(KivUtils::MemStream::CreateOnRef(packed), p));
      for (size_t at = 0; at < data->size(); at += 30000) {
        ASSERT_TRUE(c->Write(data->data() + at, std::min<size_t>(30000, data->size() - at)));
        // The five writes start at 0, 30000, 60000, 90000 and 120000; those at 0, 60000 and 120000
        // are flushed. The stream thus has flush points between blocks, unflushed joins, and a
        // flush directly before End.
        if (at % 60000 == 0) {
          ASSERT_TRUE(c->Flush());
        }
      }
      ASSERT_TRUE(c->End());
      auto d = Decompressor::Create(Quarn::Deflate);
      ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(packed.data(), packed.size()), p));
      // 150000 bytes are three full pieces, so a fourth, empty read has to succeed. That one must
      // find the proper end of the deflate stream and not merely the last data byte.
      const auto r = ReadAll(*d, 50000);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.data, *data);
      EXPECT_TRUE(d->End());
    }
  }
}

// Budgets: one member inside a larger stream.
TEST(Decompressor, UncompressedBudgetStopsExactlyWithoutTouchingTheStream) {
  const auto text = qt::TextBytes(100000, 4);
  const auto packed = qt::ZlibDeflate(text);
  for (auto method : {Quarn::None, Quarn::Deflate}) {
    // Every budget is below the 100000 bytes available, so reading stops because of the budget and
    // not at the end of the data. With pieces of 3000, a budget of 4096 gives 3000 and then 1096
    // bytes.
    for (uint64_t budget : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, uint64_t{65537}, uint64_t{99999}}) {
      SCOPED_TRACE(testing::Message() << method << " budget " << budget);
      const auto& input = method == Quarn::None ? text : packed;
      qt::ProbeStream* probe;
      KivUtils::Stream s = qt::ProbeStream::Make(probe, input);
      auto d = Decompressor::Create(method);
      ASSERT_TRUE(d->Begin(s, kNoLimit, budget, KivUtils::Any()));
      const auto r = ReadAll(*d, 3000);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.data, std::vector<uint8_t>(text.begin(), text.begin() + static_cast<long>(budget)));
      EXPECT_EQ(d->GetTotalRead(), budget);
      // Once the budget is spent, neither Read nor Skip(0) may call the stream again, not even for
      // a read of nothing.
      const int calls = probe->readCalls;
      uint8_t b[10];
      size_t got = 5;
      EXPECT_TRUE(d->Read(b, sizeof b, got));
      EXPECT_EQ(got, 0u);
      EXPECT_TRUE(d->Skip(0));
      EXPECT_EQ(probe->readCalls, calls);
      // Store takes from the stream just what it delivers. Deflate reads compressed input ahead,
      // so its byte count is not tied to this budget.
      if (method == Quarn::None) {
        EXPECT_EQ(probe->bytesRead, budget);
      }
    }
  }
}

TEST(Decompressor, CompressedBudgetLimitsWhatIsTakenFromTheStream) {
  const auto text = qt::TextBytes(300000, 8);
  const auto packed = qt::ZlibDeflate(text, 6, -15);
  // Longer than 65536 bytes, so that reading too far ahead would have bytes to take and would
  // break the bound of the "no limit" case.
  const auto trailing = qt::RandomBytes(200000, 8);
  const auto input = qt::Concat(packed, trailing);
  struct Case {
    const char* name;
    uint64_t compressedSize;
    uint64_t maxTaken;
  };
  // Without a compressed budget, up to 64 KiB past the end of the deflate data may be taken from
  // the stream. With one, the budget is the hard limit, even where it reaches 10 bytes into the
  // trailing noise; those bytes must not show up in the output.
  const Case cases[] = {
      {"exact size", packed.size(), packed.size()},
      {"no limit", kNoLimit, packed.size() + 65536},
      {"a little more", packed.size() + 10, packed.size() + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qt::ProbeStream* probe;
    KivUtils::Stream s = qt::ProbeStream::Make(probe, input);
    auto d = Decompressor::Create(Quarn::Deflate);
    ASSERT_TRUE(d->Begin(s, c.compressedSize, kNoLimit, Params(15, true)));
    const auto r = ReadAll(*d, 100000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, text);
    EXPECT_GE(probe->bytesRead, packed.size());
    EXPECT_LE(probe->bytesRead, c.maxTaken);
    // Further reads take nothing more.
    const uint64_t taken = probe->bytesRead;
    uint8_t b[100];
    size_t got = 1;
    EXPECT_TRUE(d->Read(b, sizeof b, got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(probe->bytesRead, taken);
  }
}

// Data that ends before the end of the deflate stream is an error, not a
// short read: a truncated source, or a compressed budget too small.
TEST(Decompressor, DataEndingEarlyFails) {
  const auto text = qt::TextBytes(120000, 12);
  struct Case {
    const char* name;
    int zlibBits;
    DeflateParams params;
    size_t keep;       // bytes of the deflate data in the stream (0: all)
    uint64_t budget;   // compressed budget
  };
  const auto zlibData = qt::ZlibDeflate(text, 6, 15);
  const auto rawData = qt::ZlibDeflate(text, 6, -15);
  // A zlib stream ends with a four-byte check value, so without its last byte all the text can be
  // decoded and reading must still fail. In the two budget cases the source is whole, and only the
  // compressed budget keeps the decompressor from reaching the end.
  const Case cases[] = {
      {"zlib cut in half", 15, Params(15), zlibData.size() / 2, kNoLimit},
      {"zlib without its last byte", 15, Params(15), zlibData.size() - 1, kNoLimit},
      {"zlib header only", 15, Params(15), 2, kNoLimit},
      {"zlib, nothing at all", 15, Params(15), 0, kNoLimit},
      {"raw without its last byte", -15, Params(15, true), rawData.size() - 1, kNoLimit},
      {"raw cut in half", -15, Params(15, true), rawData.size() / 2, kNoLimit},
      {"budget one short", 15, Params(15), zlibData.size(), zlibData.size() - 1},
      {"budget of zero", 15, Params(15), zlibData.size(), 0},
  };
  for (const Case& c : cases) {
    // 1 MiB asks for more than the whole text, so the first Read both delivers bytes and fails.
    // With 1000, earlier reads can succeed before one fails.
    for (size_t piece : {size_t{1} << 20, size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      const auto& full = c.zlibBits == 15 ? zlibData : rawData;
      // Takes exactly keep bytes from the front; a keep of 0 gives an empty source.
      const std::vector<uint8_t> input(full.begin(), full.begin() + static_cast<long>(c.keep));
      auto d = Decompressor::Create(Quarn::Deflate);
      ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(input.data(), input.size()), c.budget, kNoLimit,
                           c.params));
      const auto r = ReadAll(*d, piece);
      EXPECT_FALSE(r.ok);
      // What could be decoded was delivered, and matches the data.
      EXPECT_LE(r.data.size(), text.size());
      EXPECT_EQ(r.data, std::vector<uint8_t>(text.begin(), text.begin() + static_cast<long>(r.data.size())));
      // Bytes handed out by the failing Read count as well.
      EXPECT_EQ(d->GetTotalRead(), r.data.size());
      // And it stays so.
      uint8_t b[10];
      size_t got = 0;
      EXPECT_FALSE(d->Read(b, sizeof b, got));
      EXPECT_FALSE(d->Skip(1));
      EXPECT_TRUE(d->End());
    }
  }
}

TEST(Decompressor, CorruptDataFailsUntilEnd) {
  const auto text = qt::TextBytes(200000, 13);
  auto packed = qt::ZlibDeflate(text);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // The two-byte zlib header puts the first deflate block at offset 2. The low three bits of 0xff
  // mark a final block of type 3, which deflate reserves as invalid. The last byte belongs to the
  // check value, and flipping one bit is sure to change it, so that error appears only after the
  // text has been decoded.
  const Case cases[] = {
      {"bad header", 0, 0x00},
      {"bad block type", 2, 0xff},
      {"bad check value", packed.size() - 1, static_cast<uint8_t>(packed.back() ^ 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damages a copy, because packed itself is needed intact for the second Begin below.
    auto bad = packed;
    bad[c.at] = c.value;
    auto d = Decompressor::Create(Quarn::Deflate);
    ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(bad.data(), bad.size()), KivUtils::Any()));
    const auto r = ReadAll(*d, 8192);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(d->GetTotalRead(), r.data.size());
    EXPECT_EQ(r.data, std::vector<uint8_t>(text.begin(), text.begin() + static_cast<long>(r.data.size())));
    for (int i = 0; i < 2; ++i) {
      uint8_t b[10];
      size_t got = 0;
      EXPECT_FALSE(d->Read(b, sizeof b, got));
      // A begun decompressor sets got to 0 when it fails; an idle one leaves it alone.
      EXPECT_EQ(got, 0u);
    }
    EXPECT_TRUE(d->End());
    // Begun again on sound data, it reads.
    ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(packed.data(), packed.size()), KivUtils::Any()));
    EXPECT_EQ(ReadAll(*d, 65536).data, text);
  }
}

// A preset dictionary is announced in the zlib header, so inflate asks for it before it produces
// any output. The first Read therefore has to fail with 0 bytes.
TEST(Decompressor, PresetDictionaryStreamFailsAtOnce) {
  const std::string dict = "a preset dictionary that is never supplied";
  const auto text = qt::TextBytes(5000, 1);
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
  // zlib accepts the dictionary here because nothing has been compressed yet.
  ASSERT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())),
            Z_OK);
  // deflateBound gives room for the worst case, which lets the single deflate call with Z_FINISH
  // below complete the stream.
  std::vector<uint8_t> packed(deflateBound(&zs, text.size()));
  zs.next_in = const_cast<Bytef*>(text.data());
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = packed.data();
  zs.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  packed.resize(zs.total_out);
  deflateEnd(&zs);

  auto d = Decompressor::Create(Quarn::Deflate);
  ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(packed.data(), packed.size()), KivUtils::Any()));
  uint8_t buf[1000];
  size_t got = 1;
  EXPECT_FALSE(d->Read(buf, sizeof buf, got));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(d->Read(buf, sizeof buf, got));
  EXPECT_TRUE(d->End());
}

// When zlib refuses the parameters, Begin fails yet the decompressor stays
// begun: reads fail (without touching an input buffer that was never sized),
// End brings it back, and then it can be begun again.
TEST(Decompressor, RefusedParametersLeaveItBegunUntilEnd) {
  const auto text = qt::TextBytes(3000);
  const auto packed = qt::ZlibDeflate(text);
  // 7 is below zlib's smallest window. Raw data allows windows only up to 15, which rules out 47
  // and 16, and INT32_MIN cannot be negated within int32_t.
  for (const DeflateParams& p : {Params(7), Params(47, true), Params(16, true), Params(INT32_MIN, true)}) {
    SCOPED_TRACE(testing::Message() << p.windowBits << (p.raw ? " raw" : ""));
    qt::ProbeStream* probe;
    KivUtils::Stream s = qt::ProbeStream::Make(probe, packed);
    auto d = Decompressor::Create(Quarn::Deflate);
    EXPECT_FALSE(d->Begin(s, p));
    uint8_t buf[4096];
    size_t got = 1;
    EXPECT_FALSE(d->Read(buf, sizeof buf, got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(d->Skip(10));
    // Also needed by the later run: s is reused, and the good Begin can read packed from its start
    // only if nothing has been taken.
    EXPECT_EQ(probe->bytesRead, 0u);
    EXPECT_FALSE(d->Begin(s, KivUtils::Any()));  // still begun
    EXPECT_TRUE(d->End());
    // The refused Begin calls for exactly one End; after it the decompressor is idle.
    EXPECT_FALSE(d->End());
    ASSERT_TRUE(d->Begin(s, KivUtils::Any()));
    EXPECT_EQ(ReadAll(*d, 1000).data, text);
    EXPECT_TRUE(d->End());
  }
}

TEST(Decompressor, CallsInTheWrongStateFailAndChangeNothing) {
  const auto text = qt::TextBytes(50000, 6);
  const auto packed = qt::ZlibDeflate(text);
  for (auto method : {Quarn::None, Quarn::Deflate}) {
    SCOPED_TRACE(method);
    const auto& input = method == Quarn::None ? text : packed;
    auto d = Decompressor::Create(method);
    uint8_t buf[1000];
    size_t got = 77;
    EXPECT_FALSE(d->Read(buf, sizeof buf, got));
    EXPECT_EQ(got, 77u);  // untouched when idle
    EXPECT_FALSE(d->Skip(1));
    // Skipping nothing succeeds even when idle, unlike Skip(1).
    EXPECT_TRUE(d->Skip(0));
    EXPECT_FALSE(d->End());
    EXPECT_EQ(d->GetTotalRead(), 0u);

    // A second Begin is refused and reading goes on where it was.
    ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(input.data(), input.size()), KivUtils::Any()));
    ASSERT_TRUE(d->Read(buf, 600, got));
    ASSERT_EQ(got, 600u);
    // Offers a different, ten-byte source. Had it replaced the first one, the rest read below
    // would not continue at byte 600.
    EXPECT_FALSE(d->Begin(KivUtils::MemStream::OpenOnRef(text.data(), 10), KivUtils::Any()));
    const auto rest = ReadAll(*d, 4096);
    EXPECT_TRUE(rest.ok);
    EXPECT_EQ(rest.data, std::vector<uint8_t>(text.begin() + 600, text.end()));
    EXPECT_TRUE(d->End());
    EXPECT_EQ(d->GetTotalRead(), text.size());
    EXPECT_FALSE(d->Read(buf, sizeof buf, got));

    // A new run counts from zero.
    ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(input.data(), input.size()), KivUtils::Any()));
    EXPECT_EQ(d->GetTotalRead(), 0u);
    ASSERT_TRUE(d->Read(buf, 10, got));
    EXPECT_EQ(d->GetTotalRead(), 10u);
    EXPECT_TRUE(d->End());
  }
}

TEST(Decompressor, SkipPassesOverBytes) {
  const auto text = qt::TextBytes(20000, 14);
  const auto packed = qt::ZlibDeflate(text);
  for (auto method : {Quarn::None, Quarn::Deflate}) {
    SCOPED_TRACE(method);
    const auto& input = method == Quarn::None ? text : packed;
    auto d = Decompressor::Create(method);
    ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(input.data(), input.size()), KivUtils::Any()));
    EXPECT_TRUE(d->Skip(0));
    EXPECT_TRUE(d->Skip(1));
    // 5000 is four pieces of 1024 and one of 904. With the byte skipped before, the next Read
    // starts at 5001 and its 16 bytes bring the total to 5017.
    EXPECT_TRUE(d->Skip(5000));  // several 1 KiB pieces and a partial one
    uint8_t buf[16];
    size_t got = 0;
    ASSERT_TRUE(d->Read(buf, sizeof buf, got));
    ASSERT_EQ(got, sizeof buf);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), std::vector<uint8_t>(text.begin() + 5001, text.begin() + 5017));
    EXPECT_EQ(d->GetTotalRead(), 5017u);
    // Past the end: false, with the bytes before the end consumed.
    EXPECT_FALSE(d->Skip(text.size()));
    EXPECT_EQ(d->GetTotalRead(), text.size());
    EXPECT_TRUE(d->End());
  }
}

// A failed stream read fails the Read; what had been taken is kept, so the
// data continues correctly once the stream reads again.
TEST(Decompressor, FailedStreamReadFailsTheRead) {
  // Noise stays about as large when compressed, so after the first 100000 bytes the input read
  // ahead cannot cover the rest, and the second Read has to go to the failing stream.
  const auto text = qt::RandomBytes(200000, 15);
  const auto packed = qt::ZlibDeflate(text, 1);
  for (auto method : {Quarn::None, Quarn::Deflate}) {
    SCOPED_TRACE(method);
    qt::ProbeStream* probe;
    KivUtils::Stream s = qt::ProbeStream::Make(probe, method == Quarn::None ? text : packed);
    auto d = Decompressor::Create(method);
    ASSERT_TRUE(d->Begin(s, KivUtils::Any()));
    std::vector<uint8_t> out(text.size());
    size_t got = 0;
    ASSERT_TRUE(d->Read(out.data(), 100000, got));
    ASSERT_EQ(got, 100000u);
    probe->failReads = true;
    size_t more = 0;
    EXPECT_FALSE(d->Read(out.data() + got, 100000, more));
    probe->failReads = false;
    // Deflate may still decode buffered input before it fails. Those bytes are already in out, so
    // the rest has to be placed behind them.
    got += more;
    const auto rest = ReadAll(*d, 70000);
    EXPECT_TRUE(rest.ok);
    std::copy(rest.data.begin(), rest.data.end(), out.begin() + static_cast<long>(got));
    EXPECT_EQ(got + rest.data.size(), text.size());
    EXPECT_EQ(out, text);
    EXPECT_TRUE(d->End());
  }
}

TEST(Decompressor, StoreDeliversAtMostTheUncompressedSize) {
  const auto bytes = qt::RandomBytes(10000, 16);
  // 20000 is more than the source holds. Store then ends with a successful short read at 10000
  // bytes, where deflate treats an early end as an error.
  for (uint64_t budget : {uint64_t{0}, uint64_t{2500}, uint64_t{10000}, uint64_t{20000}}) {
    SCOPED_TRACE(budget);
    auto d = Decompressor::Create(Quarn::None);
    // The raw deflate parameters mean nothing to store and must not make Begin fail or change the
    // bytes.
    ASSERT_TRUE(d->Begin(KivUtils::MemStream::OpenOnRef(bytes.data(), bytes.size()), budget, budget,
                         KivUtils::Any(Params(15, true))));
    const auto r = ReadAll(*d, 999);
    EXPECT_TRUE(r.ok);
    const size_t expect = static_cast<size_t>(std::min<uint64_t>(budget, bytes.size()));
    EXPECT_EQ(r.data, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(expect)));
    EXPECT_EQ(d->GetTotalRead(), expect);
  }
}

}  // namespace
