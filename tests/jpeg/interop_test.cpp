// Interoperation with the peer tools: djpeg decodes our files to the same
// pixels we do, exiftool reads our EXIF block, ICC profile and resolution,
// and files written by cjpeg decode through HBZDecompressJPEG as djpeg
// decodes them.
#include "jpeg_test_util.h"

namespace {

using namespace quarn::jpeg_test;
namespace qt = quarn::test;

// Both programs must be present, and the first two tests skip unless they are. The exiftool test
// makes its own check.
bool HavePeers() {
  return qt::HaveProgram("djpeg") && qt::HaveProgram("cjpeg");
}

// Parses the binary PGM / PPM that djpeg writes.
Image FromPnm(const std::vector<uint8_t>& pnm) {
  Image img;
  // sscanf needs a terminated string, so only the start of the file is copied into one. The min
  // keeps a file shorter than 64 bytes from being read past its end.
  std::string text(pnm.begin(), pnm.begin() + static_cast<long>(std::min<size_t>(pnm.size(), 64)));
  char kind[3] = {};
  unsigned w = 0, h = 0, max = 0;
  int used = 0;
  // The %n conversion is not counted in the result, so four means that all header fields were
  // read. A maximum of 255 guarantees one byte per sample, which the size check below relies on.
  if (std::sscanf(text.c_str(), "%2s %u %u %u%n", kind, &w, &h, &max, &used) != 4 || max != 255) {
    ADD_FAILURE() << "not a PNM file";
    return img;
  }
  img.width = w;
  img.height = h;
  img.components = kind[1] == '5' ? 1 : 3;
  // Exactly one whitespace byte separates the header from the samples. For "P6\n131 77\n255\n",
  // used is 13 and the pixels start at byte 14. Skipping more whitespace could swallow samples
  // that happen to have such values.
  img.pixels.assign(pnm.begin() + used + 1, pnm.end());
  EXPECT_EQ(img.pixels.size(), img.RowSize() * h);
  return img;
}

Image Djpeg(const std::vector<uint8_t>& jpeg, const std::string& options = "") {
  qt::TempDir dir;
  qt::WriteFile(dir / "in.jpg", jpeg);
  const int status = qt::Run("djpeg -pnm " + options + " -outfile " + qt::Quote(dir / "out.pnm") +
                             " " + qt::Quote(dir / "in.jpg") + " 2>&1");
  // The fatal ASSERT macros only work in functions returning void, so a failure is recorded here
  // and execution goes on to the parse.
  EXPECT_EQ(status, 0) << "djpeg " << options;
  return FromPnm(qt::ReadFile(dir / "out.pnm"));
}

TEST(JpegInterop, DjpegDecodesOurFilesToOurPixels) {
  if (!HavePeers()) GTEST_SKIP() << "djpeg not installed";
  struct Case {
    const char* what;
    int components, quality, progressive, fullChroma;
    uint8_t optimize;
  };
  const Case cases[] = {
      {"gray", 1, 85, 0, 0, 0},
      {"color", 3, 75, 0, 0, 0},
      {"color, full chroma, optimised", 3, 92, 0, 1, 1},
      {"color, progressive", 3, 60, 1, 0, 0},
      {"gray, progressive", 1, 100, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Neither 131 nor 77 is a multiple of 8, so the right and bottom blocks are only partly
    // filled. Scaled sizes round up: at 1/8 the picture is 17 by 10.
    const Image img = PhotoLike(131, 77, c.components);
    JpegCompressParams p = Params(img, c.quality);
    p.progressive = c.progressive;
    p.fullChroma = c.fullChroma;
    p.optimize = c.optimize;
    const auto file = Compress(img, p).out;
    for (int scale : {1, 2, 4, 8}) {
      SCOPED_TRACE(scale);
      const Image theirs = Djpeg(file, "-scale 1/" + std::to_string(scale));
      const DecompressRun ours = Decompress(file, [&](JpegImageInfo& i) { i.scaleDenom = scale; });
      // A failed decode ends the whole test, not just this scale, since there would be no pixels
      // to compare.
      ASSERT_EQ(ours.result, 1);
      EXPECT_EQ(ours.image.width, theirs.width);
      EXPECT_EQ(ours.image.height, theirs.height);
      // The match must be exact, with no tolerance. Comparing inside EXPECT_TRUE keeps the sample
      // data out of the failure message.
      EXPECT_TRUE(ours.image.pixels == theirs.pixels);
    }
  }
}

TEST(JpegInterop, CjpegFilesDecodeThroughUsAsThroughDjpeg) {
  if (!HavePeers()) GTEST_SKIP() << "cjpeg not installed";
  qt::TempDir dir;
  const Image color = PhotoLike(150, 91, 3), gray = PhotoLike(90, 150, 1);
  qt::WriteFile(dir / "color.ppm", ToPnm(color));
  qt::WriteFile(dir / "gray.pgm", ToPnm(gray));
  struct Case {
    const char* options;
    const char* input;
    // The colour space expected in the JPEG itself, not that of the input: -grayscale turns the
    // colour input into a gray file, and -rgb stores it without conversion to YCbCr.
    int32_t colorSpace;
  };
  const Case cases[] = {
      {"", "color.ppm", QUARN_JPEG_CS_YCBCR},
      {"-quality 30 -sample 1x1", "color.ppm", QUARN_JPEG_CS_YCBCR},
      {"-progressive", "color.ppm", QUARN_JPEG_CS_YCBCR},
      {"-optimize -restart 1", "color.ppm", QUARN_JPEG_CS_YCBCR},
      {"-rgb", "color.ppm", QUARN_JPEG_CS_RGB},
      {"-arithmetic", "color.ppm", QUARN_JPEG_CS_YCBCR},
      {"-smooth 40 -dct float", "color.ppm", QUARN_JPEG_CS_YCBCR},
      {"-grayscale", "color.ppm", QUARN_JPEG_CS_GRAYSCALE},
      {"-progressive", "gray.pgm", QUARN_JPEG_CS_GRAYSCALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cjpeg " << c.options << " " << c.input);
    // Each case overwrites out.jpg, so the file must be read back before the next round.
    ASSERT_EQ(qt::Run(std::string("cjpeg ") + c.options + " -outfile " +
                      qt::Quote(dir / "out.jpg") + " " + qt::Quote(dir / c.input)),
              0);
    const auto file = qt::ReadFile(dir / "out.jpg");
    const InfoRun info = GetInfo(file);
    ASSERT_EQ(info.result, 1);
    EXPECT_EQ(info.info.colorSpace, c.colorSpace);
    for (int scale : {1, 4}) {
      const DecompressRun ours = Decompress(file, [&](JpegImageInfo& i) { i.scaleDenom = scale; });
      ASSERT_EQ(ours.result, 1);
      EXPECT_TRUE(ours.image.pixels == Djpeg(file, "-scale 1/" + std::to_string(scale)).pixels)
          << scale;
    }
  }
}

// A small TIFF structure with one ASCII tag, as an EXIF block carries it.
std::vector<uint8_t> ExifBlock(const std::string& description) {
  // Little-endian byte order mark, the number 42, then the offset of the first directory, which
  // follows directly at byte 8.
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const uint32_t count = static_cast<uint32_t>(description.size() + 1);
  // Header, entry count, one entry and the next-directory offset add up to 26, where the text
  // starts. TIFF stores values of up to four bytes inside the entry instead, so the description
  // needs at least four characters besides its terminator.
  const uint32_t valueAt = 8 + 2 + 12 + 4;
  const uint8_t entry[] = {1,
                           0,  // one entry
                           0x0E,
                           0x01,
                           2,
                           0,  // ImageDescription, ASCII
                           static_cast<uint8_t>(count),
                           static_cast<uint8_t>(count >> 8),
                           0,
                           0,
                           static_cast<uint8_t>(valueAt),
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0};  // no next directory
  // These 18 bytes bring the block to 26, matching valueAt. Adding an entry means changing both.
  b.insert(b.end(), entry, entry + sizeof entry);
  b.insert(b.end(), description.begin(), description.end());
  b.push_back(0);
  return b;
}

// A display profile of the given size: a valid header, one tag, padding.
std::vector<uint8_t> IccProfile(uint32_t size) {
  // The fixed fields below reach up to byte 155, so size must be at least 156.
  std::vector<uint8_t> p(size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    // ICC numbers are big-endian, unlike the EXIF block above: 140000 is stored as 00 02 22 E0.
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  auto tag = [&](size_t at, const char* s) { std::memcpy(&p[at], s, 4); };
  put32(0, size);
  put32(8, 0x02100000);
  tag(12, "mntr");
  tag(16, "RGB ");
  tag(20, "XYZ ");
  tag(36, "acsp");
  put32(68, 0x0000F6D6);
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put32(128, 1);  // one tag: a copyright text
  tag(132, "cprt");
  // The tag data follows the 128-byte header, the 4-byte count and one 12-byte entry, at 144. Its
  // 16 bytes end at 160, where the padding begins.
  put32(136, 144);
  put32(140, 16);
  tag(144, "text");
  std::memcpy(&p[152], "none", 4);
  // A changing pattern (96, 103, 110 and so on) makes chunks joined in the wrong order or at the
  // wrong offset show up in the byte comparison, which zeros would hide.
  for (size_t i = 160; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

TEST(JpegInterop, ExiftoolReadsOurMarkers) {
  if (!qt::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool not installed";
  qt::TempDir dir;
  const std::string jpg = qt::Quote(dir / "t.jpg");
  const std::vector<uint8_t> exif = ExifBlock("rows through callbacks");
  for (int components : {3, 4}) {
    SCOPED_TRACE(components);
    MarkerSource exifSource{exif};
    // One APP2 marker holds at most 65519 profile bytes after its 14-byte ICC prefix, so two carry
    // 131038 and the rest needs a third.
    MarkerSource iccSource{IccProfile(140000)};  // three APP2 markers
    const Image img = PhotoLike(40, 30, components);
    JpegCompressParams p = Params(img);
    // The unit is pixels per metre times 1000: 2834645 / 1000 * 0.0254 gives 72.
    p.xResolution = 2834645;  // 72 dpi
    p.yResolution = 5905511;  // 150 dpi
    p.exifLength = static_cast<int32_t>(exif.size()), p.exifContext = &exifSource;
    p.exifCallback = MarkerSource::Fill;
    // The length must equal the size passed to IccProfile above.
    p.iccLength = 140000, p.iccContext = &iccSource, p.iccCallback = MarkerSource::Fill;
    qt::WriteFile(dir / "t.jpg", Compress(img, p).out);

    std::string out;
    // With -s three times, exiftool prints bare values, one per line, in the order requested. The
    // last two come from the "mntr" and "RGB " header fields of the profile.
    ASSERT_EQ(qt::Run("exiftool -m -s -s -s -ImageDescription -ProfileClass -ColorSpaceData " + jpg,
                      &out),
              0);
    EXPECT_EQ(out, "rows through callbacks\nDisplay Device Profile\nRGB\n");
    // The -b option writes the raw block, so the profile rejoined from its markers can be compared
    // byte for byte.
    ASSERT_EQ(qt::Run("exiftool -m -b -ICC_Profile " + jpg, &out), 0);
    EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.end()) == iccSource.bytes);
    ASSERT_EQ(qt::Run("exiftool -m -b -EXIF " + jpg, &out), 0);
    EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.end()) == exif);
    // Resolution is looked up by group because its place depends on the component count:
    // three-component files are expected to carry it in JFIF, four-component ones in a Photoshop
    // block.
    const std::string group = components == 3 ? "JFIF" : "Photoshop";
    ASSERT_EQ(
        qt::Run("exiftool -m -s -s -s -" + group + ":XResolution -" + group + ":YResolution " + jpg,
                &out),
        0);
    EXPECT_EQ(out, "72\n150\n");
    // Exiftool prints nothing for a tag that is absent, so empty output means it raised no warning
    // about the file.
    ASSERT_EQ(qt::Run("exiftool -m -s -s -s -Warning " + jpg, &out), 0);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
