// zlib itself as the reference the tests compare with: its own deflate of a
// whole input in one call. windowBits as for deflateInit2: 15 a zlib stream,
// 31 gzip, -15 raw deflate (as ZIP entries hold it). Empty when zlib refuses
// the parameters, which no comparison with real data survives.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace quarn::test {

inline std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& in, int level = Z_DEFAULT_COMPRESSION,
                                        int windowBits = 15, int memLevel = 8) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

}  // namespace quarn::test
