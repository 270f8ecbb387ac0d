// Images through the module and back: lossless coding is exact, lossy coding
// keeps to its target size, and the calls refuse what they cannot do.
#include "module_util.h"

namespace {

using namespace jp2mod;

struct Shape {
  uint32_t width, height;
  int components;
  // 1 wraps the codestream in a JP2 file, 0 leaves it bare.
  int fileFormat;
};

// Test names must be unique within the suite and made of letters, digits and underscores, so
// Shape{7, 5, 3, 1} becomes 7x5x3_jp2. The format belongs in the name because 7x5x3 occurs with
// both.
std::string ShapeName(const testing::TestParamInfo<Shape>& info) {
  const Shape& s = info.param;
  return std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
         std::to_string(s.components) + (s.fileFormat ? "_jp2" : "_j2k");
}

class Jp2ModuleLossless : public testing::TestWithParam<Shape> {};

TEST_P(Jp2ModuleLossless, RoundTripIsExact) {
  const Shape s = GetParam();
  // The seed follows from the shape, so a failing case can be repeated with the same pixels; 7 by
  // 5 gives 7 * 31 + 5 = 222.
  const Image img = PhotoLike(s.width, s.height, s.components, s.width * 31 + s.height);
  EncodeOptions o;
  o.fileFormat = s.fileFormat;
  const Encoded e = Encode(img, o);
  ASSERT_EQ(e.result, 0);
  const Decoded d = Decode(e.bytes);
  ASSERT_EQ(d.start, 0);
  EXPECT_EQ(d.width, s.width);
  EXPECT_EQ(d.height, s.height);
  EXPECT_EQ(d.components, s.components);
  ASSERT_EQ(d.image, 0);
  // Compared separately from the pixels, because a row delivered twice would still leave a correct
  // image.
  EXPECT_TRUE(d.rowsInOrder);
  EXPECT_TRUE(d.img.pixels == img.pixels);
  // Coder and decoder are both closed by now, so a block still counted is one the module never
  // released.
  EXPECT_EQ(liveBlocks.load(), 0);
}

// The shapes run from a single pixel through one-row and one-column images to odd sizes. The last
// one is 16390 wide and so passes the default tile width of 16383 by 7 columns.
INSTANTIATE_TEST_SUITE_P(Shapes, Jp2ModuleLossless,
                         testing::Values(Shape{1, 1, 1, 1}, Shape{1, 1, 3, 1}, Shape{2, 3, 1, 1},
                                         Shape{7, 5, 3, 1}, Shape{17, 1, 1, 1}, Shape{1, 31, 3, 1},
                                         Shape{64, 64, 1, 1}, Shape{129, 77, 3, 1},
                                         Shape{333, 257, 1, 1}, Shape{301, 203, 3, 1},
                                         Shape{1, 1, 1, 0}, Shape{7, 5, 3, 0}, Shape{129, 77, 1, 0},
                                         Shape{16390, 3, 1, 1}),
                         ShapeName);

// Settings that change the codestream's layout but not its pixels.
struct Layout {
  const char* name;
  // These go unchanged into the EncodeOptions fields of the same names.
  uint32_t tile, layers, xOffset, yOffset;
};

class Jp2ModuleLosslessLayout : public testing::TestWithParam<Layout> {};

TEST_P(Jp2ModuleLosslessLayout, RoundTripIsExact) {
  const Layout l = GetParam();
  // Grey and colour are both run for each layout; the value streamed into the checks tells which
  // one failed.
  for (int components : {1, 3}) {
    const Image img = PhotoLike(203, 150, components);
    EncodeOptions o;
    o.tile = l.tile;
    o.layers = l.layers;
    o.xOffset = l.xOffset;
    o.yOffset = l.yOffset;
    const Encoded e = Encode(img, o);
    ASSERT_EQ(e.result, 0) << components;
    const Decoded d = Decode(e.bytes);
    ASSERT_EQ(d.image, 0) << components;
    // The reported size must be that of the image alone, even where the layout sets an offset.
    EXPECT_EQ(d.width, 203);
    EXPECT_EQ(d.height, 150);
    EXPECT_TRUE(d.img.pixels == img.pixels) << components;
  }
}

// On the 203 by 150 image, tiles of 7 make 29 columns and 22 rows, 638 tiles in all. Tiles of 50
// without an offset leave a last column only 3 pixels wide, which is the narrow edge meant in the
// name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Jp2ModuleLosslessLayout,
    testing::Values(Layout{"tiles64", 64, 1, 0, 0}, Layout{"tiles7", 7, 1, 0, 0},
                    Layout{"oneTile", 0, 1, 0, 0}, Layout{"layers3", 16383, 3, 0, 0},
                    Layout{"offset", 16383, 1, 5, 3}, Layout{"offsetTiles", 50, 2, 1001, 7},
                    Layout{"narrowEdgeTiles", 50, 2, 0, 0},
                    Layout{"narrowEdgeTilesOffset", 50, 1, 0, 7}),
    [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

struct Target {
  const char* name;
  uint32_t width, height;
  int components;
  int64_t target;  // 0: a seventh of the raw size
  bool reversible;
  uint32_t layers;
  // Lowest acceptable Psnr in decibels; the real value must be strictly above it.
  double minPsnr;
};

class Jp2ModuleLossy : public testing::TestWithParam<Target> {};

TEST_P(Jp2ModuleLossy, CodestreamKeepsToTarget) {
  const Target t = GetParam();
  const Image img = PhotoLike(t.width, t.height, t.components, 3);
  // For grey_seventh this is 65536 / 7 = 9362 bytes, so the codestream may have from 7957 to 9362
  // bytes.
  const int64_t target = t.target ? t.target : int64_t(img.pixels.size() / 7);
  EncodeOptions o;
  o.reversible = t.reversible;
  o.target = target;
  o.layers = t.layers;
  const Encoded e = Encode(img, o);
  ASSERT_EQ(e.result, 0);
  // Only the codestream is measured, because the target does not count the boxes around it.
  const size_t size = Codestream(e.bytes).size();
  RecordProperty("codestream", int(size));
  RecordProperty("target", int(target));
  EXPECT_LE(size, size_t(target));
  // The lower bound catches a coder that meets the limit by throwing away far more than it has to.
  EXPECT_GE(size, size_t(target * 0.85));
  const Decoded d = Decode(e.bytes);
  ASSERT_EQ(d.image, 0);
  EXPECT_EQ(d.width, t.width);
  EXPECT_EQ(d.height, t.height);
  EXPECT_EQ(d.components, t.components);
  EXPECT_GT(Psnr(img, d.img), t.minPsnr);
  // An exact result would mean that the target never forced any loss, and the case would test
  // nothing. This holds for the reversible cases too.
  EXPECT_FALSE(d.img.pixels == img.pixels);
}

// The quality floors drop with the budget: rgb_large_500 squeezes 2359296 raw bytes into 500, a
// ratio of more than 4700 to 1, and need only exceed 10 dB.
INSTANTIATE_TEST_SUITE_P(
    Targets, Jp2ModuleLossy,
    testing::Values(Target{"grey_seventh", 256, 256, 1, 0, false, 1, 30},
                    Target{"rgb_seventh", 320, 240, 3, 0, false, 1, 30},
                    Target{"rgb_odd_seventh", 513, 301, 3, 0, false, 1, 30},
                    Target{"grey_500", 256, 256, 1, 500, false, 1, 15},
                    Target{"rgb_500", 320, 240, 3, 500, false, 1, 12},
                    Target{"rgb_large_500", 1024, 768, 3, 500, false, 1, 10},
                    Target{"rgb_seventh_reversible", 320, 240, 3, 0, true, 1, 30},
                    Target{"rgb_seventh_layers", 320, 240, 3, 0, false, 4, 30},
                    Target{"grey_2000_reversible", 200, 100, 1, 2000, true, 1, 18}),
    [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// A target the image already fits is no limit.
TEST(Jp2ModuleLossy, TargetAboveRawSizeIsLossless) {
  const Image img = PhotoLike(40, 30, 3);
  EncodeOptions o;
  // The raw image has 3600 bytes, so the target is 7200. The coding stays reversible by default,
  // and a limit this high must not cost any pixel.
  o.target = int64_t(img.pixels.size()) * 2;
  const Encoded e = Encode(img, o);
  ASSERT_EQ(e.result, 0);
  const Decoded d = Decode(e.bytes);
  ASSERT_EQ(d.image, 0);
  EXPECT_TRUE(d.img.pixels == img.pixels);
}

TEST(Jp2ModuleLossy, IrreversibleWithoutTargetIsClose) {
  const Image img = PhotoLike(120, 90, 3);
  EncodeOptions o;
  // The target stays 0, so the only loss is that of the irreversible coding itself.
  o.reversible = false;
  const Encoded e = Encode(img, o);
  ASSERT_EQ(e.result, 0);
  const Decoded d = Decode(e.bytes);
  ASSERT_EQ(d.image, 0);
  // 45 dB corresponds to a mean squared error of about 2, which is an error of one or two levels
  // per sample.
  EXPECT_GT(Psnr(img, d.img), 45);
}

// The read callback may hand the file over in pieces of any size.
TEST(Jp2ModuleDecode, SmallReads) {
  const Image img = PhotoLike(61, 47, 3);
  const Encoded e = Encode(img);
  ASSERT_EQ(e.result, 0);
  // With a chunk of 1 even the header arrives byte by byte, so the module must go on asking after
  // a short read and take only 0 as the end.
  for (uint32_t chunk : {1u, 7u, 4096u}) {
    DecodeOptions o;
    o.chunk = chunk;
    const Decoded d = Decode(e.bytes, o);
    ASSERT_EQ(d.image, 0) << chunk;
    EXPECT_TRUE(d.img.pixels == img.pixels) << chunk;
  }
}

// libquarn may unload the module between reading the header and decoding.
TEST(Jp2ModuleDecode, HandleOutlivesUnload) {
  const Image img = PhotoLike(80, 60, 1);
  const Encoded e = Encode(img);
  ASSERT_EQ(e.result, 0);
  DecodeOptions o;
  // The reload happens inside Decode, after the size has been read and while the handle is still
  // open.
  o.reload = true;
  const Decoded d = Decode(e.bytes, o);
  ASSERT_EQ(d.image, 0);
  EXPECT_TRUE(d.img.pixels == img.pixels);
}

// Once loaded, the module stays mapped when its last reference goes (-z
// nodelete; pinned on Windows), so no handle can outlive its code.
TEST(Jp2ModuleDecode, StaysMappedAfterTheLastUnload) {
  Module& m = M();
  ASSERT_TRUE(m.lib);
  // Gives up the reference that the shared Module holds, so whatever keeps the module mapped now
  // is not this program's load.
  m.Unload();
  EXPECT_TRUE(ModuleMapped());
  // The other tests use the same Module object and would find lib null without this.
  ASSERT_TRUE(m.Load());
}

TEST(Jp2ModuleDecode, PropertiesBeyondSize) {
  struct Case {
    int components, fileFormat;
    // The expected colour space. The bare codestream of the last case is expected to report 0,
    // although the image has three components.
    intptr_t colour;
  } cases[] = {{1, 1, JP2_COLOUR_GREY}, {3, 1, JP2_COLOUR_SRGB}, {3, 0, 0}};
  for (const Case& c : cases) {
    EncodeOptions o;
    o.fileFormat = c.fileFormat;
    const Encoded e = Encode(PhotoLike(9, 9, c.components), o);
    ASSERT_EQ(e.result, 0);
    // The decoder is opened by hand because Decode would set the row callback and close the handle
    // before the refusals below could be tried.
    ByteSource source{&e.bytes, 0, 1u << 30};
    void* h = nullptr;
    ASSERT_EQ(M().decompressStart(&h, Alloc, nullptr, Release, nullptr,
                                  reinterpret_cast<void*>(&Read), &source),
              0);
    // Starting from -1 exposes a call that reports success without storing a value.
    intptr_t colour = -1, format = -1, bits = -1;
    EXPECT_EQ(
        M().decompressGetProp(h, JP2_PROP_COLOUR_SPACE, &colour, JP2_ALL_TILES, JP2_ALL_COMPONENTS),
        0);
    EXPECT_EQ(
        M().decompressGetProp(h, JP2_PROP_FILE_FORMAT, &format, JP2_ALL_TILES, JP2_ALL_COMPONENTS),
        0);
    EXPECT_EQ(M().decompressGetProp(h, JP2_PROP_BITS_PER_COMPONENT, &bits, JP2_ALL_TILES,
                                    JP2_ALL_COMPONENTS),
              0);
    EXPECT_EQ(colour, c.colour);
    EXPECT_EQ(format, c.fileFormat);
    EXPECT_EQ(bits, 8);
    intptr_t unused = 0;
    // The refusals in turn are an unknown property, a single tile in place of all tiles, and no
    // place for the value.
    EXPECT_NE(M().decompressGetProp(h, 999, &unused, JP2_ALL_TILES, JP2_ALL_COMPONENTS), 0);
    EXPECT_NE(M().decompressGetProp(h, JP2_PROP_IMAGE_WIDTH, &unused, 0, JP2_ALL_COMPONENTS), 0);
    EXPECT_NE(
        M().decompressGetProp(h, JP2_PROP_IMAGE_WIDTH, nullptr, JP2_ALL_TILES, JP2_ALL_COMPONENTS),
        0);
    EXPECT_NE(M().decompressSetProp(h, 999, 0), 0);
    EXPECT_NE(M().decompressImage(h), 0) << "no row callback yet";
    // The handle must still be closed after the refused decode, or the final block count would not
    // be zero.
    M().decompressEnd(h);
  }
  EXPECT_EQ(liveBlocks.load(), 0);
}

// Each callback can stop the work, and the module then reports failure.
TEST(Jp2ModuleCallbacks, AbortsAreFailures) {
  const Image img = PhotoLike(30, 20, 3);
  EncodeOptions stopAtRow;
  // Counted from zero, so the twelfth of the 20 rows is refused.
  stopAtRow.abortAtRow = 11;
  const Encoded stopped = Encode(img, stopAtRow);
  EXPECT_NE(stopped.result, 0);
  // Nothing may reach the write callback before the module has all the rows, so a stopped
  // compression leaves no partial file.
  EXPECT_TRUE(stopped.bytes.empty());

  EncodeOptions refuseWrites;
  refuseWrites.failWrites = true;
  const Encoded refused = Encode(img, refuseWrites);
  EXPECT_NE(refused.result, 0);
  EXPECT_EQ(refused.writes, 1) << "nothing is written after a refused write";

  const Encoded e = Encode(img);
  ASSERT_EQ(e.result, 0);
  DecodeOptions stopRows;
  // Counted from one here, so the decoder is stopped at the fifth row.
  stopRows.abortAtRow = 5;
  const Decoded d = Decode(e.bytes, stopRows);
  // Opening succeeds because the row callback plays no part in it; the abort shows only in the
  // image status.
  EXPECT_EQ(d.start, 0);
  EXPECT_NE(d.image, 0);
  EXPECT_EQ(liveBlocks.load(), 0);
}

TEST(Jp2ModuleCallbacks, BadReadResultsAreFailures) {
  struct Reader {
    static int32_t Negative(void*, uint8_t*, uint32_t) { return -1; }
    // Claims one byte more than there was room for, without writing any, to check that the module
    // does not believe the count.
    static int32_t TooMany(void*, uint8_t*, uint32_t capacity) { return int32_t(capacity + 1); }
  };
  for (ReadProc read : {&Reader::Negative, &Reader::TooMany}) {
    // Starts as a non-null value so that the check below proves the failed start cleared it.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_NE(M().decompressStart(&h, Alloc, nullptr, Release, nullptr,
                                  reinterpret_cast<void*>(read), nullptr),
              0);
    EXPECT_EQ(h, nullptr);
  }
  void* h = nullptr;
  // Having no read callback at all must be refused as well.
  EXPECT_NE(M().decompressStart(&h, Alloc, nullptr, Release, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(liveBlocks.load(), 0);
}

TEST(Jp2ModuleProperties, RefusedSettings) {
  // Each case breaks one rule: a value out of range, a null callback, a single tile or component
  // in place of all, an unknown property, or one that belongs to decoding.
  struct Case {
    int32_t id;
    intptr_t value;
    uint32_t tile;
    uint16_t component;
  } cases[] = {
      {JP2_PROP_BITS_PER_COMPONENT, 16, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_COLOUR_SPACE, JP2_COLOUR_SRGB, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_FILE_FORMAT, 2, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_REVERSIBLE, 2, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_LAYERS, 0, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_LAYERS, 33, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_WIDTH, 0, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_HEIGHT, -1, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_TARGET_SIZE, -5, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_INPUT, 0, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_WIDTH, 10, 0, JP2_ALL_COMPONENTS},
      {JP2_PROP_WIDTH, 10, JP2_ALL_TILES, 0},
      {999, 0, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
      {JP2_PROP_PUT_ROW, 0, JP2_ALL_TILES, JP2_ALL_COMPONENTS},
  };
  void* h = nullptr;
  // Opened for one component, which is what makes the sRGB case above a mismatch.
  ASSERT_EQ(M().compressStart(&h, Alloc, nullptr, Release, nullptr, 1), 0);
  // All the cases share one handle, so a refused setting must leave the coder open and usable.
  for (const Case& c : cases)
    EXPECT_NE(M().compressSetProp(h, c.id, c.value, c.tile, c.component), 0) << c.id;
  // Wrong resolution arguments: unit, kind, reserved, zero.
  EXPECT_NE(M().compressSetResolution(h, 100, 100, 0, 1, 0), 0);
  EXPECT_NE(M().compressSetResolution(h, 100, 100, 2, JP2_UNIT_PER_METRE, 0), 0);
  EXPECT_NE(M().compressSetResolution(h, 100, 100, 0, JP2_UNIT_PER_METRE, 1), 0);
  EXPECT_NE(M().compressSetResolution(h, 0, 100, 0, JP2_UNIT_PER_METRE, 0), 0);
  // Nothing to code yet: no size, no callbacks.
  EXPECT_NE(M().compressImage(h), 0);
  // A coder is not a decoder.
  intptr_t v = 0;
  // Coder and decoder handles are both plain void pointers to the caller, so the module itself has
  // to tell them apart.
  EXPECT_NE(M().decompressGetProp(h, JP2_PROP_IMAGE_WIDTH, &v, JP2_ALL_TILES, JP2_ALL_COMPONENTS),
            0);
  // The refusal must not free anything, because the matching compressEnd on the next line still
  // has to succeed and bring the block count to zero.
  EXPECT_NE(M().decompressEnd(h), 0);
  EXPECT_EQ(M().compressEnd(h), 0);
  EXPECT_EQ(liveBlocks.load(), 0);

  // The other tests code images of 1 or 3 components; these counts are refused at the start, and
  // the handle must come back null.
  for (uint16_t components : {0, 2, 4}) {
    void* other = reinterpret_cast<void*>(1);
    EXPECT_NE(M().compressStart(&other, Alloc, nullptr, Release, nullptr, components), 0);
    EXPECT_EQ(other, nullptr);
  }
  // Null arguments must give an error code and allocate nothing that stays behind.
  EXPECT_NE(M().compressStart(nullptr, Alloc, nullptr, Release, nullptr, 1), 0);
  EXPECT_NE(M().compressImage(nullptr), 0);
  EXPECT_EQ(liveBlocks.load(), 0);
}

}  // namespace
