// The files the module writes, read with the tests' own box walker, and the
// resolution boxes written and read back.
#include "module_util.h"

namespace {

using namespace jp2mod;

// kind is looked at only when resolution is true; the rows without a resolution leave it 0.
struct FileCase {
  const char* name;
  int components;
  bool resolution;
  int kind;  // of the resolution: 0 capture, 1 display
};

class Jp2ModuleFileStructure : public testing::TestWithParam<FileCase> {};

TEST_P(Jp2ModuleFileStructure, BoxesInOrder) {
  const FileCase fc = GetParam();
  const Image img = PhotoLike(37, 23, fc.components);
  EncodeOptions o;
  // The two values differ, vertical first, so a file with the axes swapped fails the checks on the
  // resolution box below.
  if (fc.resolution) o.resolution = std::make_pair(3937u, 11811u);
  o.resolutionKind = fc.kind;
  const Encoded e = Encode(img, o);
  ASSERT_EQ(e.result, 0);
  const std::vector<uint8_t>& f = e.bytes;

  // Boxes walks one level only, between the two offsets it is given. The ranges it returns for the
  // top level are what the nested walks below start from.
  const std::vector<Box> top = Boxes(f, 0, f.size());
  ASSERT_EQ(Types(top), (std::vector<std::string>{"jP  ", "ftyp", "jp2h", "jp2c"}));
  EXPECT_EQ(top[0].size, 4u);
  EXPECT_EQ(Be32(&f[top[0].bodyOffset]), 0x0D0A870Au);
  // The body holds a 4-byte brand, a 4-byte minor version and then the compatible brands, so 12
  // bytes is the least that has one compatible brand, read at offset 8.
  ASSERT_GE(top[1].size, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[top[1].bodyOffset]), 4), "jp2 ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[top[1].bodyOffset + 8]), 4), "jp2 ");

  // jp2h is a box of boxes: its body has no fields of its own, so the walker runs again over just
  // that range.
  const std::vector<Box> header = Boxes(f, top[2].bodyOffset, top[2].bodyOffset + top[2].size);
  std::vector<std::string> expected{"ihdr", "colr"};
  if (fc.resolution) expected.push_back("res ");
  ASSERT_EQ(Types(header), expected);

  // The 14 bytes are height (4), width (4), component count (2), then one byte each for depth,
  // compression type, unknown colour space and property rights. Height comes before width here,
  // the other way round from the codestream's size marker.
  const uint8_t* ihdr = &f[header[0].bodyOffset];
  ASSERT_EQ(header[0].size, 14u);
  EXPECT_EQ(Be32(ihdr), img.height);
  EXPECT_EQ(Be32(ihdr + 4), img.width);
  EXPECT_EQ(Be16(ihdr + 8), fc.components);
  // Depth is stored as bits minus one with the top bit for signed samples, so 8 unsigned bits are
  // written as 7.
  EXPECT_EQ(ihdr[10], 7) << "8 bits, unsigned";
  EXPECT_EQ(ihdr[11], 7) << "compression type";

  const uint8_t* colr = &f[header[1].bodyOffset];
  ASSERT_EQ(header[1].size, 7u);
  EXPECT_EQ(colr[0], 1) << "enumerated";
  // Three single bytes (method, precedence, approximation) come before the 4-byte colour space
  // number, which makes the 7 bytes in all. 17 is greyscale and 16 is sRGB.
  EXPECT_EQ(Be32(colr + 3), fc.components == 1 ? 17u : 16u);

  if (fc.resolution) {
    const std::vector<Box> res =
        Boxes(f, header[2].bodyOffset, header[2].bodyOffset + header[2].size);
    ASSERT_EQ(Types(res), std::vector<std::string>{fc.kind == 0 ? "resc" : "resd"});
    // Four 16-bit numbers and two 8-bit exponents make 10 bytes. Each resolution is numerator /
    // denominator * 10^exponent, so 3937 per metre is 3937 / 1 * 10^0.
    ASSERT_EQ(res[0].size, 10u);
    const uint8_t* r = &f[res[0].bodyOffset];
    // Vertical then horizontal: numerator, denominator, then the exponents.
    EXPECT_EQ(Be16(r), 3937);
    EXPECT_EQ(Be16(r + 2), 1);
    EXPECT_EQ(Be16(r + 4), 11811);
    EXPECT_EQ(Be16(r + 6), 1);
    EXPECT_EQ(r[8], 0);
    EXPECT_EQ(r[9], 0);
  }

  const std::vector<uint8_t> cs = Codestream(f);
  // At least four bytes are needed before the two markers at the front and the one at the back can
  // be read.
  ASSERT_GE(cs.size(), 4u);
  EXPECT_EQ(Be16(&cs[0]), 0xFF4F) << "start of codestream";
  EXPECT_EQ(Be16(&cs[2]), 0xFF51) << "size marker";
  EXPECT_EQ(Be16(&cs[cs.size() - 2]), 0xFFD9) << "end of codestream";
}

// The name of each row becomes the end of the test's name, so names have to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, Jp2ModuleFileStructure,
    testing::Values(FileCase{"grey", 1, false, 0}, FileCase{"rgb", 3, false, 0},
                    FileCase{"greyCapture", 1, true, 0}, FileCase{"rgbCapture", 3, true, 0},
                    FileCase{"rgbDisplay", 3, true, 1}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(Jp2ModuleFileStructure, BareCodestream) {
  const Image img = PhotoLike(20, 10, 3);
  EncodeOptions o;
  o.fileFormat = 0;
  // A bare codestream has no box to put a resolution in. Asking for one must not make the encoding
  // fail; it is simply absent when the file is read.
  o.resolution = std::make_pair(100u, 100u);
  const Encoded e = Encode(img, o);
  ASSERT_EQ(e.result, 0);
  ASSERT_GE(e.bytes.size(), 4u);
  EXPECT_EQ(Be16(&e.bytes[0]), 0xFF4F);
  EXPECT_EQ(Be16(&e.bytes[e.bytes.size() - 2]), 0xFFD9);
  // The size marker holds the image's size.
  EXPECT_EQ(Be32(&e.bytes[8]), img.width);
  // Two bytes each for the start marker, the size marker, its length and the capabilities put the
  // width at 8 and the height at 12. These are extents of the reference grid, and equal the
  // image's size because the image starts at the grid's origin.
  EXPECT_EQ(Be32(&e.bytes[12]), img.height);
  const Decoded d = Decode(e.bytes);
  ASSERT_EQ(d.image, 0);
  EXPECT_NE(d.resolution, 0) << "a bare codestream states no resolution";
  EXPECT_TRUE(d.img.pixels == img.pixels);
}

// The write callback takes the whole file, and nothing but the file.
TEST(Jp2ModuleFileStructure, WritesAddUpToTheFile) {
  for (int components : {1, 3}) {
    const Encoded e = Encode(PhotoLike(50, 40, components));
    ASSERT_EQ(e.result, 0);
    const std::vector<Box> top = Boxes(e.bytes, 0, e.bytes.size());
    ASSERT_FALSE(top.empty());
    // The last box has to end exactly at the last byte: a wrong length in it, or stray bytes
    // written after it, would break the sum.
    EXPECT_EQ(top.back().bodyOffset + top.back().size, e.bytes.size());
    EXPECT_LE(e.writes, 3) << "a few large writes, not one per byte";
  }
}

struct ResolutionCase {
  uint32_t vertical, horizontal;  // dots per metre
};

class Jp2ModuleResolution : public testing::TestWithParam<ResolutionCase> {};

TEST_P(Jp2ModuleResolution, ReadsBackPerKilometre) {
  const ResolutionCase rc = GetParam();
  // With kind 1 the file holds only a display resolution, and the read must still succeed. The
  // reverse does not hold: KindsAreKeptApart expects a display query on a file with only a capture
  // resolution to fail.
  for (int kind : {0, 1}) {
    EncodeOptions o;
    o.resolution = std::make_pair(rc.vertical, rc.horizontal);
    o.resolutionKind = kind;
    const Encoded e = Encode(PhotoLike(8, 8, 3), o);
    ASSERT_EQ(e.result, 0);
    const Decoded d = Decode(e.bytes);
    ASSERT_EQ(d.start, 0);
    ASSERT_EQ(d.resolution, 0) << "kind 0 also finds a display resolution";
    // Exact up to 65535 dots per metre; rounded to five digits above.
    auto nearly = [](uint32_t written, uint32_t read) {
      // Values are written per metre and read per kilometre, so 2835 comes back as 2835000.
      const double want = double(written) * 1000;
      // The numerator has 16 bits, so up to 65535 it holds the value itself. Above that an
      // exponent has to help: 123457 can be kept as 12346 * 10, which reads 3000 too high out of
      // 123457000, well inside the 12345 allowed.
      return written <= 65535 ? read == want : std::abs(read - want) <= want * 1e-4;
    };
    EXPECT_TRUE(nearly(rc.vertical, d.vertical)) << rc.vertical << " -> " << d.vertical;
    EXPECT_TRUE(nearly(rc.horizontal, d.horizontal)) << rc.horizontal << " -> " << d.horizontal;
  }
}

// 65535 and 65536 lie on either side of the exact range. 4000000 becomes 4000000000 per kilometre,
// which still fits in the 32 bits it is returned in.
INSTANTIATE_TEST_SUITE_P(Values, Jp2ModuleResolution,
                         testing::Values(ResolutionCase{11811, 11811}, ResolutionCase{2835, 3937},
                                         ResolutionCase{1, 65535}, ResolutionCase{65536, 100000},
                                         ResolutionCase{123457, 4000000}));

TEST(Jp2ModuleResolution, NoResolutionBox) {
  const Encoded e = Encode(PhotoLike(8, 8, 1));
  ASSERT_EQ(e.result, 0);
  const Decoded d = Decode(e.bytes);
  ASSERT_EQ(d.image, 0);
  // The missing box fails only the resolution query; the image itself has decoded, as the line
  // above requires.
  EXPECT_NE(d.resolution, 0);
}

TEST(Jp2ModuleResolution, KindsAreKeptApart) {
  // A file with both: each kind reads its own; one with only a capture
  // resolution has no display resolution.
  void* h = nullptr;
  // EncodeOptions carries one resolution of one kind, so a file with both is made by calling the
  // module's functions directly.
  Module& m = M();
  const Image img = PhotoLike(8, 8, 1);
  Encoded e;
  ASSERT_EQ(m.compressStart(&h, Alloc, nullptr, Release, nullptr, 1), 0);
  // The module gets the addresses of source and sink as plain integers through the properties
  // below, so both must outlive the coder.
  RowSource source{&img, -1};
  ByteSink sink{&e, false};
  for (auto [id, v] : std::initializer_list<std::pair<int32_t, intptr_t>>{
           {JP2_PROP_HEIGHT, 8},
           {JP2_PROP_WIDTH, 8},
           {JP2_PROP_REVERSIBLE, 1},
           {JP2_PROP_OUTPUT_CONTEXT, reinterpret_cast<intptr_t>(&sink)},
           {JP2_PROP_OUTPUT, reinterpret_cast<intptr_t>(&Write)},
           {JP2_PROP_INPUT_CONTEXT, reinterpret_cast<intptr_t>(&source)},
           {JP2_PROP_INPUT, reinterpret_cast<intptr_t>(&GetRow)}})
    ASSERT_EQ(m.compressSetProp(h, id, v, JP2_ALL_TILES, JP2_ALL_COMPONENTS), 0) << id;
  // The fourth argument is the kind. All four numbers differ, so a mix-up of kinds or of axes
  // shows in the values read back.
  ASSERT_EQ(m.compressSetResolution(h, 1000, 2000, 0, JP2_UNIT_PER_METRE, 0), 0);
  ASSERT_EQ(m.compressSetResolution(h, 3000, 4000, 1, JP2_UNIT_PER_METRE, 0), 0);
  ASSERT_EQ(m.compressImage(h), 0);
  // The coder is ended before h is used again for a decoder; otherwise its handle would be lost
  // and its blocks would still be counted at the end.
  m.compressEnd(h);

  ByteSource in{&e.bytes, 0, 1u << 30};
  ASSERT_EQ(
      m.decompressStart(&h, Alloc, nullptr, Release, nullptr, reinterpret_cast<void*>(&Read), &in),
      0);
  uint32_t v = 0, hz = 0;
  ASSERT_EQ(m.decompressGetResolution(h, &v, &hz, 0, JP2_UNIT_PER_METRE, 0), 0);
  EXPECT_EQ(v, 1000000u);
  EXPECT_EQ(hz, 2000000u);
  ASSERT_EQ(m.decompressGetResolution(h, &v, &hz, 1, JP2_UNIT_PER_METRE, 0), 0);
  EXPECT_EQ(v, 3000000u);
  EXPECT_EQ(hz, 4000000u);
  EXPECT_NE(m.decompressGetResolution(h, &v, &hz, 0, 1, 0), 0) << "unit 2 only";
  // A null output pointer has to be answered with a failure result, not written through.
  EXPECT_NE(m.decompressGetResolution(h, nullptr, &hz, 0, JP2_UNIT_PER_METRE, 0), 0);
  m.decompressEnd(h);

  EncodeOptions captureOnly;
  captureOnly.resolution = std::make_pair(500u, 600u);
  const Encoded c = Encode(img, captureOnly);
  ASSERT_EQ(c.result, 0);
  ByteSource in2{&c.bytes, 0, 1u << 30};
  ASSERT_EQ(
      m.decompressStart(&h, Alloc, nullptr, Release, nullptr, reinterpret_cast<void*>(&Read), &in2),
      0);
  EXPECT_NE(m.decompressGetResolution(h, &v, &hz, 1, JP2_UNIT_PER_METRE, 0), 0);
  m.decompressEnd(h);
  // One coder and two decoders have been ended by now, so no block handed out by Alloc may still
  // be held, even after the queries that failed.
  EXPECT_EQ(liveBlocks.load(), 0);
}

}  // namespace
