// HBZCompressJPEG: the header markers it writes (checked with the tests' own
// marker walker), the parameters it maps onto libjpeg, the blocks it hands
// out and how it fails.
#include "jpeg_test_util.h"

#include <numeric>

namespace {

using namespace quarn::jpeg_test;

// Keeps the APP0 to APP15 codes in file order with repeats, so comparing the result with a list
// checks presence, order and number at once.
std::vector<uint8_t> AppMarkers(const std::vector<Segment>& segments) {
  std::vector<uint8_t> apps;
  for (const Segment& s : segments)
    if (s.marker >= 0xE0 && s.marker <= 0xEF) apps.push_back(s.marker);
  return apps;
}

// The returned pointer points into the vector passed in, so callers keep the result of WalkMarkers
// in a named variable first. Baseline (0xC0) and progressive (0xC2) frames are recognised; other
// frame types give null.
const Segment* Frame(const std::vector<Segment>& segments) {
  for (const Segment& s : segments)
    if (s.marker == 0xC0 || s.marker == 0xC2) return &s;
  return nullptr;
}

TEST(JpegCompress, HeaderMarkersFollowTheInputKind) {
  MarkerSource exif{std::vector<uint8_t>(40, 0x11)};
  MarkerSource icc{std::vector<uint8_t>(50, 0x22)};
  struct Case {
    int bits;
    bool extras;  // with an EXIF block and an ICC profile
    std::vector<uint8_t> apps;
    int frameComponents;
  };
  // JFIF goes with one and three components, the APP13 and APP14 pair with four, and two
  // components get no marker of their own. EXIF and ICC come after JFIF but before APP13, which is
  // why 32 bits with extras expects E1, E2, ED, EE.
  const Case cases[] = {
      {8, false, {0xE0}, 1},
      {24, false, {0xE0}, 3},
      {32, false, {0xED, 0xEE}, 4},
      {16, false, {}, 2},
      {8, true, {0xE0, 0xE1, 0xE2}, 1},
      {24, true, {0xE0, 0xE1, 0xE2}, 3},
      {32, true, {0xE1, 0xE2, 0xED, 0xEE}, 4},
      {16, true, {0xE1, 0xE2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, extras " << c.extras);
    const Image img = PhotoLike(37, 21, c.bits / 8);
    JpegCompressParams p = Params(img);
    if (c.extras) {
      // Both sources are shared by the cases, so their counters go back to zero before another
      // file is made from them.
      exif.taken = icc.taken = 0;
      p.exifLength = 40, p.exifContext = &exif, p.exifCallback = MarkerSource::Fill;
      p.iccLength = 50, p.iccContext = &icc, p.iccCallback = MarkerSource::Fill;
    }
    const CompressRun run = Compress(img, p);
    ASSERT_EQ(run.result, 1);
    const auto segments = WalkMarkers(run.out);
    EXPECT_EQ(AppMarkers(segments), c.apps);
    const Segment* frame = Frame(segments);
    ASSERT_NE(frame, nullptr);
    // The frame data starts with one byte of precision, two of height and two of width, so the
    // component count is at index 5.
    EXPECT_EQ(frame->data.at(5), c.frameComponents);
    // The extra markers come straight after SOI / JFIF, before any table.
    for (size_t i = 0; i <= c.apps.size(); ++i)
      EXPECT_EQ(segments[i].marker, i == 0 ? 0xD8 : c.apps[i - 1]);
    // The file has to end with EOI (FF D9), which shows that the last, partly filled block was
    // handed out too.
    EXPECT_EQ(run.out[run.out.size() - 2], 0xFF);
    EXPECT_EQ(run.out.back(), 0xD9);
  }
}

TEST(JpegCompress, JfifResolutionAndAdobeMarkersHoldTheDensities) {
  struct Case {
    uint32_t xRes, yRes;
    unsigned xDpi, yDpi;
  };
  // Resolutions are dots per kilometre, so dpi is the value times 0.0000254, rounded to nearest:
  // 2834645 gives 71.99998 and must be written as 72, where cutting off would give 71. In the last
  // case the results would be about 109092 and 76200, both above what 16 bits hold.
  const Case cases[] = {
      {11811023, 11811023, 300, 300},
      {2834645, 5905511, 72, 150},
      {47244094, 118110236, 1200, 3000},
      {0, 39370, 0, 1},
      // Beyond the 16-bit field: held at its largest value, not wrapped.
      {0xFFFFFFFF, 3000000000u, 65535, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.xRes << " x " << c.yRes);
    const Image gray = PhotoLike(16, 16, 1);
    JpegCompressParams p = Params(gray);
    p.xResolution = c.xRes;
    p.yResolution = c.yRes;
    const auto graySegments = WalkMarkers(Compress(gray, p).out);
    const Segment* jfif = FindMarker(graySegments, 0xE0);
    ASSERT_NE(jfif, nullptr);
    // After the identifier come version 1.1, unit 1 (dots per inch), two big-endian densities and
    // an empty thumbnail. 300 dpi is stored as 0x01, 0x2C.
    const std::vector<uint8_t> expectJfif = {'J',
                                             'F',
                                             'I',
                                             'F',
                                             0,
                                             1,
                                             1,
                                             1,
                                             static_cast<uint8_t>(c.xDpi >> 8),
                                             static_cast<uint8_t>(c.xDpi),
                                             static_cast<uint8_t>(c.yDpi >> 8),
                                             static_cast<uint8_t>(c.yDpi),
                                             0,
                                             0};
    EXPECT_EQ(jfif->data, expectJfif);

    const Image cmyk = PhotoLike(16, 16, 4);
    // Params builds a new record for the four-component image, so both resolutions have to be set
    // again.
    p = Params(cmyk);
    p.xResolution = c.xRes;
    p.yResolution = c.yRes;
    const auto segments = WalkMarkers(Compress(cmyk, p).out);
    const Segment* app13 = FindMarker(segments, 0xED);
    const Segment* app14 = FindMarker(segments, 0xEE);
    ASSERT_NE(app13, nullptr);
    ASSERT_NE(app14, nullptr);
    // The Photoshop identifier with its zero (14 bytes), "8BIM" (4), resource 0x03ED (2), an empty
    // padded name (2) and a four-byte size of 16 make 26 bytes. With the 16-byte record and the
    // length field itself that is 26 + 16 + 2 = 44.
    std::vector<uint8_t> expect13 = {'P',  'h',  'o', 't', 'o', 's', 'h', 'o', 'p',
                                     ' ',  '3',  '.', '0', 0,   '8', 'B', 'I', 'M',
                                     0x03, 0xED, 0,   0,   0,   0,   0,   16};
    // Each resolution is a 16.16 fixed-point number with a zero fraction, followed by the code for
    // pixels per inch and a display unit, both 1. 300 dpi becomes 01 2C 00 00.
    const uint8_t record[16] = {
        static_cast<uint8_t>(c.xDpi >> 8), static_cast<uint8_t>(c.xDpi), 0, 0, 0, 1, 0, 1,
        static_cast<uint8_t>(c.yDpi >> 8), static_cast<uint8_t>(c.yDpi), 0, 0, 0, 1, 0, 1};
    expect13.insert(expect13.end(), record, record + 16);
    EXPECT_EQ(app13->length, 44u);
    EXPECT_EQ(app13->data, expect13);
    // Version 100, two empty flag words and transform 0, which tells readers that the four
    // components are plain CMYK and not YCCK.
    const std::vector<uint8_t> expect14 = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
    EXPECT_EQ(app14->length, 14u);
    EXPECT_EQ(app14->data, expect14);
  }
}

TEST(JpegCompress, ExifBlockIsCappedAndFetchedInPieces) {
  struct Case {
    int32_t length;
    int32_t embedded;
  };
  // The lengths sit on the edges: 16129 is one byte more than a single request may ask for, 65024
  // is the most that is embedded, and of 70000 bytes the last 4976 are dropped.
  for (const Case c : {Case{1, 1}, Case{16129, 16129}, Case{65024, 65024}, Case{70000, 65024}}) {
    SCOPED_TRACE(c.length);
    MarkerSource exif{quarn::test::RandomBytes(static_cast<size_t>(c.length), 3)};
    const Image img = PhotoLike(20, 10, 3);
    JpegCompressParams p = Params(img);
    p.exifLength = c.length;
    p.exifContext = &exif;
    p.exifCallback = MarkerSource::Fill;
    const CompressRun run = Compress(img, p);
    ASSERT_EQ(run.result, 1);
    // The requests add up to the embedded length, so the source is not asked for bytes that would
    // be thrown away. For 65024 bytes at no more than 16128 a time that takes at least five
    // requests.
    EXPECT_EQ(std::accumulate(exif.requests.begin(), exif.requests.end(), 0), c.embedded);
    for (int32_t r : exif.requests) EXPECT_LE(r, 16128);
    const auto segments = WalkMarkers(run.out);
    const Segment* app1 = FindMarker(segments, 0xE1);
    ASSERT_NE(app1, nullptr);
    // The length field counts its own two bytes and the six of the identifier: 65024 + 8 = 65032,
    // still within 16 bits.
    EXPECT_EQ(app1->length, static_cast<unsigned>(c.embedded + 8));
    std::vector<uint8_t> expect = {'E', 'x', 'i', 'f', 0, 0};
    expect.insert(expect.end(), exif.bytes.begin(), exif.bytes.begin() + c.embedded);
    EXPECT_EQ(app1->data, expect);
  }
}

TEST(JpegCompress, IccProfileIsSplitIntoNumberedChunks) {
  struct Case {
    int32_t length;
    std::vector<size_t> chunks;
  };
  // A chunk holds at most 64512 profile bytes, so 64513 spills one byte into a second marker, and
  // 150000 leaves 150000 - 2 * 64512 = 20976 for the third.
  const Case cases[] = {
      {1, {1}},
      {64512, {64512}},
      {64513, {64512, 1}},
      {150000, {64512, 64512, 20976}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    MarkerSource icc{quarn::test::RandomBytes(static_cast<size_t>(c.length), 5)};
    const Image img = PhotoLike(20, 10, 1);
    JpegCompressParams p = Params(img);
    p.iccLength = c.length;
    p.iccContext = &icc;
    p.iccCallback = MarkerSource::Fill;
    const CompressRun run = Compress(img, p);
    ASSERT_EQ(run.result, 1);
    for (int32_t r : icc.requests) EXPECT_LE(r, 16128);
    const auto segments = WalkMarkers(run.out);
    std::vector<uint8_t> profile;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // The index picks the i-th APP2 marker in file order, counted from zero, so the profile is
      // put together again in the order a reader meets the chunks.
      const Segment* m = FindMarker(segments, 0xE2, i);
      ASSERT_NE(m, nullptr) << "marker " << i + 1;
      // Beside the chunk, the length counts itself (2), the identifier with its zero (12) and the
      // chunk number and count (2). The segment data lacks the length field, hence 14 below.
      EXPECT_EQ(m->length, c.chunks[i] + 16);
      ASSERT_EQ(m->data.size(), c.chunks[i] + 14);
      EXPECT_EQ(std::string(m->data.begin(), m->data.begin() + 12),
                std::string("ICC_PROFILE\0", 12));
      // Chunk numbers start at 1, and every marker repeats the total.
      EXPECT_EQ(m->data[12], i + 1);
      EXPECT_EQ(m->data[13], c.chunks.size());
      profile.insert(profile.end(), m->data.begin() + 14, m->data.end());
    }
    // No marker may follow the expected ones, for example an empty one after a profile of exactly
    // 64512 bytes.
    EXPECT_EQ(FindMarker(segments, 0xE2, c.chunks.size()), nullptr);
    EXPECT_EQ(profile, icc.bytes);
  }
}

TEST(JpegCompress, MarkersThatCannotBeWrittenAreLeftOut) {
  const Image img = PhotoLike(20, 10, 3);
  MarkerSource source;
  struct Case {
    const char* what;
    int32_t iccLength, exifLength;
    bool callbacks;
  };
  // The chunk count is one byte, so 255 chunks of 64512 are the limit. One byte more leaves the
  // whole profile out instead of cutting it short, and the call still succeeds.
  const Case cases[] = {
      {"profile needing 256 markers", 255 * 64512 + 1, 0, true},
      {"negative lengths", -5, -70000, true},
      {"lengths without callbacks", 100, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The source is shared, so requests from an earlier case must not count against this one.
    source.requests.clear();
    JpegCompressParams p = Params(img);
    p.iccLength = c.iccLength;
    p.exifLength = c.exifLength;
    if (c.callbacks) {
      p.iccContext = p.exifContext = &source;
      p.iccCallback = p.exifCallback = MarkerSource::Fill;
    }
    const CompressRun run = Compress(img, p);
    ASSERT_EQ(run.result, 1);
    EXPECT_EQ(AppMarkers(WalkMarkers(run.out)), std::vector<uint8_t>{0xE0});
    // The decision falls before any data is fetched: a marker that is left out costs its source no
    // call.
    EXPECT_TRUE(source.requests.empty());
  }
}

TEST(JpegCompress, QualityIsClampedAndChangesTheFile) {
  const Image img = PhotoLike(64, 48, 3);
  const auto q1 = Encode(img, 1), q100 = Encode(img, 100);
  // Equal inputs give equal bytes, so whole files can be compared: 0 and -40 act as quality 1, and
  // 150 acts as 100.
  EXPECT_EQ(Encode(img, 0), q1);
  EXPECT_EQ(Encode(img, -40), q1);
  EXPECT_EQ(Encode(img, 150), q100);
  EXPECT_LT(q1.size(), Encode(img, 50).size());
  EXPECT_LT(Encode(img, 50).size(), q100.size());
}

TEST(JpegCompress, SamplingProgressionAndHuffmanOptions) {
  const Image img = PhotoLike(64, 48, 3);
  struct Case {
    const char* what;
    int fullChroma, progressive;
    uint8_t optimize;
    uint8_t frameMarker, lumaSampling;
  };
  // The sampling byte holds the horizontal factor in the high half and the vertical in the low:
  // 0x22 means luma at twice the chroma resolution both ways, 0x11 equal resolution. Just the
  // value 1 turns full chroma on; 2 is treated like 0.
  const Case cases[] = {
      {"default", 0, 0, 0, 0xC0, 0x22},
      {"full chroma", 1, 0, 0, 0xC0, 0x11},
      {"fullChroma 2 keeps subsampling", 2, 0, 0, 0xC0, 0x22},
      {"progressive", 0, 1, 0, 0xC2, 0x22},
      {"progressive, full chroma", 1, 1, 0, 0xC2, 0x11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JpegCompressParams p = Params(img);
    p.fullChroma = c.fullChroma;
    p.progressive = c.progressive;
    p.optimize = c.optimize;
    const CompressRun run = Compress(img, p);
    ASSERT_EQ(run.result, 1);
    const auto segments = WalkMarkers(run.out);
    const Segment* frame = Frame(segments);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->marker, c.frameMarker);
    // Component entries start at index 6 with three bytes each (identifier, sampling, table),
    // which puts the first sampling byte at 7 and the second at 10.
    EXPECT_EQ(frame->data.at(7), c.lumaSampling);  // first component's sampling factors
    EXPECT_EQ(frame->data.at(10), 0x11);           // second component
  }

  // Optimised tables change only the entropy coding: same pixels, fewer bytes.
  JpegCompressParams p = Params(img);
  const CompressRun plain = Compress(img, p);
  p.optimize = 1;
  const CompressRun optimized = Compress(img, p);
  ASSERT_EQ(optimized.result, 1);
  EXPECT_LT(optimized.out.size(), plain.out.size());
  EXPECT_EQ(Decode(optimized.out).pixels, Decode(plain.out).pixels);
}

TEST(JpegCompress, SmoothingIsAppliedWithinLibjpegsRange) {
  const Image img = PhotoLike(48, 32, 3);
  JpegCompressParams p = Params(img);
  const auto none = Compress(img, p).out;
  // The same record is used again with nothing but the smoothing changed, so differences between
  // the files come from it alone. Values are held to 0 to 100: 5000 must match 100, and -7 must
  // match the unsmoothed file.
  p.smoothing = 50;
  const auto some = Compress(img, p).out;
  p.smoothing = 100;
  const auto most = Compress(img, p).out;
  p.smoothing = 5000;
  const auto beyond = Compress(img, p).out;
  p.smoothing = -7;
  const auto negative = Compress(img, p).out;
  EXPECT_NE(none, some);
  EXPECT_NE(some, most);
  EXPECT_EQ(beyond, most);
  EXPECT_EQ(negative, none);
}

TEST(JpegCompress, OutputLeavesInFullBlocks) {
  const Image img = PhotoLike(300, 200, 3);
  const CompressRun run = Compress(img, Params(img, 95));
  ASSERT_EQ(run.result, 1);
  // Ensures that the loop below, which leaves out the last block, checks at least two full ones.
  ASSERT_GT(run.blocks.size(), 2u);
  for (size_t i = 0; i + 1 < run.blocks.size(); ++i)
    EXPECT_EQ(run.blocks[i], 4096u) << "block " << i;
  // An empty final write is not allowed, even when the data ends on a block boundary.
  EXPECT_GT(run.blocks.back(), 0u);
  EXPECT_LE(run.blocks.back(), 4096u);
  // Each row is asked for once, in order from 0, with no repeats or look-ahead.
  EXPECT_EQ(run.rowCalls, img.height);
  for (uint32_t i = 0; i < img.height; ++i) ASSERT_EQ(run.rowIndexes[i], i);
}

TEST(JpegCompress, FailuresReturnZeroAndStopEarly) {
  const Image img = PhotoLike(40, 30, 3);
  struct Case {
    const char* what;
    uint32_t width, height;
    int bits;
    int64_t failRowAt, refuseWriteAt;
    uint32_t rowCalls;
    bool anyOutput;
  };
  // A row or write index of -1 means the callback does not fail. Bits are divided by 8, so 4 bits
  // give no component and 88 give eleven, one above libjpeg's limit of ten; 65501 is one above its
  // largest dimension. Failing at row 5 still counts that call, hence 6. The refused write comes
  // after all 30 rows because the small file fits in one block.
  const Case cases[] = {
      {"width 0", 0, 30, 24, -1, -1, 0, false},
      {"height 0", 40, 0, 24, -1, -1, 0, false},
      {"width above the limit", 65501, 30, 24, -1, -1, 0, false},
      {"height above the limit", 40, 70000, 24, -1, -1, 0, false},
      {"no components", 40, 30, 4, -1, -1, 0, false},
      {"negative bits", 40, 30, -24, -1, -1, 0, false},
      {"eleven components", 40, 30, 88, -1, -1, 0, false},
      {"get-row fails at row 5", 40, 30, 24, 5, -1, 6, false},
      {"write refuses the first block", 40, 30, 24, -1, 0, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompressRun run;
    run.image = &img;
    run.failRowAt = c.failRowAt;
    run.refuseWriteAt = c.refuseWriteAt;
    // The record starts out valid for the image, so the overridden size or depth is the sole
    // reason for a refusal.
    JpegCompressParams p = Params(img);
    p.width = c.width;
    p.height = c.height;
    p.bitsPerPixel = c.bits;
    EXPECT_EQ(HBZCompressJPEG(CompressRun::GetRow, CompressRun::Write, &p, &run), 0);
    EXPECT_EQ(run.rowCalls, c.rowCalls);
    EXPECT_EQ(!run.out.empty(), c.anyOutput);
  }

  // A failure after full blocks went out: those stay written, the trailer
  // does not follow.
  const Image big = PhotoLike(400, 300, 3);
  CompressRun run;
  run.image = &big;
  run.failRowAt = 250;
  JpegCompressParams p = Params(big, 100);
  EXPECT_EQ(HBZCompressJPEG(CompressRun::GetRow, CompressRun::Write, &p, &run), 0);
  ASSERT_FALSE(run.blocks.empty());
  // A partly filled buffer is dropped on failure, so whatever went out is whole blocks.
  for (uint64_t b : run.blocks) EXPECT_EQ(b, 4096u);
}

TEST(JpegCompress, MissingCallbacksDoNothing) {
  const Image img = PhotoLike(8, 8, 1);
  CompressRun run;
  run.image = &img;
  const JpegCompressParams p = Params(img);
  // Without a callback the call reports 1 although it produces nothing, so a result of 1 alone
  // does not prove that a file was written.
  EXPECT_EQ(HBZCompressJPEG(nullptr, CompressRun::Write, &p, &run), 1);
  EXPECT_EQ(HBZCompressJPEG(CompressRun::GetRow, nullptr, &p, &run), 1);
  // The parameters are not even looked at.
  EXPECT_EQ(HBZCompressJPEG(nullptr, nullptr, nullptr, nullptr), 1);
  // With the callbacks, missing parameters are a failure.
  EXPECT_EQ(HBZCompressJPEG(CompressRun::GetRow, CompressRun::Write, nullptr, &run), 0);
  EXPECT_EQ(run.rowCalls, 0u);
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
