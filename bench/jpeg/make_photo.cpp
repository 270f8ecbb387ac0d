// Writes the benchmarks' photo-like image (photo.h) as a binary PPM, or with
// depth 4 as a CMYK PAM. The same arguments give the same file.
//
//   jpeg_bench_photo WIDTH HEIGHT OUT [DEPTH 3|4]
#include "photo.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT [DEPTH 3|4]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  const int depth = argc > 4 ? std::atoi(argv[4]) : 3;
  if (width <= 0 || height <= 0 || (depth != 3 && depth != 4)) return 2;
  FILE* out = std::fopen(argv[3], "wb");
  if (!out) {
    std::perror(argv[3]);
    return 1;
  }
  if (depth == 3)
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
  else
    std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n",
                 width, height);
  quarn::bench::PhotoRows photo(width, height, depth);
  std::vector<uint8_t> row(static_cast<size_t>(width) * depth);
  for (int y = 0; y < height; ++y) {
    photo.Row(y, row.data());
    if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
      std::perror(argv[3]);
      return 1;
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
