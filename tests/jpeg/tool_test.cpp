// quarn jpeg encode | decode | info from the shell: formats, options, the
// markers they put in the file, and the exit statuses of failures.
#include "jpeg_test_util.h"

#include <sys/stat.h>

#include <map>

namespace {

using namespace quarn::jpeg_test;
namespace qt = quarn::test;

// The path goes into shell command lines unquoted, so it must hold no spaces or other characters
// the shell would act on.
std::string Tool() {
  return QUARN_TOOL_PATH;
}

// Runs one jpeg subcommand and returns its exit status. Standard error is folded into the output,
// so the tests can search it for messages; tests that compare standard output exactly call qt::Run
// themselves, without the redirection.
int Quarn(const std::string& args, std::string* output = nullptr) {
  return qt::Run(Tool() + " jpeg " + args + " 2>&1", output);
}

// Builds the input file as header text followed by the raw pixels. P5 and P6 get the short header,
// and any other kind gets the PAM header. Nothing checks that the kind suits img.components, so
// the caller has to pair them, as the case tables do.
std::vector<uint8_t> Netpbm(const Image& img, const std::string& kind,
                            const std::string& tupleType = "") {
  std::string header;
  const std::string size = std::to_string(img.width) + " " + std::to_string(img.height);
  if (kind == "P5" || kind == "P6") {
    // The comment line between the magic and the size makes every P5 and P6 input also test that
    // the reader skips comments.
    header = kind + "\n# a comment\n" + size + "\n255\n";
  } else {
    // An empty tupleType leaves the TUPLTYPE line out altogether instead of writing an empty one,
    // which gives the case of four channels without a type.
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
  // The split is counted from the end, so the header needs no parsing: a 70 x 45 RGB file has 9450
  // pixel bytes, and what precedes them must be the 13 bytes of "P6\n70 45\n255\n". Missing or
  // extra bytes move the cut and show up as a wrong header. A file shorter than its pixels gives
  // an empty pair, which matches no expected header.
  if (file.size() < pixels) return {};
  const size_t headerSize = file.size() - pixels;
  return {std::string(file.begin(), file.begin() + static_cast<long>(headerSize)),
          std::vector<uint8_t>(file.begin() + static_cast<long>(headerSize), file.end())};
}

// Each input kind is encoded and decoded again by the tool. The format that comes back follows the
// number of channels and not the input's kind: a gray PAM returns as P5 and an RGB PAM as P6,
// while two and four channels need P7.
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
    // 70 x 45 is not a multiple of 8 in either direction, so the blocks at the right and bottom
    // edges are only partly filled by the image.
    const Image img = PhotoLike(70, 45, c.components);
    qt::WriteFile(dir / "in.pnm", Netpbm(img, c.kind, c.tupleType));
    std::string out;
    // The cases share their file names, so -f is needed from the second one on. High quality and
    // full chroma keep the loss small enough for the PSNR bound below.
    ASSERT_EQ(Quarn("encode " + qt::Quote(dir / "in.pnm") + " " + qt::Quote(dir / "out.jpg") +
                        " --quality 95 --full-chroma -f",
                    &out),
              0)
        << out;
    const auto jpeg = qt::ReadFile(dir / "out.jpg");
    // JPEG is lossy, so the source can only be compared within a bound: 33 dB allows a mean
    // squared error of about 32.6, or between 5 and 6 levels per sample.
    EXPECT_GE(Psnr(img, Decode(jpeg)), 33);
    ASSERT_EQ(
        Quarn("decode " + qt::Quote(dir / "out.jpg") + " " + qt::Quote(dir / "back") + " -f", &out),
        0)
        << out;
    // The output is called "back" for P5, P6 and P7 alike, so the name cannot be what decides the
    // format.
    const auto [header, pixels] = SplitNetpbm(qt::ReadFile(dir / "back"), img.pixels.size());
    EXPECT_EQ(header, c.decodedHeader);
    // Here equality is exact, because both sides decode the same JPEG file: the tool must write
    // just the samples the library delivers.
    EXPECT_TRUE(pixels == Decode(jpeg).pixels);
  }
}

// Options are checked by their traces in the encoded file: marker codes and header fields where
// there are some, and otherwise file sizes or plain inequality.
TEST(JpegTool, OptionsReachTheFile) {
  qt::TempDir dir;
  const Image img = PhotoLike(80, 64, 3);
  qt::WriteFile(dir / "in.ppm", Netpbm(img, "P6"));
  const std::string in = qt::Quote(dir / "in.ppm"), jpg = qt::Quote(dir / "o.jpg");
  // Every call overwrites the same o.jpg and returns its bytes, so a result has to be kept before
  // the next call, and the file on disk is that of the latest call.
  auto encode = [&](const std::string& options) {
    std::string out;
    EXPECT_EQ(Quarn("encode " + in + " " + jpg + " -f " + options, &out), 0) << out;
    return qt::ReadFile(dir / "o.jpg");
  };
  // The segments need a variable of their own, because FindMarker returns a pointer into this
  // vector.
  auto segments = WalkMarkers(encode("--progressive --full-chroma --dpi 72x150"));
  // 0xC2 is the progressive frame header; a baseline file has 0xC0 in its place, as the encoding
  // without options shows below.
  const Segment* frame = FindMarker(segments, 0xC2);
  ASSERT_NE(frame, nullptr);
  // Byte 7 of the frame data is the sampling of the first component, after precision, height,
  // width, component count and the component's id. 0x11 is 1 x 1, so chroma keeps full resolution.
  EXPECT_EQ(frame->data.at(7), 0x11);
  const Segment* jfif = FindMarker(segments, 0xE0);
  ASSERT_NE(jfif, nullptr);
  // In the JFIF segment the horizontal density is at bytes 8 and 9 and the vertical one at 10 and
  // 11. Two different values in --dpi 72x150 would expose swapped axes.
  EXPECT_EQ(Be16(jfif->data, 8), 72u);
  EXPECT_EQ(Be16(jfif->data, 10), 150u);

  // Assigning the new segments ends the life of what frame and jfif point to, so frame is looked
  // up again before it is used.
  segments = WalkMarkers(encode(""));
  frame = FindMarker(segments, 0xC0);
  ASSERT_NE(frame, nullptr);
  // 0x22 means luma is sampled 2 x 2 against the chroma components: without --full-chroma, chroma
  // is halved in both directions.
  EXPECT_EQ(frame->data.at(7), 0x22);
  EXPECT_EQ(Be16(FindMarker(segments, 0xE0)->data, 8), 300u);

  const auto low = encode("--quality 20"), high = encode("--quality 98");
  EXPECT_LT(low.size(), high.size());
  // Optimized entropy coding has to make the file smaller at the same quality, so it is compared
  // with the plain encoding at 98 and not with the default one.
  EXPECT_LT(encode("--optimize --quality 98").size(), high.size());
  // The order in which the two encodings run is unspecified, so o.jpg may be left smoothed or not.
  // The scaled decoding below depends only on its size, which is 80 x 64 in both.
  EXPECT_NE(encode("--smoothing 80"), encode(""));

  // Scaled decoding.
  std::string out;
  // At --scale 8 the 80 x 64 image becomes 10 x 8. The header "P6\n10 8\n255\n" is 12 bytes and
  // the pixels are 240, so the file must have exactly 252.
  ASSERT_EQ(Quarn("decode " + jpg + " " + qt::Quote(dir / "s.ppm") + " --scale 8", &out), 0) << out;
  const auto small = qt::ReadFile(dir / "s.ppm");
  EXPECT_EQ(std::string(small.begin(), small.begin() + 12), "P6\n10 8\n255\n");
  EXPECT_EQ(small.size(), 12u + 10 * 8 * 3);
}

TEST(JpegTool, IccAndExifGoInAndComeOut) {
  qt::TempDir dir;
  const Image img = PhotoLike(40, 30, 4);
  qt::WriteFile(dir / "in.pam", Netpbm(img, "P7", "CMYK"));
  // 100000 bytes are more than one marker segment can hold, as its length field has 16 bits. The
  // profile must therefore be split on encoding and joined again in order on decoding.
  const auto icc = qt::RandomBytes(100000, 4);
  const auto exif = qt::RandomBytes(3000, 5);
  qt::WriteFile(dir / "p.icc", icc);
  // The EXIF block is given once bare and once behind its "Exif" signature of six bytes. Both
  // rounds must write the same block out, so the signature has to be recognized on the way in and
  // not stored twice.
  std::vector<uint8_t> exifWithHeader = {'E', 'x', 'i', 'f', 0, 0};
  exifWithHeader.insert(exifWithHeader.end(), exif.begin(), exif.end());
  for (const auto& exifFile : {exif, exifWithHeader}) {
    // The trace tells the rounds apart by size: 3000 bytes is the bare block, 3006 the one with
    // its signature.
    SCOPED_TRACE(exifFile.size());
    qt::WriteFile(dir / "e.bin", exifFile);
    std::string out;
    ASSERT_EQ(
        Quarn("encode " + qt::Quote(dir / "in.pam") + " " + qt::Quote(dir / "o.jpg") + " --icc " +
                  qt::Quote(dir / "p.icc") + " --exif " + qt::Quote(dir / "e.bin") + " -f",
              &out),
        0)
        << out;
    ASSERT_EQ(Quarn("decode " + qt::Quote(dir / "o.jpg") + " " + qt::Quote(dir / "o.pam") +
                        " --icc-out " + qt::Quote(dir / "out.icc") + " --exif-out " +
                        qt::Quote(dir / "out.exif") + " -f",
                    &out),
              0)
        << out;
    EXPECT_TRUE(qt::ReadFile(dir / "out.icc") == icc);
    // The comparison is with the bare block in both rounds: --exif-out writes it without the
    // signature, whichever way it came in.
    EXPECT_TRUE(qt::ReadFile(dir / "out.exif") == exif);

    // Only standard output is captured here, because the JSON is compared as a whole.
    ASSERT_EQ(qt::Run(Tool() + " jpeg info --json " + qt::Quote(dir / "o.jpg"), &out), 0);
    // Key order, spacing and the final newline are all part of the comparison. exifBytes stays
    // 3000 in both rounds, as the signature is not counted.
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
  // The notes can be found in out because Quarn captures standard error too. Asking for a marker
  // the file lacks is not a failure, and no empty file may be left in its place.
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
  // The text form is compared to the last space, so a change in its column layout has to be made
  // here as well.
  EXPECT_EQ(out, "file          " + (dir / "g.jpg").string() +
                     "\nsize          33 x 17\ncomponents    1 (ids 1)\ncolour space  grayscale\n"
                     "resolution    600 x 600 dpi\nICC profile   no\nEXIF          no\n");
}

// Status 2 stands for a command line that is wrong in itself, status 1 for a well-formed command
// that fails on its files. A failing case must also leave no output behind.
TEST(JpegTool, FailuresAndUsageErrors) {
  qt::TempDir dir;
  const Image img = PhotoLike(20, 10, 3);
  auto ppm = Netpbm(img, "P6");
  qt::WriteFile(dir / "ok.ppm", ppm);
  // The header still promises 20 x 10 x 3 = 600 pixel bytes, but only 500 follow.
  qt::WriteFile(dir / "short.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end() - 100));
  // With two bytes per sample, 20 x 10 x 3 samples take 1200 bytes, so this file is complete and
  // its sample depth is the only reason to refuse it.
  qt::WriteFile(dir / "deep.ppm", std::string("P6\n20 10\n65535\n") + std::string(1200, 'x'));
  qt::WriteFile(dir / "alpha.pam", Netpbm(PhotoLike(20, 10, 4), "P7", "RGB_ALPHA"));
  // There are no pixels behind this header: the width has to be refused before the data is read,
  // or the message would be that the file ends early.
  qt::WriteFile(dir / "huge.ppm", std::string("P6\n70000 10\n255\n"));
  qt::WriteFile(dir / "text.txt", std::string("hello"));
  // One byte more than the 65024 the message names as the upper limit.
  qt::WriteFile(dir / "big.exif", qt::RandomBytes(65025));
  const auto jpeg = Encode(img);
  qt::WriteFile(dir / "ok.jpg", jpeg);
  // The first 100 bytes end among the header segments, before any scan, so there is no image to
  // recover, unlike in a file cut within its scan.
  qt::WriteFile(dir / "cut.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 100));
  // Paths built from d go into the arguments unquoted, so the cases rely on a temporary folder
  // whose path the shell takes as one word.
  const std::string d = dir.path().string() + "/";
  struct Case {
    std::string args;
    int status;
    // Searched for as part of the output, so it needs to hold only the piece that tells this
    // failure from others.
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
  // The cases share one folder and the names o.jpg and o.ppm. As no case may create them, an
  // output left by one case would also fail the later ones that name it.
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
  // Help that was asked for is a success, and without a redirection here it has to arrive on
  // standard output.
  ASSERT_EQ(qt::Run(Tool() + " jpeg --help", &out), 0);
  EXPECT_NE(out.find("usage: quarn jpeg encode IN OUT.jpg"), std::string::npos);
}

// Everything in a folder: names and contents, links as "-> target".
std::map<std::string, std::string> Snapshot(const qt::fs::path& dir) {
  // A map sorts by name, so two snapshots compare equal whatever order the directory is listed in.
  std::map<std::string, std::string> files;
  for (const auto& e : qt::fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Links must be tested first, because the other tests follow a link and would describe its
    // target. A pipe must never reach ReadFile, as opening it would wait for a writer. Folders are
    // noted by name only; their contents are not compared.
    if (e.is_symlink())
      files[name] = "-> " + qt::fs::read_symlink(e.path()).string();
    else if (e.is_fifo())
      files[name] = "fifo";
    else if (e.is_directory())
      files[name] = "folder";
    else {
      const auto bytes = qt::ReadFile(e.path());
      files[name] = std::string(bytes.begin(), bytes.end());
    }
  }
  return files;
}

// A JPEG file with an ICC profile and an EXIF block.
std::vector<uint8_t> MarkedJpeg(const Image& img, const std::vector<uint8_t>& icc,
                                const std::vector<uint8_t>& exif, bool progressive = false) {
  // The encoder pulls both blocks through callbacks while Compress runs, so these two must live
  // until it returns. The bytes returned hold their own copy.
  MarkerSource iccSource(icc), exifSource(exif);
  JpegCompressParams p = Params(img);
  p.progressive = progressive ? 1 : 0;
  p.iccLength = static_cast<int32_t>(icc.size());
  p.iccContext = &iccSource;
  p.iccCallback = MarkerSource::Fill;
  p.exifLength = static_cast<int32_t>(exif.size());
  p.exifContext = &exifSource;
  p.exifCallback = MarkerSource::Fill;
  return Compress(img, p).out;
}

// A command that fails leaves every file it was pointed at as it was: a
// file (also with -f), the file behind a link and the link, a named pipe.
// A command that succeeds replaces a file or a link, writes into a pipe,
// and never writes through a link into its target.
TEST(JpegTool, OutputsChangeOnlyWhenTheCommandSucceeds) {
  qt::TempDir dir;
  const Image img = PhotoLike(48, 32, 3);
  const auto ppm = Netpbm(img, "P6");
  qt::WriteFile(dir / "ok.ppm", ppm);
  qt::WriteFile(dir / "short.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end() - 100));
  qt::WriteFile(dir / "ok.jpg", Encode(img));
  qt::WriteFile(dir / "text.txt", std::string("hello"));
  // Markers, then more scans than the decoder reads: it fails once the
  // profile and the block have gone to their files.
  const auto icc = qt::RandomBytes(3000, 7), exif = qt::RandomBytes(500, 8);
  qt::WriteFile(dir / "marked.jpg", MarkedJpeg(img, icc, exif));
  // ScanRepeated copies the scan to the end of the file, so the markers still come first and are
  // read before the decoder reaches its limit.
  qt::WriteFile(dir / "hostile.jpg", ScanRepeated(MarkedJpeg(img, icc, exif, true), 1200));
  // Each file's content includes its own name, so one written in place of another would show in
  // the snapshot.
  for (const char* name : {"mine", "target", "mine.icc", "mine.exif"})
    qt::WriteFile(dir / name, std::string("precious ") + name);
  // The target is relative to the link's own folder, so the link leads to the file "target" beside
  // it, and Snapshot records it as "-> target".
  qt::fs::create_symlink("target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  const std::string d = dir.path().string() + "/";
  // Taken once, after all files, the link and the pipe exist. Each failing command is measured
  // against this same state.
  const auto before = Snapshot(dir.path());

  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  // The first three cases lack -f and are stopped by an existing file, in the third only by the
  // profile's output. The others have -f and fail on their input, the last two after decoding has
  // begun, when outputs may already be partly made.
  const Case failures[] = {
      {"encode " + d + "ok.ppm " + d + "mine", 1, "already exists (-f overwrites it)"},
      {"decode " + d + "ok.jpg " + d + "mine", 1, "already exists"},
      {"decode " + d + "marked.jpg " + d + "new.ppm --icc-out " + d + "mine.icc", 1,
       "already exists"},
      {"encode " + d + "short.ppm " + d + "mine -f", 1, "ends early"},
      {"encode " + d + "short.ppm " + d + "link -f", 1, "ends early"},
      {"decode " + d + "text.txt " + d + "mine -f", 1, "not a readable JPEG file"},
      {"decode " + d + "text.txt " + d + "link -f", 1, "not a readable JPEG file"},
      {"decode " + d + "hostile.jpg " + d + "mine --icc-out " + d + "mine.icc --exif-out " + d +
           "mine.exif -f",
       1, "Too many scans"},
      {"decode " + d + "hostile.jpg " + d + "new.ppm --icc-out " + d + "new.icc -f", 1,
       "Too many scans"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(Quarn(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // The whole folder is compared, so this catches changed contents, a replaced link, a new
    // output such as new.ppm and a forgotten temporary file alike.
    EXPECT_EQ(Snapshot(dir.path()), before);  // no temporary file left either
  }
  // A pipe: written directly, with a reader at the other end; a failed
  // command does not remove it.
  qt::TempDir elsewhere;
  // The reader's copy lies in another folder, so that it does not count as a change in the
  // snapshots of dir.
  const qt::fs::path got = elsewhere / "got";
  // A pipe needs a reader before a writer can open it, so cat starts first, in the background. The
  // timeout ends cat if the tool never opens the pipe. The tool's status is saved before wait,
  // which would replace it, and the wait makes sure "got" is complete before it is read.
  auto intoPipe = [&](const std::string& in, std::string& out) {
    return qt::Run("timeout 20 cat " + qt::Quote(dir / "pipe") + " > " + qt::Quote(got) + " & " +
                       Tool() + " jpeg decode " + d + in + " " + d +
                       "pipe -f 2>&1; s=$?; wait; exit $s",
                   &out);
  };
  std::string out;
  EXPECT_EQ(intoPipe("text.txt", out), 1) << out;
  EXPECT_EQ(Snapshot(dir.path()), before);
  // Nothing may reach the reader of a failed command, because bytes sent into a pipe cannot be
  // taken back.
  EXPECT_TRUE(qt::ReadFile(got).empty());
  EXPECT_EQ(intoPipe("ok.jpg", out), 0) << out;
  // The pipe must still be a pipe after a success: it is written into, not replaced by a regular
  // file.
  EXPECT_EQ(Snapshot(dir.path()), before);
  EXPECT_TRUE(qt::ReadFile(got) == qt::ToPnm(Decode(Encode(img))));

  // Success: the file and the link are replaced, the link's target is not
  // written through, and the marker files are written.
  ASSERT_EQ(Quarn("encode " + d + "ok.ppm " + d + "mine -f", &out), 0) << out;
  // -f replaces the link itself, so from here on "link" is a regular file.
  ASSERT_EQ(Quarn("encode " + d + "ok.ppm " + d + "link -f", &out), 0) << out;
  ASSERT_EQ(Quarn("decode " + d + "marked.jpg " + d + "out.ppm --icc-out " + d +
                      "mine.icc --exif-out " + d + "mine.exif -f",
                  &out),
            0)
      << out;
  // Equality with Encode also ties the tool's defaults to those of Params: quality 90 and 300 dpi.
  EXPECT_TRUE(qt::ReadFile(dir / "mine") == Encode(img));
  // Reading follows links, so this alone would also pass if the tool had written through the link.
  // The check of the target's old text rules that out.
  EXPECT_TRUE(qt::ReadFile(dir / "link") == Encode(img));
  const auto target = qt::ReadFile(dir / "target");
  EXPECT_EQ(std::string(target.begin(), target.end()), "precious target");
  EXPECT_TRUE(qt::ReadFile(dir / "mine.icc") == icc);
  EXPECT_TRUE(qt::ReadFile(dir / "mine.exif") == exif);
}

// "-" is standard input or output for every file a subcommand reads or
// writes, through pipes (which cannot be rewound), and never a file named
// "-".
TEST(JpegTool, StandardInputAndOutput) {
  qt::TempDir dir;
  const Image img = PhotoLike(70, 50, 3);
  qt::WriteFile(dir / "in.ppm", Netpbm(img, "P6"));
  const auto icc = qt::RandomBytes(2000, 3), exif = qt::RandomBytes(400, 4);
  qt::WriteFile(dir / "p.icc", icc);
  qt::WriteFile(dir / "marked.jpg", MarkedJpeg(img, icc, exif));
  const std::string tool = Tool() + " jpeg ";
  // The commands run inside the folder with relative names, so that a "-" mistaken for a file name
  // would create a file there, which the end of the test looks for.
  const std::string cd = "cd " + qt::Quote(dir.path()) + " && ";
  std::string out;

  // file.jpg, made without any redirection, is the reference for the three ways through standard
  // input and output.
  ASSERT_EQ(qt::Run(cd + tool + "encode in.ppm file.jpg", &out), 0) << out;
  // The status of a pipeline is that of its last command, here cat, so a failure of the tool shows
  // only in the comparison of the files.
  ASSERT_EQ(qt::Run(cd + "cat in.ppm | " + tool + "encode - - | cat > piped.jpg", &out), 0) << out;
  EXPECT_TRUE(qt::ReadFile(dir / "piped.jpg") == qt::ReadFile(dir / "file.jpg"));
  ASSERT_EQ(qt::Run(cd + tool + "encode in.ppm - > stdout.jpg", &out), 0) << out;
  EXPECT_TRUE(qt::ReadFile(dir / "stdout.jpg") == qt::ReadFile(dir / "file.jpg"));
  ASSERT_EQ(qt::Run(cd + "cat in.ppm | " + tool + "encode - stdin.jpg", &out), 0) << out;
  EXPECT_TRUE(qt::ReadFile(dir / "stdin.jpg") == qt::ReadFile(dir / "file.jpg"));

  ASSERT_EQ(qt::Run(cd + tool + "decode file.jpg file.ppm", &out), 0) << out;
  const auto decoded = qt::ReadFile(dir / "file.ppm");
  EXPECT_TRUE(decoded == qt::ToPnm(Decode(qt::ReadFile(dir / "file.jpg"))));
  // The notes and warnings of the tool go to standard error, so the piped image must match the
  // reference byte for byte.
  ASSERT_EQ(qt::Run(cd + "cat file.jpg | " + tool + "decode - - | cat > piped.ppm", &out), 0)
      << out;
  EXPECT_TRUE(qt::ReadFile(dir / "piped.ppm") == decoded);
  ASSERT_EQ(qt::Run(cd + tool + "decode file.jpg - > stdout.ppm", &out), 0) << out;
  EXPECT_TRUE(qt::ReadFile(dir / "stdout.ppm") == decoded);
  ASSERT_EQ(qt::Run(cd + "cat file.jpg | " + tool + "decode - stdin.ppm", &out), 0) << out;
  EXPECT_TRUE(qt::ReadFile(dir / "stdin.ppm") == decoded);

  ASSERT_EQ(qt::Run(cd + "cat file.jpg | " + tool + "info -", &out), 0) << out;
  EXPECT_NE(out.find("size          70 x 50\n"), std::string::npos) << out;
  ASSERT_EQ(qt::Run(cd + "cat marked.jpg | " + tool + "info --json -", &out), 0) << out;
  EXPECT_NE(out.find("\"icc\": true, \"exif\": true, \"exifBytes\": 400"), std::string::npos)
      << out;

  // The marker files too: a profile from standard input, an EXIF block to
  // standard output.
  ASSERT_EQ(qt::Run(cd + "cat p.icc | " + tool + "encode in.ppm icc.jpg --icc -", &out), 0) << out;
  ASSERT_EQ(qt::Run(cd + tool + "info --json icc.jpg", &out), 0) << out;
  EXPECT_NE(out.find("\"icc\": true"), std::string::npos) << out;
  // The image goes to a file, which leaves standard output free for the EXIF block: m.exif must
  // hold that block and nothing else.
  ASSERT_EQ(qt::Run(cd + "cat marked.jpg | " + tool +
                    "decode - m.ppm --icc-out m.icc --exif-out - | cat > m.exif"),
            0);
  EXPECT_TRUE(qt::ReadFile(dir / "m.icc") == icc);
  EXPECT_TRUE(qt::ReadFile(dir / "m.exif") == exif);

  // A failure on standard input names it.
  ASSERT_EQ(qt::Run(cd + "echo hello | " + tool + "decode - x.ppm 2>&1", &out), 1);
  EXPECT_NE(out.find("quarn jpeg decode: standard input: not a readable JPEG file"),
            std::string::npos)
      << out;
  EXPECT_FALSE(qt::fs::exists(dir / "-"));
  EXPECT_FALSE(qt::fs::exists(dir / "x.ppm"));
}

// An output that is one of the inputs, two outputs that are one file, a
// folder, standard input or output used twice: usage errors (status 2, as
// for deflate), with nothing touched.
TEST(JpegTool, OutputsThatAreInputsAreRefused) {
  qt::TempDir dir;
  const Image img = PhotoLike(30, 20, 3);
  qt::WriteFile(dir / "a.ppm", Netpbm(img, "P6"));
  qt::WriteFile(dir / "a.jpg", Encode(img));
  qt::WriteFile(dir / "e.bin", qt::RandomBytes(100));
  qt::fs::create_symlink("a.jpg", dir / "link.jpg");
  // A hard link has a path of its own but is the same file, so comparing path texts, even resolved
  // ones, would not recognize it.
  qt::fs::create_hard_link(dir / "a.jpg", dir / "hard.jpg");
  // The folder serves as a wrong input and output, and also lets the path "./folder/../a.jpg" lead
  // back to a.jpg.
  qt::fs::create_directory(dir / "folder");
  const std::string d = dir.path().string() + "/";
  const auto before = Snapshot(dir.path());
  struct Case {
    std::string args;
    const char* message;
  };
  // The clash has to be found by file identity where the files exist, through links and detours in
  // the path. For two outputs called o.ppm there is no file yet to identify, so these must be
  // recognized by where they would be created.
  const Case cases[] = {
      {"encode " + d + "a.ppm " + d + "a.ppm -f", "input and output are the same file"},
      {"decode " + d + "a.jpg " + d + "a.jpg -f", "input and output are the same file"},
      {"decode " + d + "a.jpg " + d + "link.jpg -f", "input and output are the same file"},
      {"decode " + d + "link.jpg " + d + "hard.jpg -f", "input and output are the same file"},
      {"decode " + d + "a.jpg " + d + "./folder/../a.jpg -f", "input and output are the same file"},
      {"decode " + d + "a.jpg " + d + "o.ppm --icc-out " + d + "a.jpg -f",
       "input and output are the same file"},
      {"encode " + d + "a.ppm " + d + "e.bin --exif " + d + "e.bin -f",
       "input and output are the same file"},
      {"decode " + d + "a.jpg " + d + "o.ppm --exif-out " + d + "o.ppm -f",
       "two outputs are the same file"},
      {"decode " + d + "a.jpg - --icc-out -", "standard output (-) can take only one output"},
      {"encode - " + d + "o.jpg --icc -", "standard input (-) can be read only once"},
      {"decode " + d + "folder " + d + "o.ppm", "folder: is a folder"},
      {"decode " + d + "a.jpg " + d + "folder -f", "folder: is a folder"},
      {"encode " + d + "a.ppm " + d + "o.jpg --icc " + d + "folder", "folder: is a folder"},
      {"info " + d + "folder", "folder: is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    // Empty standard input keeps a case that names "-" from waiting on the terminal if it is not
    // refused as expected.
    EXPECT_EQ(Quarn(c.args + " < /dev/null", &out), 2) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
  // deflate answers the same way.
  std::string out;
  EXPECT_EQ(qt::Run(Tool() + " deflate " + d + "a.jpg " + d + "hard.jpg 2>&1", &out), 2) << out;
}

// The decoder's warnings about damaged data reach standard error, one line
// each, and the image is written all the same; a sound file decodes without
// a word.
TEST(JpegTool, DecoderWarningsAreShown) {
  // Each case compares all the lines on standard error, so an additional message fails the test
  // just as a missing one does.
  qt::TempDir dir;
  const Image img = PhotoLike(96, 64, 3);
  const auto file = Encode(img);
  JpegCompressParams p = Params(img);
  p.progressive = 1;
  const auto progressive = Compress(img, p).out;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    // Two warnings and a total are the most expected here, in line with the library's report,
    // which keeps a first warning, a last one and a count.
    std::vector<std::string> lines;  // patterns of what is shown after "quarn jpeg decode: IN: "
  };
  const Case cases[] = {
      {"a sound file", file, {}},
      {"cut short",
       std::vector<uint8_t>(file.begin(), file.end() - static_cast<long>(file.size() / 3)),
       {"warning: Premature end of JPEG file", "warning: Corrupt JPEG data: .*"}},
      {"bytes before the end marker",
       Inserted(file, file.size() - 2, std::vector<uint8_t>(300, 7)),
       {"warning: Corrupt JPEG data: [0-9]+ extraneous bytes before marker 0xd9"}},
      {"20 scans too many",
       ScanRepeated(progressive, 20),
       {"warning: .*", "warning: .*", "[0-9]+ warnings in all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qt::WriteFile(dir / "in.jpg", c.data);
    // The decode below runs without -f, so the output of the previous case has to go. That also
    // ensures that the image checked later is from this case.
    qt::fs::remove(dir / "out.ppm");
    std::string err;
    // The order of the redirections matters: standard error first takes over the captured output,
    // and only then is standard output discarded. The other way round, both would be lost.
    ASSERT_EQ(qt::Run(Tool() + " jpeg decode " + qt::Quote(dir / "in.jpg") + " " +
                          qt::Quote(dir / "out.ppm") + " 2>&1 >/dev/null",
                      &err),
              0)
        << err;
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line, so "a\nb\n" gives two lines and no empty third
    // one.
    for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(err.substr(at, end - at));
    ASSERT_EQ(lines.size(), c.lines.size()) << err;
    const std::string prefix = "quarn jpeg decode: " + (dir / "in.jpg").string() + ": ";
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].substr(0, prefix.size()), prefix);
      EXPECT_TRUE(qt::FullMatch(lines[i].substr(prefix.size()), c.lines[i]))
          << lines[i];
    }
    // The image is there, whole in size.
    const auto [header, pixels] = SplitNetpbm(qt::ReadFile(dir / "out.ppm"), img.pixels.size());
    // SplitNetpbm takes 96 x 64 x 3 = 18432 bytes off the end, so a matching header also shows
    // that the damaged file gave a full-size image.
    EXPECT_EQ(header, "P6\n96 64\n255\n");
    // djpeg says the same first.
    if (!lines.empty() && qt::HaveProgram("djpeg")) {
      std::string theirs;
      qt::Run("djpeg -outfile /dev/null " + qt::Quote(dir / "in.jpg") + " 2>&1", &theirs);
      // djpeg's text still ends in its newline, whereas the splitting removed it from lines[0], so
      // it is added back.
      EXPECT_EQ(prefix + "warning: " + theirs, lines[0] + "\n");
    }
  }
  // From standard input, the count of a run of warnings, as the library
  // reports them.
  qt::WriteFile(dir / "cut.jpg", std::vector<uint8_t>(file.begin(), file.end() - 500));
  std::string err;
  ASSERT_EQ(qt::Run("cat " + qt::Quote(dir / "cut.jpg") + " | " + Tool() +
                        " jpeg decode - - 2>&1 >/dev/null",
                    &err),
            0);
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the text; further warnings may follow.
  EXPECT_EQ(
      err.rfind("quarn jpeg decode: standard input: warning: Premature end of JPEG file\n", 0), 0u)
      << err;
}
}  // namespace

namespace {

// A signal that ends the tool half-way (one the jpeg commands do not catch)
// takes the temporary files of its outputs along: killed while it waits for
// the rest of its input, and by SIGPIPE when the reader of standard output
// goes away while another output is still being made.
TEST(JpegTool, ASignalLeavesNoTemporaryFile) {
  qt::TempDir dir;
  // Decoded, this is 1200 x 1000 x 3 = 3600000 bytes, far more than a pipe buffers, so the tool is
  // still writing when the reader of the second part stops.
  const Image img = PhotoLike(1200, 1000, 3);
  qt::WriteFile(dir / "big.ppm", Netpbm(img, "P6"));
  const std::string cd = "cd " + qt::Quote(dir.path()) + " && ";
  const std::string tool = Tool() + " jpeg ";
  std::string out;
  ASSERT_EQ(qt::Run(cd + tool + "encode big.ppm big.jpg", &out), 0) << out;
  // Finds temporary files by the start of their names. The script below looks for the same prefix,
  // so the two must change together with the tool's naming.
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(".quarn-", 0) == 0) found.push_back(e.path().filename().string());
    return found;
  };

  // The input comes through a pipe that stays open: once the temporary file
  // is there and the first part of the data has been read, the tool is told
  // to end.
  const std::string script =
      "{ printf 'P5\\n4000 4000\\n255\\n'; head -c 100000 /dev/zero; echo $BASHPID > writer.pid; exec sleep 60; } "
      "2>/dev/null | " + tool + "encode - out.jpg & tool=$!; "
      "for i in $(seq 200); do [ -s writer.pid ] && ls -A | grep -q '^\\.quarn-' && break; sleep 0.05; done; "
      "ls -A | grep -q '^\\.quarn-' || { echo 'no temporary file seen'; exit 3; }; "
      // (wait ends only once the whole pipeline has: the writer goes too.)
      "kill -TERM $tool; kill $(cat writer.pid); wait $tool";
  // The header promises 16000000 bytes, but 100000 come before the writer turns into a sleep that
  // holds the pipe open. The loop waits up to 200 x 0.05 = 10 seconds for the temporary file, and
  // status 3 means it never appeared, so the test cannot pass without one. The shell reports death
  // by a signal as 128 plus its number; an ordinary exit with an error would not match.
  EXPECT_EQ(qt::Run(cd + "bash -c " + qt::Quote(script) + " 2>&1", &out), 128 + SIGTERM) << out;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "out.jpg"));

  // The decoded image to a reader that stops after a few bytes; the EXIF
  // output was still to come.
  const std::string piped = "set -o pipefail; " + tool + "decode big.jpg - --exif-out e.bin | head -c 10 > /dev/null";
  // head succeeds after 10 bytes and would hide how the tool ended; pipefail makes the pipeline
  // report the tool's own death by SIGPIPE.
  EXPECT_EQ(qt::Run(cd + "bash -c " + qt::Quote(piped) + " 2>&1", &out), 128 + SIGPIPE) << out;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "e.bin"));
}

}  // namespace
