// Helper of gzip_bench.sh:
//   gzip_bench_helper gen SIZE OUT   writes SIZE bytes of seeded, word-like text
//   gzip_bench_helper mix SIZE OUT   the same text with one MiB in eight seeded
//                                    random bytes (incompressible stretches)
//   gzip_bench_helper c IN OUT       IN -> OUT.gz by a bare gzwrite loop
//   gzip_bench_helper d IN OUT       OUT.gz -> OUT by a bare gzread loop
// The loops use the same 64 KiB pieces and zlib defaults ("w": level 6) as
// the library's gzip file functions, so they are the floor to compare with.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr unsigned kPiece = 65536;

int Generate(uint64_t size, const char* path, bool mixed) {
  static const char* words[] = {"the ",     "quick ",  "brown ",   "fox ",    "jumps ", "over ",  "lazy ",
                                "dog ",     "stream ", "deflate ", "entry ",  "data, ", "level ", "buffer ",
                                "window ",  "match ",  "length ",  "12345 ",  "67890 ", "\n",     "archive "};
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::mt19937 rng(2026);
  std::string chunk;
  uint64_t done = 0;
  for (uint64_t piece = 0; done < size; ++piece) {
    chunk.clear();
    if (mixed && piece % 8 == 5) {
      while (chunk.size() < (1u << 20)) chunk += static_cast<char>(rng() & 0xff);
    }
    while (chunk.size() < (1u << 20)) {
      chunk += words[rng() % (sizeof words / sizeof *words)];
      // Some noise, so that the data is not too easy.
      if (rng() % 7 == 0) chunk += static_cast<char>('a' + rng() % 26);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    if (std::fwrite(chunk.data(), 1, n, f) != n) return 1;
    done += n;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int Compress(const char* in, const char* out) {
  std::FILE* src = std::fopen(in, "rb");
  gzFile gz = gzopen(out, "w");
  if (!src || !gz) return 1;
  std::vector<unsigned char> buf(kPiece);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), src)) > 0)
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) return 1;
  std::fclose(src);
  return gzclose(gz) == Z_OK ? 0 : 1;
}

int Decompress(const char* in, const char* out) {
  gzFile gz = gzopen(in, "r");
  std::FILE* dst = std::fopen(out, "wb");
  if (!gz || !dst) return 1;
  std::vector<unsigned char> buf(kPiece);
  int n;
  while ((n = gzread(gz, buf.data(), kPiece)) > 0)
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), dst) != static_cast<size_t>(n)) return 1;
  gzclose(gz);
  return n == 0 && std::fclose(dst) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "gen") == 0)
    return Generate(std::strtoull(argv[2], nullptr, 10), argv[3], false);
  if (argc == 4 && std::strcmp(argv[1], "mix") == 0)
    return Generate(std::strtoull(argv[2], nullptr, 10), argv[3], true);
  if (argc == 4 && std::strcmp(argv[1], "c") == 0) return Compress(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "d") == 0) return Decompress(argv[2], argv[3]);
  std::fprintf(stderr, "usage: gzip_bench_helper gen|mix SIZE OUT | c IN OUT | d IN OUT\n");
  return 2;
}
