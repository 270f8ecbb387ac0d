// quarn jp2 encode | decode | info from the shell, through the codec module
// that libquarn loads: round trips, levels, resolution, files made and read
// by opj_compress and opj_decompress, and what the command does when it
// fails or finds no module.
#include "tests/jpeg/jpeg_test_util.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

namespace {

using namespace quarn::jpeg_test;
namespace qt = quarn::test;
namespace fs = std::filesystem;

int Quarn(const std::string& args, std::string* output = nullptr,
          const std::string& tool = QUARN_TOOL_PATH) {
  return qt::Run(tool + " jp2 " + args + " 2>&1", output);
}

// The pixels of a binary PGM or PPM file; empty when the file is not one.
Image ReadNetpbm(const fs::path& path) {
  const auto pnm = qt::ReadPnm(qt::ReadFile(path));
  return pnm && pnm->maxValue == 255 ? qt::ToImage(*pnm) : Image{};
}

bool Have(const char* program) {
  if (qt::HaveProgram(program)) return true;
  ADD_FAILURE() << program << " is not installed (scripts/setup installs it)";
  return false;
}

class Jp2Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    // Without the module nothing here can work; that case has its own test.
    ASSERT_EQ(Quarn("info /dev/null", &out), 1) << out;
    ASSERT_EQ(out.find("cannot be loaded"), std::string::npos) << out;
  }
  fs::path Write(const std::string& name, const Image& img) {
    qt::WriteFile(dir / name, ToPnm(img));
    return dir / name;
  }
  qt::TempDir dir;
};

}  // namespace

// Encoded at the best level and decoded again, a photo-like image comes back
// close, as PGM or PPM by its components; opj_decompress reads the file to
// exactly the pixels the tool decodes.
TEST_F(Jp2Tool, RoundTripsAndPeersAgree) {
  for (int components : {1, 3}) {
    SCOPED_TRACE(components);
    const Image img = PhotoLike(301, 203, components);
    const fs::path in = Write("in.pnm", img), jp2 = dir / "out.jp2", back = dir / "back.pnm";
    std::string out;
    ASSERT_EQ(Quarn("encode " + qt::Quote(in) + " " + qt::Quote(jp2) + " --level 1 -f", &out), 0)
        << out;
    ASSERT_EQ(Quarn("decode " + qt::Quote(jp2) + " " + qt::Quote(back) + " -f", &out), 0) << out;
    const Image decoded = ReadNetpbm(back);
    ASSERT_EQ(decoded.components, components);
    ASSERT_EQ(decoded.width, img.width);
    ASSERT_EQ(decoded.height, img.height);
    EXPECT_GE(Psnr(img, decoded), 30);
    if (!Have("opj_decompress")) continue;
    const fs::path peer = dir / (components == 1 ? "peer.pgm" : "peer.ppm");
    fs::remove(peer);
    ASSERT_EQ(qt::Run("opj_decompress -i " + qt::Quote(jp2) + " -o " + qt::Quote(peer) +
                      " >/dev/null 2>&1"),
              0);
    EXPECT_TRUE(ReadNetpbm(peer).pixels == decoded.pixels);
  }
}

// Files made by opj_compress, JP2 and bare codestreams, lossless and lossy,
// grey and RGB, decode to exactly the pixels opj_decompress gives.
TEST_F(Jp2Tool, DecodesWhatThePeerEncodes) {
  if (!Have("opj_compress") || !Have("opj_decompress")) return;
  struct Case {
    int components;
    const char* extension;
    const char* options;
  } cases[] = {{1, "jp2", ""},
               {3, "jp2", ""},
               {1, "j2k", "-I -r 20"},
               {3, "j2k", "-I -r 20"},
               {3, "jp2", "-r 40,10 -n 4"},
               {1, "j2k", "-b 32,32 -p RPCL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.components) + " " + c.extension + " " + c.options);
    const Image img = PhotoLike(257, 190, c.components, 3);
    const fs::path in = Write(c.components == 1 ? "in.pgm" : "in.ppm", img);
    const fs::path coded = dir / (std::string("peer.") + c.extension);
    const fs::path peer = dir / (c.components == 1 ? "peer.pgm" : "peer.ppm");
    fs::remove(coded);
    fs::remove(peer);
    ASSERT_EQ(qt::Run("opj_compress -i " + qt::Quote(in) + " -o " + qt::Quote(coded) + " " +
                      c.options + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(qt::Run("opj_decompress -i " + qt::Quote(coded) + " -o " + qt::Quote(peer) +
                      " >/dev/null 2>&1"),
              0);
    std::string out;
    ASSERT_EQ(Quarn("decode " + qt::Quote(coded) + " " + qt::Quote(dir / "ours.pnm") + " -f", &out),
              0)
        << out;
    const Image ours = ReadNetpbm(dir / "ours.pnm");
    EXPECT_TRUE(ours.pixels == ReadNetpbm(peer).pixels);
    if (std::string(c.options).empty()) {
      EXPECT_TRUE(ours.pixels == img.pixels) << "lossless";
    }
  }
}

// The level bounds the file: level 100 about 500 bytes of codestream, level 1
// about a seventh of the raw size, and sizes in between in order.
TEST_F(Jp2Tool, LevelsBoundTheSize) {
  const Image img = PhotoLike(400, 300, 3);
  const fs::path in = Write("in.ppm", img);
  const double raw = double(img.pixels.size());
  std::vector<uintmax_t> sizes;
  for (int level : {1, 25, 50, 75, 100}) {
    SCOPED_TRACE(level);
    const fs::path jp2 = dir / (std::to_string(level) + ".jp2");
    std::string out;
    ASSERT_EQ(Quarn("encode " + qt::Quote(in) + " " + qt::Quote(jp2) + " --level " +
                        std::to_string(level),
                    &out),
              0)
        << out;
    sizes.push_back(fs::file_size(jp2));
  }
  EXPECT_LE(double(sizes.front()), raw / 693 * 99 + 500 + 300);  // the target, plus the boxes
  EXPECT_GE(double(sizes.front()), raw / 693 * 99 * 0.5);
  EXPECT_LE(sizes.back(), 500u + 300u);
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_LE(sizes[i], sizes[i - 1]);
}

TEST_F(Jp2Tool, ResolutionAndInfo) {
  const fs::path in = Write("in.pgm", PhotoLike(64, 40, 1));
  std::string out;
  ASSERT_EQ(
      Quarn("encode " + qt::Quote(in) + " " + qt::Quote(dir / "dpi.jp2") + " --dpi 300x600", &out),
      0)
      << out;
  ASSERT_EQ(Quarn("info --json " + qt::Quote(dir / "dpi.jp2"), &out), 0) << out;
  EXPECT_NE(out.find("\"width\": 64, \"height\": 40, \"components\": 1"), std::string::npos) << out;
  EXPECT_NE(out.find("\"xDpi\": 300, \"yDpi\": 600"), std::string::npos) << out;
  ASSERT_EQ(Quarn("encode " + qt::Quote(in) + " " + qt::Quote(dir / "plain.jp2"), &out), 0) << out;
  ASSERT_EQ(Quarn("info " + qt::Quote(dir / "plain.jp2"), &out), 0) << out;
  EXPECT_NE(out.find("64 x 40"), std::string::npos) << out;
  EXPECT_NE(out.find("not stated"), std::string::npos) << out;
}

// Failures: a clear message and exit status, and the files already there
// left as they were.
TEST_F(Jp2Tool, FailuresLeaveFilesAlone) {
  const fs::path in = Write("in.ppm", PhotoLike(50, 30, 3));
  qt::WriteFile(dir / "kept.jp2", std::string("mine"));
  qt::WriteFile(dir / "damaged.jp2", std::string("\0\0\0\x0cjP  \r\n\x87\n garbage", 20));
  qt::WriteFile(dir / "text.txt", std::string("not an image\n"));
  struct Case {
    std::string args;
    int status;
    const char* message;
  } cases[] = {
      {"encode " + qt::Quote(in) + " " + qt::Quote(dir / "kept.jp2"), 1, "already exists"},
      {"decode " + qt::Quote(dir / "damaged.jp2") + " " + qt::Quote(dir / "kept.jp2") + " -f", 1,
       "not a readable JPEG 2000 file"},
      {"encode " + qt::Quote(dir / "text.txt") + " " + qt::Quote(dir / "kept.jp2") + " -f", 1,
       "not a binary PGM"},
      {"encode " + qt::Quote(in) + " " + qt::Quote(dir / "x.jp2") + " --level 0", 2, "--level"},
      {"decode " + qt::Quote(in) + " " + qt::Quote(dir / "x.pnm") + " --dpi 300", 2,
       "does not apply"},
      {"frobnicate", 2, "unknown subcommand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(Quarn(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(qt::ReadFile(dir / "kept.jp2"), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"damaged.jp2", "in.ppm", "kept.jp2", "text.txt"}));
}

// Standard input and output stand for - on either side.
TEST_F(Jp2Tool, Pipes) {
  const Image img = PhotoLike(40, 30, 3);
  const fs::path in = Write("in.ppm", img);
  std::string out;
  ASSERT_EQ(qt::Run(std::string(QUARN_TOOL_PATH) + " jp2 encode - - --level 1 < " + qt::Quote(in) +
                    " | " + QUARN_TOOL_PATH + " jp2 decode - - > " + qt::Quote(dir / "back.ppm")),
            0);
  EXPECT_GE(Psnr(img, ReadNetpbm(dir / "back.ppm")), 30);
}

// An output that is the input (also through a link), or a folder where a
// file is wanted: usage errors, nothing touched. Through a pipe, info reads
// standard input.
TEST_F(Jp2Tool, OutputsThatAreInputsAreRefused) {
  const fs::path in = Write("in.ppm", PhotoLike(40, 30, 3));
  std::string out;
  ASSERT_EQ(Quarn("encode " + qt::Quote(in) + " " + qt::Quote(dir / "a.jp2"), &out), 0) << out;
  fs::create_symlink("a.jp2", dir / "link.jp2");
  fs::create_directory(dir / "folder");
  const auto jp2 = qt::ReadFile(dir / "a.jp2"), ppm = qt::ReadFile(in);
  struct Case {
    std::string args;
    const char* message;
  } cases[] = {
      {"encode " + qt::Quote(in) + " " + qt::Quote(in) + " -f",
       "input and output are the same file"},
      {"decode " + qt::Quote(dir / "a.jp2") + " " + qt::Quote(dir / "link.jp2") + " -f",
       "input and output are the same file"},
      {"decode " + qt::Quote(dir / "folder") + " " + qt::Quote(dir / "x.ppm"), "is a folder"},
      {"encode " + qt::Quote(in) + " " + qt::Quote(dir / "folder") + " -f", "is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Quarn(c.args, &out), 2) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_TRUE(qt::ReadFile(dir / "a.jp2") == jp2);
    EXPECT_TRUE(qt::ReadFile(in) == ppm);
    EXPECT_FALSE(fs::exists(dir / "x.ppm"));
  }
  ASSERT_EQ(
      qt::Run("cat " + qt::Quote(dir / "a.jp2") + " | " + QUARN_TOOL_PATH + " jp2 info -", &out),
      0);
  EXPECT_NE(out.find("40 x 30"), std::string::npos) << out;
}

// Where the module cannot be found, every subcommand says so.
TEST(Jp2ToolWithoutModule, SaysSo) {
  qt::TempDir dir;
  // The tool with its two libraries and nothing else, laid out as installed
  // (the library path makes the copies win over the build tree's run path).
  const fs::path tool(QUARN_TOOL_PATH), lib(QUARN_LIB_DIR);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib");
  fs::copy_file(tool, dir / "bin/quarn");
  for (const char* name : {"libquarn.so.0", "libkivutils.so.0"})
    fs::copy_file(fs::canonical(lib / name), dir / "lib" / name);
  qt::WriteFile(dir / "in.pgm", std::string("P5\n2 2\n255\nabcd"));
  for (const std::string& args :
       {std::string("encode ") + qt::Quote(dir / "in.pgm") + " " + qt::Quote(dir / "out.jp2"),
        std::string("info ") + qt::Quote(dir / "in.pgm")}) {
    SCOPED_TRACE(args);
    std::string out;
    EXPECT_EQ(
        Quarn(args, &out,
              "LD_LIBRARY_PATH=" + qt::Quote(dir / "lib") + " " + qt::Quote(dir / "bin/quarn")),
        1)
        << out;
    EXPECT_NE(out.find("codec module"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot be loaded"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(dir / "out.jp2"));
}
