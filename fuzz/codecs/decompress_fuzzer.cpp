// Fuzz target: the deflate and store decompressors over arbitrary bytes, with
// the parameters, budgets and read sizes taken from the input's first bytes,
// and a compress/decompress round trip of the input that must give it back.
#include <quarn/codecs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Feeds the bytes after a four-byte header to a decompressor. Failed or truncated decoding is an
// acceptable outcome; only a missing decompressor, a read larger than requested or output beyond
// the budget aborts.
void Decompress(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint8_t mode = data[0];
  const size_t piece = 1 + (data[1] * 37u);
  // An odd byte lifts the limit, an even one scales it: 4 gives 388 compressed bytes, and 0 gives
  // a budget of zero.
  const uint64_t compressedBudget = data[2] & 1 ? ~uint64_t{0} : data[2] * 97u;
  const uint64_t uncompressedBudget = data[3] & 1 ? ~uint64_t{0} : data[3] * 1013u;
  data += 4;
  size -= 4;
  static const int32_t bits[] = {15, 31, 47, 15, 0, 9, 7, -15};
  Quarn::DeflateParams p;
  p.windowBits = bits[mode & 7];
  p.raw = (mode & 7) == 3;
  auto d = Quarn::Decompressor::Create((mode & 8) ? Quarn::None : Quarn::Deflate);
  if (!d) abort();
  d->Begin(KivUtils::MemStream::OpenOnRef(data, size), compressedBudget, uncompressedBudget, p);
  std::vector<uint8_t> buf(piece);
  uint64_t total = 0;
  for (int i = 0; i < 4096; ++i) {
    size_t got = 0;
    const bool ok = (i & 3) == 3 ? d->Skip(piece) : d->Read(buf.data(), piece, got);
    if (got > piece) abort();
    total += got;
    // Every fourth call skips and leaves got at 0, so only a read can reveal the end by coming
    // back short.
    if (!ok || ((i & 3) != 3 && got < piece)) break;
  }
  if (total > uncompressedBudget) abort();
  d->End();
}

void RoundTrip(const uint8_t* data, size_t size) {
  std::vector<uint8_t> packed;
  auto c = Quarn::Compressor::Create(Quarn::Deflate);
  Quarn::DeflateParams p;
  p.level = size ? data[0] % 10 : 6;
  if (!c->Begin(KivUtils::MemStream::CreateOnRef(packed), p)) abort();
  const size_t piece = size ? 1 + data[size - 1] % 200 : 1;
  for (size_t at = 0; at < size; at += piece) {
    if (!c->Write(data + at, size - at < piece ? size - at : piece)) abort();
    // Flushes depend on the piece size: pieces of 2 flush at offset 4, while multiples of 3 never
    // do.
    if (at % 3 == 1) c->Flush();
  }
  // End must come before packed is opened for reading, since its pointer and size are taken then.
  if (!c->End()) abort();
  auto d = Quarn::Decompressor::Create(Quarn::Deflate);
  if (!d->Begin(KivUtils::MemStream::OpenOnRef(packed.data(), packed.size()), p)) abort();
  // The spare byte exposes surplus output, and a short read must still succeed.
  std::vector<uint8_t> back(size + 1);
  size_t got = 0;
  if (!d->Read(back.data(), back.size(), got) || got != size || std::memcmp(back.data(), data, size) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decompress(data, size);
  RoundTrip(data, size);
  return 0;
}
