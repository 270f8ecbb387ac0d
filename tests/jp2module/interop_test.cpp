// Interoperation with OpenJPEG's own tools: opj_decompress reads our files
// to the pixels we decode, and files made by opj_compress (JP2 and bare
// codestreams, lossless and lossy, grey and RGB, other precisions and
// subsampled components) decode through the module to the pixels
// opj_decompress gives.
#include "module_util.h"

namespace {

using namespace jp2mod;

// Both are needed, since even the files opj_compress makes are compared with what opj_decompress
// reads from them.
bool HaveTools() {
  return qt::HaveProgram("opj_compress") && qt::HaveProgram("opj_decompress");
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test's body; in
// a helper it would leave only the helper.
#define REQUIRE_TOOLS() \
  if (!HaveTools()) GTEST_SKIP() << "opj_compress / opj_decompress missing"

// opj_decompress's reading of a file, as PGM or PPM.
std::optional<Pnm> PeerDecode(const qt::TempDir& dir, const std::string& name, int components) {
  // opj_decompress picks its output format by the extension: PGM holds one component and PPM
  // three.
  const auto out = dir / (name + (components == 1 ? ".pgm" : ".ppm"));
  std::string log;
  // Error output is joined to the log, so a failure here shows the tool's own message. Callers
  // only have to check that a value came back.
  if (qt::Run("opj_decompress -i " + qt::Quote(dir / name) + " -o " + qt::Quote(out) + " 2>&1",
              &log) != 0) {
    ADD_FAILURE() << log;
    return std::nullopt;
  }
  return ReadPnm(qt::ReadFile(out));
}

// args goes into the command unquoted, so one string can carry several options, such as "-t 32,32
// -TP R". A failure is reported here with the log, and the caller's assertion just ends the test.
bool PeerEncode(const qt::TempDir& dir, const std::string& in, const std::string& out,
                const std::string& args) {
  std::string log;
  const int rc = qt::Run("opj_compress -i " + qt::Quote(dir / in) + " -o " + qt::Quote(dir / out) +
                             " " + args + " 2>&1",
                         &log);
  if (rc != 0) ADD_FAILURE() << args << ": " << log;
  return rc == 0;
}

// reversible with a target of 0 is the lossless setting, the one case where the result can also be
// held against the original pixels.
struct OursCase {
  const char* name;
  int components;
  bool reversible;
  int64_t target;
  int fileFormat;
};

class Jp2ModuleOursReadByPeer : public testing::TestWithParam<OursCase> {};

TEST_P(Jp2ModuleOursReadByPeer, SamePixels) {
  REQUIRE_TOOLS();
  const OursCase c = GetParam();
  const Image img = PhotoLike(97, 61, c.components);
  EncodeOptions o;
  o.reversible = c.reversible;
  o.target = c.target;
  o.fileFormat = c.fileFormat;
  // Set for each case, so that the JP2 files also show that a foreign reader gets past the
  // resolution box.
  o.resolution = std::make_pair(11811u, 11811u);
  const Encoded e = Encode(img, o);
  ASSERT_EQ(e.result, 0);
  // A lossy file does not give back the original, so the comparison is between the two decoders'
  // readings of the same bytes, and these have to agree exactly.
  const Decoded ours = Decode(e.bytes);
  ASSERT_EQ(ours.image, 0);

  qt::TempDir dir;
  const std::string name = c.fileFormat ? "ours.jp2" : "ours.j2k";
  qt::WriteFile(dir / name, e.bytes);
  const std::optional<Pnm> peer = PeerDecode(dir, name, c.components);
  ASSERT_TRUE(peer.has_value());
  // ToImage's result is compared with 8-bit rows, so the peer's samples have to be on the same 0
  // to 255 scale.
  ASSERT_EQ(peer->maxValue, 255u);
  EXPECT_EQ(peer->width, img.width);
  EXPECT_EQ(peer->height, img.height);
  EXPECT_EQ(peer->components, c.components);
  EXPECT_TRUE(ToImage(*peer).pixels == ours.img.pixels);
  if (c.reversible && c.target == 0) {
    EXPECT_TRUE(ours.img.pixels == img.pixels);
  }
}

// The targets are 5917 / 7 = 845 for grey and 17751 / 7 = 2535 for the RGB codestream. The 500 for
// the same RGB image is the tightest, about one for every 35 samples.
INSTANTIATE_TEST_SUITE_P(
    Files, Jp2ModuleOursReadByPeer,
    testing::Values(OursCase{"greyLossless", 1, true, 0, 1}, OursCase{"rgbLossless", 3, true, 0, 1},
                    OursCase{"greyLossy", 1, false, 97 * 61 / 7, 1},
                    OursCase{"rgbLossy", 3, false, 500, 1},
                    OursCase{"rgbLossyCodestream", 3, false, 97 * 61 * 3 / 7, 0},
                    OursCase{"greyLosslessCodestream", 1, true, 0, 0}),
    [](const testing::TestParamInfo<OursCase>& info) { return std::string(info.param.name); });

// extension decides whether opj_compress writes a JP2 file or a bare codestream, and args holds
// its further options.
struct PeerCase {
  const char* name;
  int components;
  const char* extension;
  const char* args;
};

class Jp2ModulePeerReadByUs : public testing::TestWithParam<PeerCase> {};

TEST_P(Jp2ModulePeerReadByUs, SamePixels) {
  REQUIRE_TOOLS();
  const PeerCase c = GetParam();
  const Image img = PhotoLike(131, 83, c.components, 11);
  qt::TempDir dir;
  const std::string in = c.components == 1 ? "in.pgm" : "in.ppm";
  const std::string out = std::string("peer.") + c.extension;
  qt::WriteFile(dir / in, ToPnm(img));
  ASSERT_TRUE(PeerEncode(dir, in, out, c.args));
  const std::optional<Pnm> peer = PeerDecode(dir, out, c.components);
  ASSERT_TRUE(peer.has_value());

  // The file is read from disk as the tool left it, and the size is compared with the image that
  // went in, not with what the peer reports.
  const Decoded ours = Decode(qt::ReadFile(dir / out));
  ASSERT_EQ(ours.start, 0);
  EXPECT_EQ(ours.width, img.width);
  EXPECT_EQ(ours.height, img.height);
  EXPECT_EQ(ours.components, c.components);
  ASSERT_EQ(ours.image, 0);
  EXPECT_TRUE(ours.rowsInOrder);
  EXPECT_TRUE(ToImage(*peer).pixels == ours.img.pixels);
  EXPECT_NE(ours.resolution, 0) << "opj_compress writes no resolution";
}

// Without -r nothing is discarded. -I chooses the irreversible transform, so "-r 8" alone loses
// data with the reversible one. "-r 40,10,1" makes three quality layers. Tiles of 64 x 48 cut the
// 131 x 83 image into 3 by 2, and tiles of 32 x 32 into 5 by 3. With "-d 5,9" the image starts
// away from the grid's origin, and the module has to take that offset off to report 131 x 83.
INSTANTIATE_TEST_SUITE_P(
    Files, Jp2ModulePeerReadByUs,
    testing::Values(PeerCase{"greyJp2Lossless", 1, "jp2", ""},
                    PeerCase{"rgbJp2Lossless", 3, "jp2", ""},
                    PeerCase{"greyJ2kLossless", 1, "j2k", ""},
                    PeerCase{"rgbJ2kLossless", 3, "j2k", ""},
                    PeerCase{"greyJp2Lossy", 1, "jp2", "-I -r 12"},
                    PeerCase{"rgbJp2Lossy", 3, "jp2", "-I -r 20"},
                    PeerCase{"rgbJ2kLossy", 3, "j2k", "-I -r 30"},
                    PeerCase{"greyJ2kReversibleLossy", 1, "j2k", "-r 8"},
                    PeerCase{"rgbJp2LayersTiles", 3, "jp2", "-r 40,10,1 -t 64,48 -p RPCL"},
                    PeerCase{"rgbJ2kBlocksPrecincts", 3, "j2k", "-b 16,16 -c [64,64] -n 4"},
                    PeerCase{"greyJp2TileParts", 1, "jp2", "-t 32,32 -TP R -SOP -EPH"},
                    PeerCase{"rgbJp2Offset", 3, "jp2", "-d 5,9 -T 3,4 -t 40,40"}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

// Twelve bits per sample: the module's rows hold them scaled to eight.
TEST(Jp2ModulePeerReadByUs, TwelveBitsScaled) {
  REQUIRE_TOOLS();
  qt::TempDir dir;
  const uint32_t w = 45, h = 29;
  // A maximum above 255 means two bytes per sample, high byte first, which is how the loop below
  // writes them.
  std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n4095\n";
  std::vector<uint8_t> pgm(header.begin(), header.end());
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < w * h; ++i) {
    // The first two samples are fixed at the ends of the range, so the checks on pixels 0 and 1
    // can demand exactly 0 and 255.
    const uint32_t v = i == 0 ? 0 : i == 1 ? 4095 : rng() % 4096;
    pgm.push_back(uint8_t(v >> 8));
    pgm.push_back(uint8_t(v));
  }
  qt::WriteFile(dir / "in.pgm", pgm);
  for (const char* name : {"deep.jp2", "deep.j2k"}) {
    ASSERT_TRUE(PeerEncode(dir, "in.pgm", name, "-n 4"));
    const std::optional<Pnm> peer = PeerDecode(dir, name, 1);
    ASSERT_TRUE(peer.has_value());
    ASSERT_EQ(peer->maxValue, 4095u);
    const Decoded ours = Decode(qt::ReadFile(dir / name));
    ASSERT_EQ(ours.image, 0) << name;
    ASSERT_EQ(ours.img.pixels.size(), peer->samples.size());
    EXPECT_EQ(ours.img.pixels[0], 0);
    EXPECT_EQ(ours.img.pixels[1], 255);
    // Differences are counted and checked once, so that a wrong scale gives one message and not
    // 1305. The scaling rounds to the nearest value: 4080 becomes 254, where dropping the low four
    // bits would give 255.
    size_t wrong = 0;
    for (size_t i = 0; i < peer->samples.size(); ++i)
      wrong += ours.img.pixels[i] != std::lround(peer->samples[i] * 255.0 / 4095);
    EXPECT_EQ(wrong, 0u) << name;
  }
}

// A subsampled grey component is repeated over the pixels it covers.
TEST(Jp2ModulePeerReadByUs, SubsampledGrey) {
  REQUIRE_TOOLS();
  qt::TempDir dir;
  // The stored component has half the size, rounded up: 79 gives 40 and 65 gives 33.
  const uint32_t w = 79, h = 65, cw = 40, ch = 33;
  const std::vector<uint8_t> samples = qt::RandomBytes(cw * ch, 9);
  qt::WriteFile(dir / "in.raw", samples);
  // Raw input has no header, so -F states it: width, height, components, bits, u for unsigned, and
  // after the @ the horizontal and vertical step.
  ASSERT_TRUE(PeerEncode(dir, "in.raw", "sub.j2k", "-F 79,65,1,8,u@2x2 -n 3"));
  std::string log;
  ASSERT_EQ(qt::Run("opj_decompress -i " + qt::Quote(dir / "sub.j2k") + " -o " +
                        qt::Quote(dir / "sub.raw") + " 2>&1",
                    &log),
            0)
      << log;
  const std::vector<uint8_t> peer = qt::ReadFile(dir / "sub.raw");
  // The tool writes the component at its stored size, 40 * 33 = 1320 bytes, while the module gives
  // full-size rows, so the loop below has to expand the peer's samples.
  ASSERT_EQ(peer.size(), size_t(cw) * ch);
  const Decoded ours = Decode(qt::ReadFile(dir / "sub.j2k"));
  ASSERT_EQ(ours.image, 0);
  ASSERT_EQ(ours.width, w);
  ASSERT_EQ(ours.height, h);
  ASSERT_EQ(ours.components, 1);
  size_t wrong = 0;
  // Halving both coordinates finds the sample that covers a pixel: the last pixel (78, 64) takes
  // 32 * 40 + 39 = 1319, the last sample there is.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      wrong += ours.img.pixels[y * w + x] != peer[(y / 2) * cw + x / 2];
  EXPECT_EQ(wrong, 0u);
}

// Luma and subsampled chroma come out as RGB, as opj_decompress makes them
// (up to rounding).
TEST(Jp2ModulePeerReadByUs, LumaChroma420) {
  REQUIRE_TOOLS();
  qt::TempDir dir;
  const uint32_t w = 81, h = 65;
  const Image luma = PhotoLike(w, h, 1, 3);
  // Two components at half of 81 x 65, rounded up to 41 x 33.
  const Image chroma = PhotoLike(41, 33, 2, 4);
  std::vector<uint8_t> raw = luma.pixels;
  // Raw input is planar: all the luma first, then one chroma plane after the other. The chroma
  // image keeps its two components side by side, so each pass picks out every second byte.
  for (int k = 0; k < 2; ++k)
    for (size_t i = 0; i < size_t(41) * 33; ++i) raw.push_back(chroma.pixels[i * 2 + k]);
  qt::WriteFile(dir / "in.raw", raw);
  ASSERT_TRUE(PeerEncode(dir, "in.raw", "ycc.j2k", "-F 81,65,3,8,u@1x1:2x2:2x2 -n 3"));
  const std::optional<Pnm> peer = PeerDecode(dir, "ycc.j2k", 3);
  ASSERT_TRUE(peer.has_value());
  const Decoded ours = Decode(qt::ReadFile(dir / "ycc.j2k"));
  ASSERT_EQ(ours.image, 0);
  ASSERT_EQ(ours.components, 3);
  ASSERT_EQ(ours.img.pixels.size(), peer->samples.size());
  // worst is the largest difference in any channel of any pixel, which allows small rounding
  // differences but not a wrong conversion or a shifted chroma plane.
  int worst = 0;
  for (size_t i = 0; i < peer->samples.size(); ++i)
    worst = std::max(worst, std::abs(int(ours.img.pixels[i]) - int(peer->samples[i])));
  EXPECT_LE(worst, 2);
}

// A JP2 file with a palette: one codestream component of indices, three
// channels out.
TEST(Jp2ModulePeerReadByUs, Palette) {
  REQUIRE_TOOLS();
  const uint32_t w = 33, h = 21;
  Image indices{w, h, 1, {}};
  // Indices run from 0 to 4, matching the five colours. Adding i / w shifts the pattern from row
  // to row.
  for (uint32_t i = 0; i < w * h; ++i) indices.pixels.push_back(uint8_t((i * 7 + i / w) % 5));
  EncodeOptions o;
  // The bare codestream is wrapped in hand-made boxes below. It has to be lossless, because an
  // index that is off by one is a different colour altogether.
  o.fileFormat = 0;
  const Encoded cs = Encode(indices, o);
  ASSERT_EQ(cs.result, 0);
  const uint8_t colours[5][3] = {{0, 0, 0}, {255, 0, 0}, {0, 200, 30}, {10, 20, 250}, {90, 90, 90}};

  auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
  };
  // The length counts the 8 bytes of length and type too, so the 4-byte signature body gives a box
  // of 12. type must have at least four characters.
  auto box = [&](std::vector<uint8_t>& v, const char* type, const std::vector<uint8_t>& body) {
    be32(v, uint32_t(body.size() + 8));
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), body.begin(), body.end());
  };
  // pclr starts with 5 entries as a 16-bit number, then 3 columns of 8 bits each, written as 7.
  // colr begins with the enumerated method, and its colour space, 16 for sRGB, is added below.
  std::vector<uint8_t> ihdr, colr{1, 0, 0}, pclr{0, 5, 3, 7, 7, 7}, cmap, header, file;
  be32(ihdr, h);
  be32(ihdr, w);
  // The count is 1, the components in the codestream, not the 3 channels the palette makes of
  // them.
  ihdr.insert(ihdr.end(), {0, 1, 7, 7, 0, 0});
  be32(colr, 16);
  for (const auto& c : colours) pclr.insert(pclr.end(), c, c + 3);
  // Each entry makes one output channel: codestream component 0, mapping type 1 (through the
  // palette), column k.
  for (uint8_t k = 0; k < 3; ++k) cmap.insert(cmap.end(), {0, 0, 1, k});
  box(header, "ihdr", ihdr);
  box(header, "colr", colr);
  box(header, "pclr", pclr);
  box(header, "cmap", cmap);
  box(file, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
  box(file, "ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
  // header has to be complete at this point, since box takes the length from the body as it
  // stands.
  box(file, "jp2h", header);
  box(file, "jp2c", cs.bytes);

  qt::TempDir dir;
  qt::WriteFile(dir / "palette.jp2", file);
  const std::optional<Pnm> peer = PeerDecode(dir, "palette.jp2", 3);
  ASSERT_TRUE(peer.has_value());
  ASSERT_EQ(peer->components, 3);
  const Decoded ours = Decode(file);
  ASSERT_EQ(ours.start, 0);
  // The count reported at the start is already that of the expanded channels, so a caller can size
  // its rows by it.
  EXPECT_EQ(ours.components, 3);
  ASSERT_EQ(ours.image, 0);
  EXPECT_TRUE(ToImage(*peer).pixels == ours.img.pixels);
  // These pixels are held against the table itself, which does not depend on the peer. Their
  // indices are 0, 2, 4 and 1; for pixel 40 that is (280 + 1) % 5 = 1, the red entry.
  for (uint32_t i : {0u, 1u, 2u, 40u}) {
    const uint8_t* want = colours[indices.pixels[i]];
    EXPECT_TRUE(std::equal(want, want + 3, ours.img.pixels.begin() + i * 3)) << i;
  }
}

}  // namespace
