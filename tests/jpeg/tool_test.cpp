// quarn jpeg encode | decode | info from the shell: formats, options, the
// markers they put in the file, and the exit statuses of failures.
#include "jpeg_test_util.h"

namespace {

using namespace quarn::jpeg_test;
namespace qt = quarn::test;

std::string Tool() {
  return QUARN_TOOL_PATH;
}

int Quarn(const std::string& args, std::string* output = nullptr) {
  return qt::Run(Tool() + " jpeg " + args + " 2>&1", output);
}

std::vector<uint8_t> Netpbm(const Image& img, const std::string& kind,
                            const std::string& tupleType = "") {
  std::string header;
  const std::string size = std::to_string(img.width) + " " + std::to_string(img.height);
  if (kind == "P5" || kind == "P6") {
    header = kind + "\n# a comment\n" + size + "\n255\n";
  } else {
    header = "P7\nWIDTH " + std::to_string(img.width) + "\nHEIGHT " + std::to_string(img.height) +
             "\nDEPTH " + std::to_string(img.components) + "\nMAXVAL 255\n" +
             (tupleType.empty() ? "" : "TUPLTYPE " + tupleType + "\n") + "ENDHDR\n";
  }
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), img.pixels.begin(), img.pixels.end());
  return out;
}

// Splits a decoded Netpbm file into its header text and its pixels.
std::pair<std::string, std::vector<uint8_t>> SplitNetpbm(const std::vector<uint8_t>& file,
                                                         size_t pixels) {
  if (file.size() < pixels) return {};
  const size_t headerSize = file.size() - pixels;
  return {std::string(file.begin(), file.begin() + static_cast<long>(headerSize)),
          std::vector<uint8_t>(file.begin() + static_cast<long>(headerSize), file.end())};
}

TEST(JpegTool, EncodesAndDecodesEachFormat) {
  qt::TempDir dir;
  struct Case {
    const char* what;
    int components;
    std::string kind, tupleType, decodedHeader;
  };
  const Case cases[] = {
      {"PGM", 1, "P5", "", "P5\n70 45\n255\n"},
      {"PPM", 3, "P6", "", "P6\n70 45\n255\n"},
      {"gray PAM", 1, "P7", "GRAYSCALE", "P5\n70 45\n255\n"},
      {"two-channel PAM", 2, "P7", "GRAYSCALE_ALPHA",
       "P7\nWIDTH 70\nHEIGHT 45\nDEPTH 2\nMAXVAL 255\nENDHDR\n"},
      {"RGB PAM", 3, "P7", "RGB", "P6\n70 45\n255\n"},
      {"CMYK PAM", 4, "P7", "CMYK",
       "P7\nWIDTH 70\nHEIGHT 45\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"},
      {"four channels without a type", 4, "P7", "",
       "P7\nWIDTH 70\nHEIGHT 45\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image img = PhotoLike(70, 45, c.components);
    qt::WriteFile(dir / "in.pnm", Netpbm(img, c.kind, c.tupleType));
    std::string out;
    ASSERT_EQ(Quarn("encode " + qt::Quote(dir / "in.pnm") + " " + qt::Quote(dir / "out.jpg") +
                        " --quality 95 --full-chroma",
                    &out),
              0)
        << out;
    const auto jpeg = qt::ReadFile(dir / "out.jpg");
    EXPECT_GE(Psnr(img, Decode(jpeg)), 33);
    ASSERT_EQ(Quarn("decode " + qt::Quote(dir / "out.jpg") + " " + qt::Quote(dir / "back"), &out),
              0)
        << out;
    const auto [header, pixels] = SplitNetpbm(qt::ReadFile(dir / "back"), img.pixels.size());
    EXPECT_EQ(header, c.decodedHeader);
    EXPECT_TRUE(pixels == Decode(jpeg).pixels);
  }
}

TEST(JpegTool, OptionsReachTheFile) {
  qt::TempDir dir;
  const Image img = PhotoLike(80, 64, 3);
  qt::WriteFile(dir / "in.ppm", Netpbm(img, "P6"));
  const std::string in = qt::Quote(dir / "in.ppm"), jpg = qt::Quote(dir / "o.jpg");
  auto encode = [&](const std::string& options) {
    std::string out;
    EXPECT_EQ(Quarn("encode " + in + " " + jpg + " " + options, &out), 0) << out;
    return qt::ReadFile(dir / "o.jpg");
  };
  auto segments = WalkMarkers(encode("--progressive --full-chroma --dpi 72x150"));
  const Segment* frame = FindMarker(segments, 0xC2);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->data.at(7), 0x11);
  const Segment* jfif = FindMarker(segments, 0xE0);
  ASSERT_NE(jfif, nullptr);
  EXPECT_EQ(Be16(jfif->data, 8), 72u);
  EXPECT_EQ(Be16(jfif->data, 10), 150u);

  segments = WalkMarkers(encode(""));
  frame = FindMarker(segments, 0xC0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->data.at(7), 0x22);
  EXPECT_EQ(Be16(FindMarker(segments, 0xE0)->data, 8), 300u);

  const auto low = encode("--quality 20"), high = encode("--quality 98");
  EXPECT_LT(low.size(), high.size());
  EXPECT_LT(encode("--optimize --quality 98").size(), high.size());
  EXPECT_NE(encode("--smoothing 80"), encode(""));

  // Scaled decoding.
  std::string out;
  ASSERT_EQ(Quarn("decode " + jpg + " " + qt::Quote(dir / "s.ppm") + " --scale 8", &out), 0) << out;
  const auto small = qt::ReadFile(dir / "s.ppm");
  EXPECT_EQ(std::string(small.begin(), small.begin() + 12), "P6\n10 8\n255\n");
  EXPECT_EQ(small.size(), 12u + 10 * 8 * 3);
}

TEST(JpegTool, IccAndExifGoInAndComeOut) {
  qt::TempDir dir;
  const Image img = PhotoLike(40, 30, 4);
  qt::WriteFile(dir / "in.pam", Netpbm(img, "P7", "CMYK"));
  const auto icc = qt::RandomBytes(100000, 4);
  const auto exif = qt::RandomBytes(3000, 5);
  qt::WriteFile(dir / "p.icc", icc);
  std::vector<uint8_t> exifWithHeader = {'E', 'x', 'i', 'f', 0, 0};
  exifWithHeader.insert(exifWithHeader.end(), exif.begin(), exif.end());
  for (const auto& exifFile : {exif, exifWithHeader}) {
    SCOPED_TRACE(exifFile.size());
    qt::WriteFile(dir / "e.bin", exifFile);
    std::string out;
    ASSERT_EQ(
        Quarn("encode " + qt::Quote(dir / "in.pam") + " " + qt::Quote(dir / "o.jpg") + " --icc " +
                  qt::Quote(dir / "p.icc") + " --exif " + qt::Quote(dir / "e.bin"),
              &out),
        0)
        << out;
    ASSERT_EQ(Quarn("decode " + qt::Quote(dir / "o.jpg") + " " + qt::Quote(dir / "o.pam") +
                        " --icc-out " + qt::Quote(dir / "out.icc") + " --exif-out " +
                        qt::Quote(dir / "out.exif"),
                    &out),
              0)
        << out;
    EXPECT_TRUE(qt::ReadFile(dir / "out.icc") == icc);
    EXPECT_TRUE(qt::ReadFile(dir / "out.exif") == exif);

    ASSERT_EQ(qt::Run(Tool() + " jpeg info --json " + qt::Quote(dir / "o.jpg"), &out), 0);
    EXPECT_EQ(out,
              "{\"file\": " + std::string("\"") + (dir / "o.jpg").string() +
                  "\", \"width\": 40, \"height\": 30, \"components\": 4, \"componentIds\": [67, "
                  "77, 89, 75], "
                  "\"colorSpace\": \"CMYK\", \"colorSpaceCode\": 4, \"xResolution\": 11811023, "
                  "\"yResolution\": 11811023, \"xDpi\": 300, \"yDpi\": 300, \"icc\": true, "
                  "\"exif\": true, "
                  "\"exifBytes\": 3000}\n");
  }

  // A file without them: a note, no files, success.
  qt::WriteFile(dir / "plain.ppm", Netpbm(PhotoLike(16, 16, 3), "P6"));
  std::string out;
  ASSERT_EQ(
      Quarn("encode " + qt::Quote(dir / "plain.ppm") + " " + qt::Quote(dir / "plain.jpg"), &out),
      0);
  ASSERT_EQ(Quarn("decode " + qt::Quote(dir / "plain.jpg") + " " + qt::Quote(dir / "p.ppm") +
                      " --icc-out " + qt::Quote(dir / "none.icc") + " --exif-out " +
                      qt::Quote(dir / "none.exif"),
                  &out),
            0);
  EXPECT_NE(out.find("holds no ICC profile"), std::string::npos) << out;
  EXPECT_NE(out.find("holds no EXIF block"), std::string::npos) << out;
  EXPECT_FALSE(qt::fs::exists(dir / "none.icc"));
  EXPECT_FALSE(qt::fs::exists(dir / "none.exif"));
}

TEST(JpegTool, InfoShowsTheHeader) {
  qt::TempDir dir;
  qt::WriteFile(dir / "g.pgm", Netpbm(PhotoLike(33, 17, 1), "P5"));
  std::string out;
  ASSERT_EQ(
      Quarn("encode " + qt::Quote(dir / "g.pgm") + " " + qt::Quote(dir / "g.jpg") + " --dpi 600",
            &out),
      0);
  ASSERT_EQ(qt::Run(Tool() + " jpeg info " + qt::Quote(dir / "g.jpg"), &out), 0);
  EXPECT_EQ(out, "file          " + (dir / "g.jpg").string() +
                     "\nsize          33 x 17\ncomponents    1 (ids 1)\ncolour space  grayscale\n"
                     "resolution    600 x 600 dpi\nICC profile   no\nEXIF          no\n");
}

TEST(JpegTool, FailuresAndUsageErrors) {
  qt::TempDir dir;
  const Image img = PhotoLike(20, 10, 3);
  auto ppm = Netpbm(img, "P6");
  qt::WriteFile(dir / "ok.ppm", ppm);
  qt::WriteFile(dir / "short.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end() - 100));
  qt::WriteFile(dir / "deep.ppm", std::string("P6\n20 10\n65535\n") + std::string(1200, 'x'));
  qt::WriteFile(dir / "alpha.pam", Netpbm(PhotoLike(20, 10, 4), "P7", "RGB_ALPHA"));
  qt::WriteFile(dir / "huge.ppm", std::string("P6\n70000 10\n255\n"));
  qt::WriteFile(dir / "text.txt", std::string("hello"));
  qt::WriteFile(dir / "big.exif", qt::RandomBytes(65025));
  const auto jpeg = Encode(img);
  qt::WriteFile(dir / "ok.jpg", jpeg);
  qt::WriteFile(dir / "cut.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 100));
  const std::string d = dir.path().string() + "/";
  struct Case {
    std::string args;
    int status;
    const char* message;
    const char* leftOut;  // must not exist afterwards
  };
  const Case cases[] = {
      {"", 2, "missing argument", nullptr},
      {"frob x", 2, "unknown subcommand 'frob'", nullptr},
      {"encode " + d + "ok.ppm", 2, "missing argument", nullptr},
      {"info " + d + "ok.jpg extra", 2, "too many arguments", nullptr},
      {"encode " + d + "ok.ppm " + d + "o.jpg --quality 0", 2, "--quality takes", "o.jpg"},
      {"encode " + d + "ok.ppm " + d + "o.jpg --dpi 72x", 2, "--dpi takes", "o.jpg"},
      {"encode " + d + "ok.ppm " + d + "o.jpg --scale 2", 2, "does not apply to encode", "o.jpg"},
      {"decode " + d + "ok.jpg " + d + "o.ppm --scale 3", 2, "--scale takes 2, 4 or 8", "o.ppm"},
      {"decode " + d + "ok.jpg " + d + "o.ppm --quality 3", 2, "does not apply to decode", "o.ppm"},
      {"info " + d + "ok.jpg --frob", 2, "unknown option --frob", nullptr},
      {"encode " + d + "missing.ppm " + d + "o.jpg", 1, "No such file", "o.jpg"},
      {"encode " + d + "text.txt " + d + "o.jpg", 1, "not a binary PGM, PPM or PAM", "o.jpg"},
      {"encode " + d + "deep.ppm " + d + "o.jpg", 1, "only 8-bit samples", "o.jpg"},
      {"encode " + d + "huge.ppm " + d + "o.jpg", 1, "1 to 65500", "o.jpg"},
      {"encode " + d + "alpha.pam " + d + "o.jpg", 1, "TUPLTYPE RGB_ALPHA", "o.jpg"},
      {"encode " + d + "short.ppm " + d + "o.jpg", 1, "ends early", "o.jpg"},
      {"encode " + d + "ok.ppm " + d + "o.jpg --exif " + d + "big.exif", 1, "1 to 65024 bytes",
       "o.jpg"},
      {"encode " + d + "ok.ppm " + d + "no/such/dir/o.jpg", 1, "No such file", nullptr},
      {"decode " + d + "text.txt " + d + "o.ppm", 1, "not a readable JPEG", "o.ppm"},
      {"decode " + d + "cut.jpg " + d + "o.ppm", 1, "not a readable JPEG", "o.ppm"},
      {"info " + d + "text.txt", 1, "not a readable JPEG", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(Quarn(c.args, &out), c.status);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    if (c.leftOut) {
      EXPECT_FALSE(qt::fs::exists(dir / c.leftOut));
    }
  }
  std::string out;
  ASSERT_EQ(qt::Run(Tool() + " jpeg --help", &out), 0);
  EXPECT_NE(out.find("usage: quarn jpeg encode IN OUT.jpg"), std::string::npos);
}

}  // namespace
