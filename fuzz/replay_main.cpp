// Runs a fuzz entry point over every file of the folders or files given on
// the command line, so that the kept corpus is replayed by the test suite
// without libFuzzer. --skip=PATH (before the folders) leaves out that file,
// or every file below that folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t runs = 0;
  bool ok = true;
  std::vector<std::filesystem::path> skipped;
  const auto isSkipped = [&](const std::filesystem::path& p) {
    std::error_code ec;
    for (const std::filesystem::path& s : skipped) {
      if (std::filesystem::equivalent(p, s, ec)) return true;
      for (std::filesystem::path up = p.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
        if (std::filesystem::equivalent(up, s, ec)) return true;
    }
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string text = argv[i];
    if (text.rfind("--skip=", 0) == 0) {
      skipped.emplace_back(text.substr(7));
      continue;
    }
    std::error_code ec;
    const std::filesystem::path arg(text);
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (e.is_regular_file() && !isSkipped(e.path())) {
          ok = RunFile(e.path()) && ok;
          ++runs;
        }
      }
    } else {
      ok = RunFile(arg) && ok;
      ++runs;
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  return ok && runs > 0 ? 0 : 1;
}
