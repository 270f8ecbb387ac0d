// Broken and hostile files: each ends with a failure result, quickly, and
// without a crash or a word printed.
#include <chrono>

#include "module_util.h"

namespace {

using namespace jp2mod;

// start and image are the module's result codes, where 0 is success. They begin as -1 so that a
// step that was not reached does not look like one that worked.
struct Outcome {
  bool failed = false;
  int32_t start = -1, image = -1;
  std::string printed;
  double seconds = 0;
};

// The trap lives only in the inner block, so it is gone before a caller's checks report anything.
// The time is taken after the block and so includes the cleaning up.
Outcome Attack(const std::vector<uint8_t>& bytes) {
  Outcome o;
  const auto t0 = std::chrono::steady_clock::now();
  {
    OutputTrap trap;
    const Decoded d = Decode(bytes);
    o.printed = trap.Text();
    o.start = d.start;
    o.image = d.image;
  }
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Refusing at the start and failing later, while the image is decoded, count alike. Tests that
  // care which of the two it was look at start themselves.
  o.failed = o.start != 0 || o.image != 0;
  return o;
}

// Attack runs once, but what is pasted after << in each check, so it may be a whole chain such as
// s.name << " cut to " << n. The checks do not stop the test, so one bad case leaves the rest of a
// loop running. A braced list passed as bytes needs its own parentheses, because the preprocessor
// splits at its commas.
#define EXPECT_REFUSED(bytes, what)          \
  do {                                       \
    const Outcome out_ = Attack(bytes);      \
    EXPECT_TRUE(out_.failed) << what;        \
    EXPECT_EQ(out_.printed, "") << what;     \
    EXPECT_LT(out_.seconds, 5.0) << what;    \
    EXPECT_EQ(liveBlocks.load(), 0) << what; \
  } while (0)

// Overwrites four bytes in place, highest first: 1000 becomes 00 00 03 E8. Nothing checks the
// range, so at + 4 must not exceed the size.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
// Keeps just the low 16 bits of x, so callers pass values up to 65535.
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}

// Where the codestream starts inside a file.
size_t CodestreamOffset(const std::vector<uint8_t>& file) {
  // A bare codestream begins with the marker byte FF, while a JP2 file begins with the zero high
  // byte of its first box's length. The file must not be empty.
  if (file[0] == 0xFF) return 0;
  for (const Box& b : Boxes(file, 0, file.size()))
    if (b.type == "jp2c") return b.bodyOffset;
  // This marks the test as failed but does not stop it, so a value still has to be returned.
  ADD_FAILURE() << "no codestream";
  return 0;
}

struct Sample {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<Sample> Samples() {
  std::vector<Sample> s;
  EncodeOptions lossless;
  s.push_back({"jp2Lossless", Encode(PhotoLike(64, 48, 3), lossless).bytes});
  EncodeOptions lossy;
  lossy.reversible = false;
  // 3072 samples / 7 gives 438, which forces the coder to discard data.
  lossy.target = 64 * 48 / 7;
  s.push_back({"jp2LossyGrey", Encode(PhotoLike(64, 48, 1), lossy).bytes});
  EncodeOptions tiled;
  tiled.fileFormat = 0;
  // 40 x 36 in tiles of 16 makes 3 by 3 tiles, with the last column 8 wide and the last row 4
  // high.
  tiled.tile = 16;
  tiled.layers = 2;
  s.push_back({"j2kTiledLayers", Encode(PhotoLike(40, 36, 3), tiled).bytes});
  return s;
}

TEST(Jp2ModuleHostile, SamplesDecode) {
  // The files cut and bent below are sound to begin with.
  for (const Sample& s : Samples()) {
    // If a sample could not be decoded even when whole, the tests that expect its cut copies to be
    // refused would pass without proving anything.
    const Outcome o = Attack(s.bytes);
    EXPECT_FALSE(o.failed) << s.name;
    EXPECT_EQ(o.printed, "") << s.name;
  }
}

TEST(Jp2ModuleHostile, Truncated) {
  for (const Sample& s : Samples()) {
    // The loops below rely on this: with more than 200 bytes, size - 40 stays above 80 and the
    // step size / 97 is at least 2. A step of 0 would never end.
    ASSERT_GT(s.bytes.size(), 200u);
    std::vector<size_t> cuts;
    for (size_t n = 0; n < 80; ++n) cuts.push_back(n);
    // The headers at the front and the last 40 bytes are tried at every length, the middle only at
    // about a hundred places to keep the test short.
    for (size_t n = 80; n < s.bytes.size() - 40; n += s.bytes.size() / 97) cuts.push_back(n);
    // The last cut lacks a single byte, half of the end marker, and that too must be refused.
    for (size_t n = s.bytes.size() - 40; n < s.bytes.size(); ++n) cuts.push_back(n);
    for (size_t n : cuts) {
      const std::vector<uint8_t> cut(s.bytes.begin(), s.bytes.begin() + long(n));
      EXPECT_REFUSED(cut, s.name << " cut to " << n << " of " << s.bytes.size());
    }
  }
}

TEST(Jp2ModuleHostile, BoxLengths) {
  const std::vector<uint8_t> file = Encode(PhotoLike(30, 20, 3)).bytes;
  const std::vector<Box> top = Boxes(file, 0, file.size());
  ASSERT_EQ(Types(top), (std::vector<std::string>{"jP  ", "ftyp", "jp2h", "jp2c"}));
  const std::vector<Box> header = Boxes(file, top[2].bodyOffset, top[2].bodyOffset + top[2].size);
  ASSERT_FALSE(header.empty());
  // at is where a box's 4-byte length field lies, which is the box's offset and not its
  // bodyOffset. The length counts the 8 header bytes as well, so 4 is impossible, and the
  // signature box, properly 12 long, claims one byte too many with 13. The image header is given
  // the full length of its parent although it starts 8 bytes into it, so it sticks out by 8.
  struct Case {
    const char* what;
    size_t at;
    uint32_t length;
  } cases[] = {
      {"codestream box past the end", top[3].offset, uint32_t(file.size() - top[3].offset + 100)},
      {"codestream box far past the end", top[3].offset, 0xFFFFFFF0u},
      {"header box past the end", top[2].offset, 0x7FFFFFFFu},
      {"file type box past the end", top[1].offset, 0x10000000u},
      {"box shorter than its header", top[2].offset, 4},
      {"image header past its parent", header[0].offset, uint32_t(top[2].size + 8)},
      {"signature box too long", 0, 13},
  };
  for (const Case& c : cases) {
    // Each case bends a fresh copy, so exactly one length is wrong at a time.
    std::vector<uint8_t> bent = file;
    Put32(bent, c.at, c.length);
    EXPECT_REFUSED(bent, c.what);
  }
  // A 64-bit length past the end.
  std::vector<uint8_t> extended(file.begin(), file.begin() + long(top[3].offset));
  // A length field of 1 means that the real length follows the type as 8 bytes, here
  // 0x4000000000000000. Adding that to an offset must not wrap round or be cut to 32 bits.
  for (uint8_t b :
       std::initializer_list<uint8_t>{0, 0, 0, 1, 'j', 'p', '2', 'c', 0x40, 0, 0, 0, 0, 0, 0, 0})
    extended.push_back(b);
  // The original codestream follows unchanged, so the length is all that is wrong.
  extended.insert(extended.end(), file.begin() + long(top[3].bodyOffset), file.end());
  EXPECT_REFUSED(extended, "64-bit length past the end");
  // No codestream box at all, and a codestream box before the header.
  const std::vector<uint8_t> headless(file.begin(), file.begin() + long(top[3].offset));
  EXPECT_REFUSED(headless, "no codestream box");
  // The boxes are put together as signature, file type, codestream, header. Each one is whole and
  // its length is right; only the order is bad.
  std::vector<uint8_t> reordered(file.begin(), file.begin() + long(top[2].offset));
  reordered.insert(reordered.end(), file.begin() + long(top[3].offset), file.end());
  reordered.insert(reordered.end(), file.begin() + long(top[2].offset),
                   file.begin() + long(top[3].offset));
  EXPECT_REFUSED(reordered, "codestream before the header");
}

// The size marker starts 6 bytes into the codestream: length, capabilities,
// then the grid, tiles and components.
struct Declared {
  const char* what;
  uint32_t width, height, tileWidth, tileHeight;
};

TEST(Jp2ModuleHostile, HugeDeclaredSizes) {
  // The codestream data stays that of a 16 x 16 image. The first two cases declare 30000000000
  // samples, and the second splits them into 98 by 98 tiles. 255 x 257 tiles of one pixel make
  // 65535, a tiny image with a great many tiles. The last case overflows any product taken in 32
  // bits.
  const Declared cases[] = {
      {"100000 x 100000 x 3 in one tile", 100000, 100000, 100000, 100000},
      {"100000 x 100000 x 3 in 1024 tiles", 100000, 100000, 1024, 1024},
      {"a million tiles", 1000, 1000, 1, 1},
      {"65535 tiles", 255, 257, 1, 1},
      {"all 32 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (int fileFormat : {1, 0}) {
    EncodeOptions o;
    o.fileFormat = fileFormat;
    const std::vector<uint8_t> file = Encode(PhotoLike(16, 16, 3), o).bytes;
    // From here the grid's width is at +2 and its height at +6, the image offset takes the next 8
    // bytes, and the tile width and height are at +18 and +22.
    const size_t siz = CodestreamOffset(file) + 6;
    for (const Declared& c : cases) {
      std::vector<uint8_t> bent = file;
      Put32(bent, siz + 2, c.width);
      Put32(bent, siz + 6, c.height);
      Put32(bent, siz + 18, c.tileWidth);
      Put32(bent, siz + 22, c.tileHeight);
      if (fileFormat) {
        // The image header says the same.
        const std::vector<Box> top = Boxes(file, 0, file.size());
        // The 8 skips the inner image header box's own length and type. Height goes first here.
        // Were the two headers to disagree, the file could be refused for that and not for its
        // size.
        Put32(bent, top[2].bodyOffset + 8, c.height);
        Put32(bent, top[2].bodyOffset + 12, c.width);
      }
      const Outcome out = Attack(bent);
      // Stricter than EXPECT_REFUSED: the refusal has to come from the start call, before any
      // image is asked for, and within one second.
      EXPECT_NE(out.start, 0) << c.what << " refused before decoding";
      EXPECT_EQ(out.printed, "") << c.what;
      EXPECT_LT(out.seconds, 1.0) << c.what;
    }
  }
}

TEST(Jp2ModuleHostile, ManyComponents) {
  // A main header of 16384 components on a 1000 x 1000 grid, made by hand.
  std::vector<uint8_t> cs{0xFF, 0x4F, 0xFF, 0x51};
  // 38 + 3 * 16384 = 49190, which still fits the 16-bit length field. The length counts its own
  // two bytes but not the marker before it.
  const uint32_t components = 16384, length = 38 + 3 * components;
  std::vector<uint8_t> siz(length);
  Put16(siz, 0, length);
  // Offsets here count from the length field, two bytes earlier than in the test above. The tile
  // is as large as the grid, so there is one tile, and the offsets left at zero put it at the
  // origin.
  Put32(siz, 4, 1000);
  Put32(siz, 8, 1000);
  Put32(siz, 20, 1000);
  Put32(siz, 24, 1000);
  Put16(siz, 36, components);
  // Three bytes per component: 7 for 8 unsigned bits, then a horizontal and a vertical step of 1,
  // so each component claims the full 1000 x 1000 samples.
  for (uint32_t i = 0; i < components; ++i) {
    siz[38 + 3 * i] = 7;
    siz[39 + 3 * i] = 1;
    siz[40 + 3 * i] = 1;
  }
  cs.insert(cs.end(), siz.begin(), siz.end());
  cs.insert(cs.end(), {0xFF, 0xD9});
  EXPECT_REFUSED(cs, "16384 components");
}

TEST(Jp2ModuleHostile, RandomBytes) {
  const std::vector<uint8_t> signature{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  const std::vector<uint8_t> ftyp{0,   0,   0, 20, 'f', 't', 'y', 'p', 'j', 'p',
                                  '2', ' ', 0, 0,  0,   0,   'j', 'p', '2', ' '};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // The length follows from the seed, from 1 to 3000 bytes: seed 1 gives 398 and seed 8 gives
    // 177. The same noise is used at three depths, so that it also gets past the checks on the
    // signature and the file type.
    const size_t n = 1 + (seed * 397) % 3000;
    std::vector<uint8_t> afterSignature = signature;
    const std::vector<uint8_t> noise = qt::RandomBytes(n, seed);
    afterSignature.insert(afterSignature.end(), noise.begin(), noise.end());
    EXPECT_REFUSED(afterSignature, "random bytes after the signature, seed " << seed);
    std::vector<uint8_t> afterFileType = signature;
    afterFileType.insert(afterFileType.end(), ftyp.begin(), ftyp.end());
    afterFileType.insert(afterFileType.end(), noise.begin(), noise.end());
    EXPECT_REFUSED(afterFileType, "random bytes after the file type, seed " << seed);
    EXPECT_REFUSED(noise, "random bytes, seed " << seed);
  }
  EXPECT_REFUSED(std::vector<uint8_t>{}, "nothing");
  EXPECT_REFUSED(signature, "a signature alone");
  EXPECT_REFUSED((std::vector<uint8_t>{0xFF, 0x4F}), "a start marker alone");
  EXPECT_REFUSED((std::vector<uint8_t>{0xFF, 0x4F, 0xFF, 0xD9}), "start and end markers");
}

// Bytes changed inside the codestream: the module may decode something or
// refuse, but it neither crashes nor prints, and what it decodes has the
// size the header said.
TEST(Jp2ModuleHostile, ChangedBytes) {
  for (const Sample& s : Samples()) {
    const size_t begin = CodestreamOffset(s.bytes);
    // The generator starts afresh for each sample with a fixed seed, so the same bytes are changed
    // in every run and a reported position can be tried again.
    std::mt19937 rng(17);
    for (int i = 0; i < 150; ++i) {
      std::vector<uint8_t> bent = s.bytes;
      const size_t at = begin + rng() % (bent.size() - begin);
      bent[at] = uint8_t(rng());
      // Every third round changes two neighbouring bytes, which can replace a whole marker or
      // 16-bit field. The bound matters when at is already the last byte.
      if (i % 3 == 0 && at + 1 < bent.size()) bent[at + 1] = uint8_t(rng());
      Outcome o;
      // Attack keeps only the result codes, and the pixels are needed here, so its steps are
      // repeated with d declared outside the trap's block.
      Decoded d;
      {
        const auto t0 = std::chrono::steady_clock::now();
        OutputTrap trap;
        d = Decode(bent);
        o.printed = trap.Text();
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      EXPECT_EQ(o.printed, "") << s.name << " byte " << at;
      EXPECT_LT(o.seconds, 5.0) << s.name << " byte " << at;
      // Either outcome is fine. Only when both steps report success must the pixels fill exactly
      // the declared size, with the rows delivered in order.
      if (d.start == 0 && d.image == 0) {
        EXPECT_EQ(d.img.pixels.size(), d.img.RowSize() * d.img.height);
        EXPECT_TRUE(d.rowsInOrder);
      }
    }
  }
  EXPECT_EQ(liveBlocks.load(), 0);
}

}  // namespace
