// HBZDecompressJPEGWithReport: the decoder's warnings about damaged or
// incomplete data and its reason for failing, each checked against the text
// djpeg prints for the same file, and the rows, which are those
// HBZDecompressJPEG delivers.
#include "jpeg_test_util.h"


namespace {

using namespace quarn::jpeg_test;
namespace qt = quarn::test;

struct ReportRun {
  DecompressRun rows;
  JpegDecodeReport report{};
};

ReportRun DecompressReporting(const std::vector<uint8_t>& data,
                              const std::function<void(JpegImageInfo&)>& setup = nullptr) {
  ReportRun run;
  run.rows.source.data = &data;
  if (setup) setup(run.rows.info);
  std::memset(&run.report, 'x', sizeof run.report);  // all of it must be written
  run.rows.result =
      HBZDecompressJPEGWithReport(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                                  &run.rows.info, &run.rows, &run.report);
  return run;
}

// What djpeg writes on standard error for the file, without the final
// newline.
std::string DjpegMessages(const std::vector<uint8_t>& data) {
  qt::TempDir dir;
  qt::WriteFile(dir / "in.jpg", data);
  std::string out;
  qt::Run("djpeg -outfile /dev/null " + qt::Quote(dir / "in.jpg") + " 2>&1", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Where the data of the nth scan (0-based) starts, after its header; 0 when
// there are fewer scans.
size_t ScanData(const std::vector<uint8_t>& file, int nth) {
  for (size_t i = 0; i + 3 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == 0xDA && nth-- == 0)
      return i + 2 + ((file[i + 2] << 8) | file[i + 3]);
  ADD_FAILURE() << "no such scan";
  return 0;
}

std::vector<uint8_t> Head(const std::vector<uint8_t>& file, size_t size) {
  return std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(size));
}

TEST(JpegReport, WarningsAndErrorsAreTheDecodersOwn) {
  const Image img = PhotoLike(96, 80, 3);
  const auto baseline = Encode(img);
  JpegCompressParams p = Params(img);
  p.progressive = 1;
  const auto progressive = Compress(img, p).out;
  const std::vector<uint8_t> junk(100, 'x');

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int32_t result;
    bool warns;         // at least one warning
    std::string first;  // a pattern for the first warning, or for the error of a failure
    std::string last;   // a pattern for the last warning; "" when not checked
    bool djpegFails;    // djpeg's text is its error, not a warning
  };
  const Case cases[] = {
      {"a whole baseline file", baseline, 1, false, "", "", false},
      {"a whole progressive file", progressive, 1, false, "", "", false},
      {"cut in its scan", Head(baseline, (ScanData(baseline, 0) + baseline.size()) / 2), 1, true,
       "Premature end of JPEG file", "", false},
      {"progressive, cut in its third scan", Head(progressive, ScanData(progressive, 2) + 20), 1,
       true, "Premature end of JPEG file", "", false},
      {"without its end marker", Head(baseline, baseline.size() - 2), 1, true,
       "Premature end of JPEG file", "Premature end of JPEG file", false},
      {"bytes before the end marker", Inserted(baseline, baseline.size() - 2, junk), 1, true,
       "Corrupt JPEG data: 9[0-9] extraneous bytes before marker 0xd9",
       "Corrupt JPEG data: 9[0-9] extraneous bytes before marker 0xd9", false},
      {"a second scan in a single-scan file", ScanRepeated(baseline, 1), 1, true,
       "Didn't expect more than one scan", "Didn't expect more than one scan", true},
      {"nothing", {}, 0, false, "Empty input file", "", true},
      {"not a JPEG file", qt::TextBytes(3000), 0, false, "Not a JPEG file: starts with 0x.. 0x..",
       "", true},
      {"SOI then EOI",
       {0xFF, 0xD8, 0xFF, 0xD9},
       0,
       false,
       "JPEG datastream contains no image",
       "",
       true},
      {"1200 extra scans", ScanRepeated(progressive, 1200), 0, true,
       "Too many scans \\(more than 1000\\)", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReportRun run = DecompressReporting(c.data);
    const JpegDecodeReport& r = run.report;
    ASSERT_EQ(run.rows.result, c.result) << r.error;
    ASSERT_LT(std::strlen(r.firstWarning), sizeof r.firstWarning);
    ASSERT_LT(std::strlen(r.lastWarning), sizeof r.lastWarning);
    ASSERT_LT(std::strlen(r.error), sizeof r.error);
    const std::string first = r.firstWarning, last = r.lastWarning, error = r.error;
    if (c.result == 1) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(r.warningCount > 0, c.warns) << first;
      EXPECT_TRUE(qt::FullMatch(first, c.first)) << first;
      if (!c.last.empty()) {
        EXPECT_TRUE(qt::FullMatch(last, c.last)) << last;
      }
      if (r.warningCount <= 1) {
        EXPECT_EQ(first, last);
      }
      // The rows are those of the plain function, all of them.
      const DecompressRun plain = Decompress(c.data);
      EXPECT_EQ(plain.result, 1);
      EXPECT_EQ(run.rows.info.height, img.height);
      EXPECT_EQ(run.rows.rowCounts.size(), img.height);
      EXPECT_TRUE(run.rows.image.pixels == plain.image.pixels);
    } else {
      EXPECT_TRUE(qt::FullMatch(error, c.first)) << error;
      EXPECT_EQ(r.warningCount > 0, c.warns) << first;
      EXPECT_EQ(first.empty(), !c.warns);
      EXPECT_EQ(Decompress(c.data).result, 0);
    }
    // djpeg shows the first warning, or the error it stopped at.
    if (!qt::HaveProgram("djpeg") || (c.result == 0 && !c.djpegFails))
      continue;  // no djpeg, or a limit of this library's own
    const std::string theirs = DjpegMessages(c.data);
    EXPECT_EQ(theirs, c.result == 0 ? error : first);
    if (c.djpegFails && c.result == 1) {
      EXPECT_EQ(theirs, last);
    }
  }
}

// A sink or a put-row callback that refuses fails the call without a
// reason from the decoder; a missing report or missing callbacks change
// nothing else.
TEST(JpegReport, RefusalsMissingReportAndMissingCallbacks) {
  const Image img = PhotoLike(40, 30, 3);
  MarkerSource exifSource(qt::RandomBytes(500, 3));
  JpegCompressParams p = Params(img);
  p.exifLength = 500;
  p.exifContext = &exifSource;
  p.exifCallback = MarkerSource::Fill;
  const auto file = Compress(img, p).out;
  const std::vector<uint8_t> cut(file.begin(), file.end() - 200);

  MarkerSink exif;
  exif.refuseAt = 0;
  ReportRun run = DecompressReporting(cut, [&](JpegImageInfo& i) {
    i.hasExif = 1;
    i.exifContext = &exif;
    i.exifCallback = MarkerSink::Take;
  });
  EXPECT_EQ(run.rows.result, 0);
  EXPECT_TRUE(run.rows.rowCounts.empty());
  EXPECT_STREQ(run.report.error, "");

  run = ReportRun{};
  run.rows.source.data = &cut;
  run.rows.refuseRowAt = 5;
  EXPECT_EQ(HBZDecompressJPEGWithReport(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                                        &run.rows.info, &run.rows, &run.report),
            0);
  EXPECT_EQ(run.rows.rowCounts.size(), 5u);
  EXPECT_STREQ(run.report.error, "");

  DecompressRun noReport;
  noReport.source.data = &cut;
  EXPECT_EQ(HBZDecompressJPEGWithReport(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                                        &noReport.info, &noReport, nullptr),
            1);
  EXPECT_TRUE(noReport.image.pixels == Decompress(cut).image.pixels);

  JpegDecodeReport report;
  std::memset(&report, 'x', sizeof report);
  JpegImageInfo info{};
  EXPECT_EQ(HBZDecompressJPEGWithReport(nullptr, DecompressRun::PutRow, DataSource::Rewind, &info,
                                        nullptr, &report),
            1);
  EXPECT_EQ(report.warningCount, 0u);
  EXPECT_STREQ(report.firstWarning, "");
  EXPECT_STREQ(report.error, "");
  EXPECT_EQ(HBZDecompressJPEGWithReport(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                                        nullptr, nullptr, &report),
            0);
}

}  // namespace
