// HBZDecompressJPEG and HBZGetInfoJPEG: round trips, scaling, colour spaces,
// the density rule, EXIF and ICC delivery, and damaged or hostile data.
#include "jpeg_test_util.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

#include <jpeglib.h>

namespace {

using namespace quarn::jpeg_test;

// 300 dpi in dots per kilometre: 300 / 0.0254 * 1000 = 11811023.6, cut to a whole number. The
// reader also reports it where a file states no usable density.
constexpr uint32_t kDpk300 = 11811023;

// A file written by libjpeg directly, for layouts this library never writes.
std::vector<uint8_t> LibjpegEncode(const Image& img, J_COLOR_SPACE in,
                                   const std::function<void(jpeg_compress_struct&)>& configure) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The standard error manager ends the process on a fatal error, so the configure functions
  // passed in must leave valid settings.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from a null buffer makes libjpeg allocate one, which then belongs to the caller and
  // is released with free below.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = img.components;
  c.in_color_space = in;
  // The defaults are derived from the input colour space, so that has to be set first. configure
  // runs after defaults and quality so that its changes last, and before jpeg_start_compress,
  // which fixes the settings.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  configure(c);
  jpeg_start_compress(&c, TRUE);
  for (uint32_t y = 0; y < img.height; ++y) {
    // libjpeg's row type is not const although the compressor just reads the samples.
    JSAMPROW row = const_cast<uint8_t*>(img.Row(y));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The final address and size are known once jpeg_finish_compress has run; the bytes are copied
  // before the buffer is freed.
  std::vector<uint8_t> out(mem, mem + size);
  free(mem);
  return out;
}

// Replaces the component identifiers in the frame header and the (only)
// scan header of a baseline file.
std::vector<uint8_t> WithComponentIds(std::vector<uint8_t> file, const std::vector<uint8_t>& ids) {
  // Frame and scan headers must change together, because a scan names its components by the
  // identifiers given in the frame.
  for (const Segment& s : WalkMarkers(file)) {
    if (s.marker == 0xC0) {
      // Skips marker and length (4 bytes), then precision, height, width and count (6); entries
      // are three bytes apart. The second identifier is thus at offset + 13.
      for (size_t i = 0; i < ids.size(); ++i) file[s.offset + 4 + 6 + 3 * i] = ids[i];
    } else if (s.marker == 0xDA) {
      // A scan header has one count byte and then two bytes per component, so the second
      // identifier is at offset + 7.
      for (size_t i = 0; i < ids.size(); ++i) file[s.offset + 4 + 1 + 2 * i] = ids[i];
    }
  }
  return file;
}

// The image reduced by box filtering, the way a scaled decode should look.
Image Reduced(const Image& img, uint32_t d) {
  // Sizes round up, so a partly covered block at the edge still gives a pixel: a width of 203 at d
  // = 8 becomes 210 / 8 = 26.
  Image out{(img.width + d - 1) / d, (img.height + d - 1) / d, img.components, {}};
  out.pixels.resize(out.RowSize() * out.height);
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      for (int c = 0; c < img.components; ++c) {
        unsigned sum = 0, n = 0;
        // Blocks are clipped at the right and bottom edges, and n counts the pixels really summed.
        // At width 203 and d = 8 the last column averages x from 200 to 202, three pixels wide.
        for (uint32_t yy = y * d; yy < std::min(img.height, (y + 1) * d); ++yy)
          for (uint32_t xx = x * d; xx < std::min(img.width, (x + 1) * d); ++xx, ++n)
            sum += img.Row(yy)[xx * img.components + c];
        // Adding n / 2 rounds to nearest. With d = 1 the pixel comes back unchanged, so the same
        // comparison serves unscaled decodes.
        out.pixels[y * out.RowSize() + x * img.components + c] =
            static_cast<uint8_t>((sum + n / 2) / n);
      }
  return out;
}

// The put-row callback gets a running count that starts at 1 and ends at the output height, not a
// zero-based index. A failed ASSERT here leaves this helper but not the calling test.
void ExpectRowCountsRunToHeight(const DecompressRun& run) {
  ASSERT_EQ(run.rowCounts.size(), run.info.height);
  for (uint32_t i = 0; i < run.info.height; ++i) ASSERT_EQ(run.rowCounts[i], i + 1);
}

TEST(JpegDecompress, RoundTripsStayCloseToTheOriginal) {
  struct Case {
    int components, quality, progressive;
    double minPsnr;
  };
  // The PSNR floors belong to their component count and quality; for the same components they rise
  // with quality. Sequential and progressive files are mixed so that both decoding paths are
  // measured.
  const Case cases[] = {
      {1, 50, 0, 34}, {1, 90, 0, 40}, {1, 100, 1, 48}, {3, 50, 0, 31},
      {3, 75, 1, 33}, {3, 90, 0, 35}, {3, 100, 0, 38}, {4, 60, 0, 33},
      {4, 95, 1, 42}, {2, 80, 0, 38}, {2, 100, 1, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.components << " components, quality " << c.quality
                                    << ", progressive " << c.progressive);
    const Image img = PhotoLike(97, 61, c.components);
    JpegCompressParams p = Params(img, c.quality);
    p.progressive = c.progressive;
    // Full chroma keeps the loss from subsampling out of the measurement, which leaves mainly the
    // effect of the quality setting.
    p.fullChroma = 1;
    const CompressRun enc = Compress(img, p);
    ASSERT_EQ(enc.result, 1);
    const DecompressRun dec = Decompress(enc.out);
    ASSERT_EQ(dec.result, 1);
    EXPECT_EQ(dec.info.width, img.width);
    EXPECT_EQ(dec.info.height, img.height);
    EXPECT_EQ(dec.info.bitsPerPixel, 8 * c.components);
    ExpectRowCountsRunToHeight(dec);
    EXPECT_GE(Psnr(img, dec.image), c.minPsnr);
  }
}

TEST(JpegDecompress, ScaleDenominatorReducesTheOutput) {
  const Image img = PhotoLike(203, 121, 3);
  const auto file = Encode(img, 95);
  for (int denom : {0, 1, 2, 3, 4, 5, 8, 16, -4}) {
    SCOPED_TRACE(denom);
    // The denominator is an input field of the record, while width, height and depth in the same
    // record are overwritten with the output's values.
    const DecompressRun run = Decompress(file, [&](JpegImageInfo& i) { i.scaleDenom = denom; });
    ASSERT_EQ(run.result, 1);
    // Just 2, 4 and 8 reduce the image. 0, 1, 3, 5, 16 and -4 decode at full size rather than fail
    // or move to the nearest supported step.
    const uint32_t d = (denom == 2 || denom == 4 || denom == 8) ? static_cast<uint32_t>(denom) : 1;
    EXPECT_EQ(run.info.width, (img.width + d - 1) / d);
    EXPECT_EQ(run.info.height, (img.height + d - 1) / d);
    EXPECT_EQ(run.info.bitsPerPixel, 24);
    ExpectRowCountsRunToHeight(run);
    // A scaled decode is compared with a box-filtered original, which it resembles but does not
    // reproduce, hence the lower floor of 24 instead of 36.
    EXPECT_GE(Psnr(Reduced(img, d), run.image), d == 1 ? 36 : 24);
  }
  // 1000 x 600 at a quarter: 250 x 150, in 150 rows.
  const Image wide = PhotoLike(1000, 600, 1);
  const DecompressRun run =
      Decompress(Encode(wide, 75), [](JpegImageInfo& i) { i.scaleDenom = 4; });
  EXPECT_EQ(run.info.width, 250u);
  EXPECT_EQ(run.info.height, 150u);
  EXPECT_EQ(run.rowCounts.size(), 150u);
}

TEST(JpegDecompress, OtherComponentCountsAreDeliveredUnconverted) {
  for (int components : {2, 6}) {
    SCOPED_TRACE(components);
    const Image img = PhotoLike(40, 24, components);
    JpegCompressParams p = Params(img, 100);
    // A sequential scan holds at most four components: more need a
    // progressive file, with a scan of their own each.
    EXPECT_EQ(Compress(img, p).result, components <= 4 ? 1 : 0);
    p.progressive = components > 4;
    const auto file = Compress(img, p).out;
    // Filling the identifiers with 77 beforehand shows which entries the reader writes: with two
    // components the last two must still hold 77.
    InfoRun info = GetInfo(file, [](JpegImageInfo& i) {
      std::fill(std::begin(i.componentIds), std::end(i.componentIds), 77);
    });
    ASSERT_EQ(info.result, 1);
    EXPECT_EQ(info.info.bitsPerPixel, 8 * components);
    EXPECT_EQ(info.info.colorSpace, QUARN_JPEG_CS_UNKNOWN);
    // The record has room for four identifiers, so the count stops at 4 for six components; the
    // true number can still be had from bitsPerPixel, here 48.
    EXPECT_EQ(info.info.componentCount, std::min(components, 4));
    // Two components are expected as 0, 1, 77, 77 and six as 0, 1, 2, 3.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.info.componentIds[i], i < components ? i : 77) << i;
    // This libjpeg's scan reader refuses the scans of a fifth component.
    if (components > 4) continue;
    const DecompressRun run = Decompress(file);
    ASSERT_EQ(run.result, 1);
    EXPECT_EQ(run.info.bitsPerPixel, 8 * components);
    EXPECT_EQ(run.image.pixels.size(), img.pixels.size());
    EXPECT_GE(Psnr(img, run.image), 45);
  }
}

TEST(JpegDecompress, ColourSpacesFollowMarkersAndComponentIds) {
  const Image rgb = PhotoLike(48, 32, 3);
  const Image cmyk = PhotoLike(48, 32, 4);
  // RGB samples stored as they are, with 'R','G','B' ids and neither JFIF
  // nor Adobe marker.
  const auto rgbFile = LibjpegEncode(rgb, JCS_RGB, [](jpeg_compress_struct& c) {
    jpeg_set_colorspace(&c, JCS_RGB);
    // These two must follow jpeg_set_colorspace, which sets both flags itself and would turn the
    // Adobe marker on again for RGB.
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;
  });
  // The same samples under the ids of a YCbCr file.
  const auto rgbAs123 = WithComponentIds(rgbFile, {1, 2, 3});
  // Here the flags stay as jpeg_set_colorspace leaves them. The Adobe marker it asks for is what
  // tells a reader that four components are YCCK.
  const auto ycck = LibjpegEncode(
      cmyk, JCS_CMYK, [](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, JCS_YCCK); });
  const auto ours = Encode(rgb, 95);

  struct Case {
    const char* what;
    const std::vector<uint8_t>* file;
    const Image* original;
    int32_t reported;    // HBZGetInfoJPEG's colorSpace
    int32_t overrideTo;  // -1: no override
    bool decodes;
    bool faithful;  // close to the original
  };
  // libjpeg takes the identifiers 1, 0x22, 0x23 and lower-case r, g, b as its big-gamut spaces.
  // The samples are still ordinary YCbCr and RGB, so overriding the first file as YCbCr gives the
  // right picture.
  const auto bigYcc = WithComponentIds(ours, {1, 0x22, 0x23});
  const auto bigRgb = WithComponentIds(rgbFile, {'r', 'g', 'b'});
  // The reported space follows markers and identifiers, not the samples, so RGB under the ids 1,
  // 2, 3 is reported as YCbCr and decodes to wrong colours until overridden. Big-gamut spaces are
  // reported but not decoded, and an override must be a known code with the file's component
  // count.
  const Case cases[] = {
      {"YCbCr", &ours, &rgb, QUARN_JPEG_CS_YCBCR, -1, true, true},
      {"RGB by its ids", &rgbFile, &rgb, QUARN_JPEG_CS_RGB, -1, true, true},
      {"RGB under YCbCr ids", &rgbAs123, &rgb, QUARN_JPEG_CS_YCBCR, -1, true, false},
      {"RGB under YCbCr ids, overridden", &rgbAs123, &rgb, QUARN_JPEG_CS_YCBCR, QUARN_JPEG_CS_RGB,
       true, true},
      {"YCbCr overridden as RGB", &ours, &rgb, QUARN_JPEG_CS_YCBCR, QUARN_JPEG_CS_RGB, true, false},
      {"YCCK", &ycck, &cmyk, QUARN_JPEG_CS_YCCK, -1, true, true},
      {"big-gamut YCC ids", &bigYcc, &rgb, QUARN_JPEG_CS_BG_YCC, -1, false, false},
      {"big-gamut RGB ids", &bigRgb, &rgb, QUARN_JPEG_CS_BG_RGB, -1, false, false},
      {"big-gamut YCC overridden as YCbCr", &bigYcc, &rgb, QUARN_JPEG_CS_BG_YCC,
       QUARN_JPEG_CS_YCBCR, true, true},
      {"overridden as big-gamut YCC", &ours, &rgb, QUARN_JPEG_CS_YCBCR, QUARN_JPEG_CS_BG_YCC, false,
       false},
      {"overridden as big-gamut RGB", &ours, &rgb, QUARN_JPEG_CS_YCBCR, QUARN_JPEG_CS_BG_RGB, false,
       false},
      {"overridden beyond the codes", &ours, &rgb, QUARN_JPEG_CS_YCBCR, 9, false, false},
      {"overridden negative", &ours, &rgb, QUARN_JPEG_CS_YCBCR, -2, false, false},
      {"overridden to a space of another count", &ours, &rgb, QUARN_JPEG_CS_YCBCR,
       QUARN_JPEG_CS_GRAYSCALE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InfoRun info = GetInfo(*c.file);
    ASSERT_EQ(info.result, 1);
    EXPECT_EQ(info.info.colorSpace, c.reported);
    const DecompressRun run = Decompress(*c.file, [&](JpegImageInfo& i) {
      // -1 is this table's own sign for no override, so the negative override under test has to be
      // another value, -2.
      if (c.overrideTo == -1) return;
      i.overrideColorSpace = 1;
      i.colorSpace = c.overrideTo;
    });
    EXPECT_EQ(run.result, c.decodes ? 1 : 0);
    if (!c.decodes) {
      // An unsupported space is refused before the first row goes out, so the caller receives no
      // partial image.
      EXPECT_TRUE(run.rowCounts.empty());
      continue;
    }
    // The wide gap between 30 and 20 keeps the two outcomes apart: a wrong colour conversion is
    // far off, not slightly worse.
    const double psnr = Psnr(*c.original, run.image);
    if (c.faithful)
      EXPECT_GE(psnr, 30);
    else
      EXPECT_LT(psnr, 20);
  }
}

TEST(JpegDecompress, DensityRuleInBothFunctions) {
  const Image img = PhotoLike(16, 16, 1);
  const auto file = Encode(img);
  // The segment is copied because the list from WalkMarkers is a temporary that ends with this
  // statement.
  const Segment jfif = *FindMarker(WalkMarkers(file), 0xE0);
  struct Case {
    int unit;
    unsigned x, y;
    uint32_t xRes, yRes;
  };
  // Unit 1 is dots per inch: 72 / 0.0254 * 1000 = 2834645.7, cut to 2834645. Unit 2 is dots per
  // centimetre, times 100000: 42949 gives 4294900000 and still fits in 32 bits, 65535 would give
  // 6553500000 and is held at the top. Units 0 and 3 give 300 dpi whatever the numbers say, while
  // a zero under a known unit stays zero.
  const Case cases[] = {
      {1, 300, 300, kDpk300, kDpk300},
      {1, 72, 150, 2834645, 5905511},
      {1, 3000, 1, 118110236, 39370},
      {1, 65535, 0, 2580118110u, 0},
      {2, 118, 1, 11800000, 100000},
      {2, 42949, 65535, 4294900000u, 0xFFFFFFFFu},  // held at the top, not wrapped
      {0, 1, 1, kDpk300, kDpk300},
      {3, 300, 300, kDpk300, kDpk300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << c.unit << ", " << c.x << " x " << c.y);
    std::vector<uint8_t> f = file;
    // Past marker and length, the identifier takes five bytes and the version two, so the unit is
    // at 7 and the big-endian densities follow at 8 and 10.
    const size_t at = jfif.offset + 4;
    f[at + 7] = static_cast<uint8_t>(c.unit);
    f[at + 8] = static_cast<uint8_t>(c.x >> 8), f[at + 9] = static_cast<uint8_t>(c.x);
    f[at + 10] = static_cast<uint8_t>(c.y >> 8), f[at + 11] = static_cast<uint8_t>(c.y);
    const InfoRun info = GetInfo(f);
    EXPECT_EQ(info.info.xResolution, c.xRes);
    EXPECT_EQ(info.info.yResolution, c.yRes);
    const DecompressRun run = Decompress(f);
    EXPECT_EQ(run.info.xResolution, c.xRes);
    EXPECT_EQ(run.info.yResolution, c.yRes);
  }
  // No JFIF marker at all.
  const auto bare = Without(file, jfif);
  // One function is checked for x and the other for y; both fall back to 300 dpi.
  EXPECT_EQ(GetInfo(bare).info.xResolution, kDpk300);
  EXPECT_EQ(Decompress(bare).info.yResolution, kDpk300);
}

// A small image with large markers: the EXIF block is longer than what gets embedded and the
// profile needs three APP2 markers. The sources stay in the object so that tests can compare
// against the bytes they supplied.
struct MarkedFile {
  MarkerSource exif{quarn::test::RandomBytes(70000, 11)};
  MarkerSource icc{quarn::test::RandomBytes(150000, 12)};
  Image img = PhotoLike(50, 30, 3);
  std::vector<uint8_t> file;

  MarkedFile() {
    JpegCompressParams p = Params(img);
    p.exifLength = 70000, p.exifContext = &exif, p.exifCallback = MarkerSource::Fill;
    p.iccLength = 150000, p.iccContext = &icc, p.iccCallback = MarkerSource::Fill;
    file = Compress(img, p).out;
  }
  // The writer embeds the first 65024 of the 70000 bytes, so this is the block a reader can get
  // back.
  std::vector<uint8_t> Exif() const { return {exif.bytes.begin(), exif.bytes.begin() + 65024}; }
};

// A null sink clears the request flag and the context, but the callback is set either way. Tests
// can therefore switch off the flag or the context alone afterwards. The sinks must outlive the
// call that uses the record.
void AskFor(JpegImageInfo& i, MarkerSink* icc, MarkerSink* exif) {
  i.hasIcc = icc != nullptr;
  i.iccContext = icc;
  i.iccCallback = MarkerSink::Take;
  i.hasExif = exif != nullptr;
  i.exifContext = exif;
  i.exifCallback = MarkerSink::Take;
}

TEST(JpegDecompress, ExifAndIccReachTheirSinks) {
  const MarkedFile m;
  MarkerSink icc, exif;
  const DecompressRun run = Decompress(m.file, [&](JpegImageInfo& i) { AskFor(i, &icc, &exif); });
  ASSERT_EQ(run.result, 1);
  EXPECT_EQ(icc.bytes, m.icc.bytes);
  EXPECT_EQ(exif.bytes, m.Exif());
  EXPECT_GE(icc.calls.size(), 3u);
  // Marker data arrives in pieces of at most 4096 bytes, so a sink has to append and cannot expect
  // one call per marker.
  for (int32_t n : icc.calls) EXPECT_LE(n, 4096);
  for (int32_t n : exif.calls) EXPECT_LE(n, 4096);
  EXPECT_GE(Psnr(m.img, run.image), 30);

  // Not asked for, or without a context: no calls.
  MarkerSink unused;
  // Two separate conditions are tested: first the contexts are set and the flags cleared, then the
  // flags are set and the contexts null. Either one is enough to prevent delivery.
  Decompress(m.file, [&](JpegImageInfo& i) {
    AskFor(i, &unused, &unused);
    i.hasIcc = i.hasExif = 0;
  });
  Decompress(m.file, [&](JpegImageInfo& i) {
    AskFor(i, &unused, &unused);
    i.iccContext = i.exifContext = nullptr;
  });
  EXPECT_TRUE(unused.calls.empty());

  // Header information reports both, hands out only the EXIF block.
  MarkerSink infoIcc, infoExif;
  const InfoRun info = GetInfo(m.file, [&](JpegImageInfo& i) {
    AskFor(i, &infoIcc, &infoExif);
    i.hasExif = 0;  // not looked at by the header reader
  });
  ASSERT_EQ(info.result, 1);
  EXPECT_EQ(info.info.hasIcc, 1);
  EXPECT_EQ(info.info.hasExif, 1);
  EXPECT_EQ(infoExif.bytes, m.Exif());
  EXPECT_TRUE(infoIcc.calls.empty());

  // The record from the header reader asks for exactly what the file has.
  JpegImageInfo record = info.info;
  MarkerSink againIcc, againExif;
  record.iccContext = &againIcc;
  record.exifContext = &againExif;
  DecompressRun again;
  again.source.data = &m.file;
  again.info = record;
  ASSERT_EQ(HBZDecompressJPEG(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                              &again.info, &again),
            1);
  EXPECT_EQ(againIcc.bytes, m.icc.bytes);
  EXPECT_EQ(againExif.bytes, m.Exif());

  const InfoRun plain = GetInfo(Encode(m.img));
  EXPECT_EQ(plain.info.hasIcc, 0);
  EXPECT_EQ(plain.info.hasExif, 0);
}

TEST(JpegDecompress, CraftedMarkersAreMatchedByIdentifier) {
  const Image img = PhotoLike(24, 16, 3);
  const auto base = Encode(img);
  const size_t afterJfif = [&] {
    const auto segments = WalkMarkers(base);
    const Segment* s = FindMarker(segments, 0xE0);
    // The length field counts itself but not the two marker bytes, so the next segment starts at
    // offset + 2 + length.
    return s->offset + 2 + s->length;
  }();
  auto icc = [](uint8_t index, uint8_t count, const std::vector<uint8_t>& data,
                const char* id = "ICC_PROFILE") {
    // Copies twelve bytes: eleven characters and the literal's own terminating zero. A replacement
    // identifier must therefore have at least eleven characters, as ICC_PROFILX does.
    std::vector<uint8_t> d(id, id + 12);
    d.push_back(index);
    d.push_back(count);
    d.insert(d.end(), data.begin(), data.end());
    return MarkerBytes(0xE2, d);
  };
  auto exif = [](const std::vector<uint8_t>& data, const char* id = "Exif\0\0") {
    // Six bytes are taken, so the literals spell out their zeros. "Exiff" differs in the fifth
    // byte, which is checked, and "Exif\0Z" in the sixth, which is not.
    std::vector<uint8_t> d(id, id + 6);
    d.insert(d.end(), data.begin(), data.end());
    return MarkerBytes(0xE1, d);
  };
  // At 5000 bytes the second part is longer than one 4096-byte delivery, so joining pieces within
  // a marker is covered as well.
  const auto p1 = quarn::test::RandomBytes(100, 1), p2 = quarn::test::RandomBytes(5000, 2),
             p3 = quarn::test::RandomBytes(7, 3);
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> markers;
    int hasIcc, hasExif;
    std::vector<uint8_t> iccBytes, exifBytes;
  };
  // Profile parts are joined in file order whatever their numbers say, and other markers between
  // them do no harm. An empty EXIF block still sets hasExif, though it yields no bytes. Markers
  // shorter than the identifier count as foreign and are skipped.
  const Case cases[] = {
      {"profile over three markers",
       cat({icc(1, 3, p1), icc(2, 3, p2), icc(3, 3, p3)}),
       1,
       0,
       cat({p1, p2, p3}),
       {}},
      {"index and count not examined",
       cat({icc(7, 1, p1), icc(0, 0, p3)}),
       1,
       0,
       cat({p1, p3}),
       {}},
      {"markers apart, with a comment between",
       cat({icc(1, 2, p1), MarkerBytes(0xFE, {'h', 'i'}), exif(p2), icc(2, 2, p3)}), 1, 1,
       cat({p1, p3}), p2},
      {"sixth EXIF byte not examined", exif(p1, "Exif\0Z"), 0, 1, {}, p1},
      {"empty EXIF block", exif({}), 0, 1, {}, {}},
      {"other APP1 identifiers",
       cat({exif(p1, "Exiff\0"), MarkerBytes(0xE1, {'E', 'x', 'i', 'f'})}),
       0,
       0,
       {},
       {}},
      {"other APP2 identifiers",
       cat({icc(1, 1, p1, "ICC_PROFILX"), MarkerBytes(0xE2, {'I', 'C', 'C'})}),
       0,
       0,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = Inserted(base, afterJfif, c.markers);
    const InfoRun info = GetInfo(file);
    ASSERT_EQ(info.result, 1);
    EXPECT_EQ(info.info.hasIcc, c.hasIcc);
    EXPECT_EQ(info.info.hasExif, c.hasExif);
    MarkerSink iccSink, exifSink;
    const DecompressRun run =
        Decompress(file, [&](JpegImageInfo& i) { AskFor(i, &iccSink, &exifSink); });
    ASSERT_EQ(run.result, 1);
    EXPECT_EQ(iccSink.bytes, c.iccBytes);
    EXPECT_EQ(exifSink.bytes, c.exifBytes);
    // The inserted markers must not affect the picture, so the pixels have to equal those of the
    // file without them.
    EXPECT_EQ(run.image.pixels, Decode(base).pixels);
  }
}

TEST(JpegDecompress, RefusingSinkStopsAtItsMarker) {
  const MarkedFile m;
  // Recognisable values in the output fields reveal whether a failed call wrote to the record.
  const JpegImageInfo untouched = [] {
    JpegImageInfo i{};
    i.width = 1234;
    i.height = 4321;
    i.bitsPerPixel = 99;
    return i;
  }();
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "ICC sink refuses" : "EXIF sink refuses");
    MarkerSink icc, exif;
    (which == 0 ? icc : exif).refuseAt = 1;
    DecompressRun run;
    run.source.data = &m.file;
    run.info = untouched;
    // AskFor sets just the marker fields, so the size and depth filled in above stay in place for
    // the check after the call.
    AskFor(run.info, &icc, &exif);
    EXPECT_EQ(HBZDecompressJPEG(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                                &run.info, &run),
              0);
    // Markers are delivered while the header is read, so a refusal ends the call before rows are
    // produced and before the record is written.
    EXPECT_TRUE(run.rowCounts.empty());
    EXPECT_EQ(run.info.width, 1234u);
    EXPECT_EQ(run.info.height, 4321u);
    EXPECT_EQ(run.info.bitsPerPixel, 99);
  }

  // The header reader keeps result 1 and what it knew: here the frame header
  // comes after the EXIF marker, so nothing of it.
  MarkerSink exif;
  // refuseAt counts calls from zero, so this sink turns down the very first piece.
  exif.refuseAt = 0;
  InfoRun info = GetInfo(m.file, [&](JpegImageInfo& i) { AskFor(i, nullptr, &exif); });
  EXPECT_EQ(info.result, 1);
  EXPECT_EQ(info.info.width, 0u);
  EXPECT_EQ(info.info.componentCount, 0);
  // The flag says that the file has the block, not that the sink accepted it.
  EXPECT_EQ(info.info.hasExif, 1);
  EXPECT_EQ(info.info.hasIcc, 0);  // its markers come later

  // With the EXIF marker moved behind the frame header the size is known.
  const auto segments = WalkMarkers(m.file);
  const Segment* app1 = FindMarker(segments, 0xE1);
  const Segment* sof = FindMarker(segments, 0xC0);
  // The slice covers the two marker bytes as well as the length and data, so it can be inserted
  // elsewhere as a complete segment.
  std::vector<uint8_t> moved(m.file.begin() + static_cast<long>(app1->offset),
                             m.file.begin() + static_cast<long>(app1->offset + 2 + app1->length));
  // Taking out APP1 moves the frame header forward by the size of the removed segment, 2 + 65032 =
  // 65034 bytes. Subtracting that and adding the frame's 2 + length gives the place directly
  // behind it.
  const auto late =
      Inserted(Without(m.file, *app1), sof->offset - moved.size() + 2 + sof->length, moved);
  MarkerSink lateExif;
  lateExif.refuseAt = 2;
  info = GetInfo(late, [&](JpegImageInfo& i) { AskFor(i, nullptr, &lateExif); });
  EXPECT_EQ(info.result, 1);
  EXPECT_EQ(info.info.width, 50u);
  EXPECT_EQ(info.info.height, 30u);
  EXPECT_EQ(info.info.componentCount, 3);
  EXPECT_EQ(info.info.hasIcc, 1);
  // With refuseAt 2 the first two pieces are recorded and the third is refused.
  EXPECT_EQ(lateExif.calls.size(), 2u);
}

TEST(JpegDecompress, HeaderInformation) {
  const Image img = PhotoLike(377, 233, 4);
  JpegCompressParams p = Params(img);
  // The densities are set so that ignoring them can be seen: 72 by 150 dpi go in, yet the reader
  // reports 300 dpi.
  p.xResolution = 2834645;
  p.yResolution = 5905511;
  const auto file = Compress(img, p).out;
  DataSource source;
  source.data = &file;
  JpegImageInfo info{};
  info.scaleDenom = 8;  // not the header reader's business
  info.overrideColorSpace = 5;
  ASSERT_EQ(HBZGetInfoJPEG(DataSource::Read, DataSource::Rewind, &info, &source), 1);
  EXPECT_EQ(info.width, 377u);
  EXPECT_EQ(info.height, 233u);
  EXPECT_EQ(info.bitsPerPixel, 32);
  // A CMYK file carries no JFIF density; its resolution block is not read.
  EXPECT_EQ(info.xResolution, kDpk300);
  EXPECT_EQ(info.colorSpace, QUARN_JPEG_CS_CMYK);
  EXPECT_EQ(info.componentCount, 4);
  // Four-component files carry the letters C, M, Y, K as identifiers, whereas grey and YCbCr files
  // number theirs from 1.
  EXPECT_EQ(std::vector<int32_t>(info.componentIds, info.componentIds + 4),
            (std::vector<int32_t>{'C', 'M', 'Y', 'K'}));
  // Input fields for the decoder must survive the header reader, so that one record can be filled
  // in before both calls.
  EXPECT_EQ(info.scaleDenom, 8);
  EXPECT_EQ(info.overrideColorSpace, 5);
  EXPECT_EQ(source.rewinds, 1);
  // Only the header is read.
  EXPECT_LT(source.pos, file.size());

  const InfoRun gray = GetInfo(Encode(PhotoLike(5, 3, 1)));
  EXPECT_EQ(gray.info.colorSpace, QUARN_JPEG_CS_GRAYSCALE);
  EXPECT_EQ(gray.info.componentCount, 1);
  EXPECT_EQ(gray.info.componentIds[0], 1);
  const InfoRun ycc = GetInfo(Encode(PhotoLike(5, 3, 3)));
  EXPECT_EQ(ycc.info.colorSpace, QUARN_JPEG_CS_YCBCR);
  EXPECT_EQ(std::vector<int32_t>(ycc.info.componentIds, ycc.info.componentIds + 3),
            (std::vector<int32_t>{1, 2, 3}));
}

TEST(JpegDecompress, ReadsAreFullBlocksAndRewindComesFirst) {
  const Image img = PhotoLike(120, 90, 3);
  const auto file = Encode(img, 100);
  // More than two blocks of data guarantee at least three reads, so the capacity check below
  // covers more than the first call.
  ASSERT_GT(file.size(), 2 * 4096u);
  const DecompressRun whole = Decompress(file);
  ASSERT_EQ(whole.result, 1);
  EXPECT_EQ(whole.source.rewinds, 1);
  for (uint32_t c : whole.source.capacities) EXPECT_EQ(c, 4096u);

  // Short reads (down to one byte) decode the same.
  for (size_t readSize : {1u, 7u, 1000u}) {
    // The run is built by hand because the read size belongs to the data source and has to be set
    // before the call.
    DecompressRun run;
    run.source.data = &file;
    run.source.readSize = readSize;
    ASSERT_EQ(HBZDecompressJPEG(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                                &run.info, &run),
              1);
    // A read that returns less than its capacity is not the end of the data. Even one byte at a
    // time, where markers and codes are split between reads, the pixels must be identical.
    EXPECT_EQ(run.image.pixels, whole.image.pixels) << readSize;
  }
}

TEST(JpegDecompress, TruncatedDataIsCompletedByTheDecoder) {
  const Image img = PhotoLike(96, 96, 3);
  for (int progressive : {0, 1}) {
    SCOPED_TRACE(progressive);
    JpegCompressParams p = Params(img, 90);
    p.progressive = progressive;
    const auto file = Compress(img, p).out;
    const Image full = Decode(file);
    // The last segment listed is the first scan header, so the byte after it begins the compressed
    // image data.
    const size_t dataStart = [&] {
      const auto segs = WalkMarkers(file);
      return segs.back().offset + 2 + segs.back().length;
    }();
    // Three cuts: in the middle of the image data, just before the two bytes of EOI, and straight
    // after the scan header with no image data at all. Each still gives result 1 and the full
    // number of rows.
    for (size_t keep : {dataStart + (file.size() - dataStart) / 2, file.size() - 2, dataStart}) {
      SCOPED_TRACE(keep);
      const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(keep));
      const DecompressRun run = Decompress(cut);
      EXPECT_EQ(run.result, 1);
      EXPECT_EQ(run.info.width, img.width);
      ExpectRowCountsRunToHeight(run);
      // Just sequential files are compared, because a progressive file refines the whole image
      // scan by scan and a cut leaves even the top rows unfinished. The margin of 1000 bytes
      // leaves out the cut that has no image data.
      if (!progressive && keep > dataStart + 1000) {
        // The top stripe of 16 rows came complete.
        EXPECT_TRUE(std::equal(full.pixels.begin(), full.pixels.begin() + 16 * full.RowSize(),
                               run.image.pixels.begin()));
      }
    }
  }
}

TEST(JpegDecompress, BadDataFails) {
  const Image img = PhotoLike(64, 64, 3);
  const auto file = Encode(img);
  const auto segments = WalkMarkers(file);
  const Segment* sof = FindMarker(segments, 0xC0);
  std::vector<uint8_t> zeroWidth = file;
  // From the marker, two bytes of code, two of length, one of precision and two of height come
  // before the width at 7 and 8.
  zeroWidth[sof->offset + 7] = zeroWidth[sof->offset + 8] = 0;
  std::vector<uint8_t> badLength = file;
  // Setting the high byte to 0xFF makes the frame claim at least 65280 bytes, far more than its
  // three components need.
  badLength[sof->offset + 2] = 0xFF;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"not a JPEG", quarn::test::TextBytes(10000)},
      {"random bytes after SOI", Inserted(quarn::test::RandomBytes(5000, 9), 0, {0xFF, 0xD8})},
      {"only SOI", {0xFF, 0xD8}},
      {"header cut before the frame",
       std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(sof->offset))},
      {"frame of width 0", zeroWidth},
      {"frame length beyond the frame", badLength},
      {"SOI then EOI", {0xFF, 0xD8, 0xFF, 0xD9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecompressRun run = Decompress(c.data);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.rowCounts.empty());
    // Both functions must refuse the same data: without a valid frame header the header reader has
    // no result to give either.
    EXPECT_EQ(GetInfo(c.data).result, 0);
  }
}

TEST(JpegDecompress, MisbehavingCallbacksFail) {
  const auto file = Encode(PhotoLike(64, 64, 3));
  // A read is offered 4096 bytes, so 4097 claims more than the buffer holds. Negative answers must
  // not be turned into huge unsigned counts.
  for (int32_t answer : {-1, 4097, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(answer);
    struct Ctx {
      int32_t answer;
    } ctx{answer};
    // The buffer is left alone, so the returned count by itself has to cause the failure. None of
    // these lambdas captures anything, which lets them convert to plain function pointers.
    auto read = [](void* c, uint8_t*, uint32_t) { return static_cast<Ctx*>(c)->answer; };
    auto rewind = [](void*, int64_t, int32_t) { return int32_t{1}; };
    auto put = [](void*, const uint8_t*, uint32_t) { return int32_t{1}; };
    JpegImageInfo info{};
    EXPECT_EQ(HBZDecompressJPEG(read, put, rewind, &info, &ctx), 0);
    EXPECT_EQ(HBZGetInfoJPEG(read, rewind, &info, &ctx), 0);
  }

  // A put-row callback that refuses the fourth row: 0, record written.
  DecompressRun run;
  run.source.data = &file;
  // Counted from zero, 3 refuses the fourth row after three were recorded. The record is filled in
  // before the rows, so unlike with a refusing sink the width is already there.
  run.refuseRowAt = 3;
  EXPECT_EQ(HBZDecompressJPEG(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind,
                              &run.info, &run),
            0);
  EXPECT_EQ(run.rowCounts.size(), 3u);
  EXPECT_EQ(run.info.width, 64u);

  // Missing callbacks: 1, nothing called, the record untouched.
  DataSource source;
  source.data = &file;
  JpegImageInfo info{};
  info.width = 5;
  // The context is a DataSource although PutRow belongs to DecompressRun. That works because no
  // callback may run in these calls.
  EXPECT_EQ(HBZDecompressJPEG(nullptr, DecompressRun::PutRow, DataSource::Rewind, &info, &source),
            1);
  EXPECT_EQ(HBZDecompressJPEG(DataSource::Read, nullptr, DataSource::Rewind, &info, &source), 1);
  EXPECT_EQ(HBZDecompressJPEG(DataSource::Read, DecompressRun::PutRow, nullptr, &info, &source), 1);
  EXPECT_EQ(HBZGetInfoJPEG(nullptr, DataSource::Rewind, &info, &source), 1);
  EXPECT_EQ(HBZGetInfoJPEG(DataSource::Read, nullptr, &info, &source), 1);
  // With the callbacks, a missing record is a failure, before any call.
  EXPECT_EQ(HBZDecompressJPEG(DataSource::Read, DecompressRun::PutRow, DataSource::Rewind, nullptr,
                              &source),
            0);
  EXPECT_EQ(HBZGetInfoJPEG(DataSource::Read, DataSource::Rewind, nullptr, &source), 0);
  // Covers all the calls above at once: none rewound or read the source, and the width set
  // beforehand is still 5.
  EXPECT_EQ(source.rewinds, 0);
  EXPECT_TRUE(source.capacities.empty());
  EXPECT_EQ(info.width, 5u);
}

TEST(JpegDecompress, HostileFilesAreRefused) {
  const Image img = PhotoLike(64, 48, 3);
  JpegCompressParams p = Params(img, 80);
  // A progressive file makes the decoder keep the coefficients of the whole image and accept many
  // scans, which both kinds of file below depend on.
  p.progressive = 1;
  const auto file = Compress(img, p).out;
  const auto segments = WalkMarkers(file);
  const Segment* sof = FindMarker(segments, 0xC2);
  ASSERT_NE(sof, nullptr);

  // Huge declared dimensions: the coefficient buffer would need about 13 GB.
  std::vector<uint8_t> huge = file;
  // Height and width both become 0xFFDC = 65500, the largest size libjpeg accepts, so the size
  // limit alone does not stop the file. Luma has about 4.29 billion samples and subsampled chroma
  // half as many again, at two bytes per coefficient.
  huge[sof->offset + 5] = huge[sof->offset + 7] = 0xFF;
  huge[sof->offset + 6] = huge[sof->offset + 8] = 0xDC;  // 65500 x 65500

  // The first scan repeated over and over before EOI.
  const Segment& sos = segments.back();
  const size_t scanEnd = [&] {
    size_t i = sos.offset + 2 + sos.length;
    // In the image data, FF 00 is a stuffed data byte and FF D0 to FF D7 are restart markers.
    // Anything else after FF is a real marker and ends the scan.
    while (!(file[i] == 0xFF && file[i + 1] != 0 && (file[i + 1] < 0xD0 || file[i + 1] > 0xD7)))
      ++i;
    return i;
  }();
  const std::vector<uint8_t> scan(file.begin() + static_cast<long>(sos.offset),
                                  file.begin() + static_cast<long>(scanEnd));
  auto repeated = [&](int times) {
    // The two bytes of EOI are taken off first, so the copies follow the last real scan, and EOI
    // is put back at the end.
    std::vector<uint8_t> out(file.begin(), file.end() - 2);
    for (int i = 0; i < times; ++i) out.insert(out.end(), scan.begin(), scan.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
  };

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int32_t result;
  };
  // Extra scans are not wrong in themselves: 20 must still decode, while 1200 must be refused for
  // the work they cause.
  const Case cases[] = {
      {"65500 x 65500 progressive", huge, 0},
      {"1200 extra scans", repeated(1200), 0},
      {"20 extra scans", repeated(20), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decompress(c.data).result, c.result);
  }
  // The header alone is harmless.
  const InfoRun info = GetInfo(huge);
  EXPECT_EQ(info.result, 1);
  // The header reader allocates nothing for the image, so it reports the size that the decoder
  // turns down.
  EXPECT_EQ(info.info.width, 65500u);
}

}  // namespace

namespace {

using namespace quarn::jpeg_test;

// A callback that throws ends the call with 0; the exception does not leave
// the library and the codec is still destroyed (the sanitizer build sees a
// leak otherwise).
TEST(JpegCallbacks, ExceptionsBecomeFailures) {
  const Image img = PhotoLike(64, 48, 3);
  const MarkedFile m;
  struct Thrower {
    int countdown;
    void Tick() {
      // The countdown is the number of calls that pass: with 3 the fourth call throws, with 0 the
      // first.
      if (--countdown < 0) throw std::runtime_error("callback failed");
    }
  };
  {
    SCOPED_TRACE("get-row");
    Thrower t{3};
    auto getRow = [](void* c, uint8_t*, uint32_t) -> int32_t {
      static_cast<Thrower*>(c)->Tick();
      return 1;
    };
    auto write = [](void*, const uint8_t*, uint64_t) -> int32_t { return 1; };
    const JpegCompressParams p = Params(img);
    EXPECT_EQ(HBZCompressJPEG(getRow, write, &p, &t), 0);
  }
  {
    SCOPED_TRACE("write");
    Thrower t{0};
    // Reports success without filling the row. The contents do not matter here, since the test is
    // about the write that follows.
    auto getRow = [](void*, uint8_t*, uint32_t) -> int32_t { return 1; };
    auto write = [](void* c, const uint8_t*, uint64_t) -> int32_t {
      static_cast<Thrower*>(c)->Tick();
      return 1;
    };
    const JpegCompressParams p = Params(img);
    EXPECT_EQ(HBZCompressJPEG(getRow, write, &p, &t), 0);
  }
  {
    SCOPED_TRACE("marker source");
    CompressRun run;
    run.image = &img;
    // The marker source has its own context, so it alone receives the thrower while rows and
    // writes use the normal run.
    Thrower t{0};
    JpegCompressParams p = Params(img);
    p.exifLength = 100;
    p.exifContext = &t;
    p.exifCallback = [](void* c, uint8_t*, int32_t) -> int32_t {
      static_cast<Thrower*>(c)->Tick();
      return 0;
    };
    // The source's result is ignored, so a throwing one leaves zeros.
    EXPECT_EQ(HBZCompressJPEG(CompressRun::GetRow, CompressRun::Write, &p, &run), 1);
    const auto segments = WalkMarkers(run.out);
    const Segment* app1 = FindMarker(segments, 0xE1);
    ASSERT_NE(app1, nullptr);
    // Skips the six identifier bytes. The marker keeps its declared 100 bytes, all zero, so a
    // failed source does not spoil the layout of the file.
    EXPECT_EQ(std::vector<uint8_t>(app1->data.begin() + 6, app1->data.end()),
              std::vector<uint8_t>(100, 0));
  }
  // Read, rewind and put-row share one context pointer, so the data source and the thrower are
  // kept in one object, and where selects the callback that counts down.
  struct Reading {
    DataSource source;
    Thrower thrower;
    int where;  // 0 read, 1 rewind, 2 put-row, 3 sink
  };
  auto read = [](void* c, uint8_t* b, uint32_t n) -> int32_t {
    auto* r = static_cast<Reading*>(c);
    if (r->where == 0) r->thrower.Tick();
    return DataSource::Read(&r->source, b, n);
  };
  auto rewind = [](void* c, int64_t, int32_t) -> int32_t {
    auto* r = static_cast<Reading*>(c);
    if (r->where == 1) r->thrower.Tick();
    return 1;
  };
  auto put = [](void* c, const uint8_t*, uint32_t) -> int32_t {
    auto* r = static_cast<Reading*>(c);
    if (r->where == 2) r->thrower.Tick();
    return 1;
  };
  // Needs no check of where, because the sink gets a context in its own case alone. Returning n
  // accepts the whole piece.
  auto sink = [](void* c, const uint8_t*, int32_t n) -> int32_t {
    static_cast<Reading*>(c)->thrower.Tick();
    return n;
  };
  for (int where = 0; where < 4; ++where) {
    SCOPED_TRACE(where);
    // Two counted calls pass and the third throws. The file is over 200000 bytes, its EXIF block
    // 65024 and the image 30 rows high, so a third read, sink call and row do occur.
    Reading r{{}, {2}, where};
    r.source.data = &m.file;
    JpegImageInfo info{};
    info.hasExif = 1;
    // The EXIF request stays on throughout; a null context is what keeps the sink from being
    // called in the other cases.
    info.exifContext = where == 3 ? &r : nullptr;
    info.exifCallback = sink;
    // A throwing rewind is ignored like its result.
    EXPECT_EQ(HBZDecompressJPEG(read, put, rewind, &info, &r), where == 1 ? 1 : 0);
  }
}

// Calls keep nothing between them, so independent calls on several threads
// give what they give one after the other.
TEST(JpegCallbacks, IndependentCallsRunConcurrently) {
  std::vector<Image> images;
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 0; i < 4; ++i) {
    // Grey and colour images of different widths alternate, so state shared between calls would
    // show up as a file that does not match.
    images.push_back(PhotoLike(90 + i, 70, i % 2 ? 3 : 1, static_cast<uint32_t>(i)));
    expected.push_back(Encode(images.back(), 80));
  }
  // Holds int rather than bool because vector<bool> packs its elements into shared words, and
  // threads writing neighbouring elements would race.
  std::vector<int> ok(images.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < images.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. The images and
    // expected files are complete before the first thread starts and are just read from then on.
    threads.emplace_back([&, i] {
      bool same = true;
      for (int round = 0; round < 5; ++round) {
        const auto file = Encode(images[i], 80);
        // Files are compared byte for byte, the decoded image just by size. Once a round has
        // failed, same stays false and the later decodes are skipped.
        same = same && file == expected[i] && Decode(file).pixels.size() == images[i].pixels.size();
      }
      ok[i] = same;
    });
  }
  // All threads are joined before the results are read, and the expectations are checked on the
  // main thread.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(ok[i]) << i;
}

}  // namespace
