// Arbitrary bytes through the CMP_ engine's decompression and through
// HBZDecompressPNG. The first byte picks how the source hands out its bytes
// and the sizes asked for, the rest is the compressed input. Nothing may
// crash, hang or touch memory outside the buffers. Output is capped at
// 64 MiB so that a highly compressed input cannot make a run take long.
#include <quarn/deflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Source {
  const uint8_t* data;
  size_t left;
  size_t piece;
  uint64_t produced = 0;
  static uint32_t Read(void* user, void* buffer, uint32_t size) {
    auto* s = static_cast<Source*>(user);
    const size_t n = std::min({static_cast<size_t>(size), s->left, s->piece});
    std::memcpy(buffer, s->data, n);
    s->data += n;
    s->left -= n;
    return static_cast<uint32_t>(n);
  }
  static uint32_t Write(void* user, const void*, uint32_t size) {
    auto* s = static_cast<Source*>(user);
    s->produced += size;
    return s->produced < (64u << 20) ? 1 : 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const size_t piece = (mode & 0x0F) == 0 ? 65536 : (size_t{1} << (mode & 0x0F));
  const uint32_t request = 1u + (static_cast<uint32_t>(mode >> 4) * 4093u);
  ++data;
  --size;

  Source a{data, size, piece};
  CMP_Engine* e = CMP_Construct(&Source::Read, &Source::Write, &a);
  if (!e) return 0;
  std::vector<uint8_t> out(request);
  uint64_t total = 0;
  if (CMP_BeginDecompress(e)) {
    for (uint32_t n; (n = CMP_Decompress(e, out.data(), request)) != 0 && total < (64u << 20);) {
      total += n;
      if (n < request) break;
    }
    CMP_EndDecompress(e);
  }
  CMP_Destruct(e);

  Source b{data, size, piece};
  HBZDecompressPNG(&Source::Read, &Source::Write, static_cast<int32_t>(request), &b);
  return 0;
}
