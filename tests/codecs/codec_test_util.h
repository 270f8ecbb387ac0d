// Helpers of the codec tests: a memory stream whose reads and writes can be
// made to fail, and zlib itself as the independent reference.
#pragma once

#include <gtest/gtest.h>
#include <kiv/stream.h>
#include <zlib.h>

#include "zlib_reference.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quarn::test {

// A stream over a byte vector that records what was asked of it and can be
// told to refuse writes or reads.
class ProbeStream final : public KivUtils::StreamBase {
 public:
  // A new stream and a handle on it; the probe pointer stays valid while the
  // handle (or any copy) lives.
  static KivUtils::Stream Make(ProbeStream*& probe, std::vector<uint8_t> content = {}) {
    probe = new ProbeStream(std::move(content));
    return KivUtils::Stream(probe, false);
  }

  std::vector<uint8_t> data;
  uint64_t pos = 0;
  bool failWrites = false;
  bool failReads = false;
  uint64_t bytesRead = 0;  // bytes handed out by Read
  int writeCalls = 0;
  int readCalls = 0;

  HRESULT Read(void* pv, ULONG cb, ULONG* got) override {
    ++readCalls;
    if (got) *got = 0;
    if (failReads) return STG_E_READFAULT;
    const uint64_t n = std::min<uint64_t>(cb, data.size() - std::min<uint64_t>(pos, data.size()));
    if (n) std::memcpy(pv, data.data() + pos, static_cast<size_t>(n));
    pos += n;
    bytesRead += n;
    if (got) *got = static_cast<ULONG>(n);
    return n < cb ? S_FALSE : S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* put) override {
    ++writeCalls;
    if (put) *put = 0;
    if (failWrites) return STG_E_WRITEFAULT;
    if (data.size() < pos + cb) data.resize(static_cast<size_t>(pos + cb));
    if (cb) std::memcpy(data.data() + pos, pv, cb);
    pos += cb;
    if (put) *put = cb;
    return S_OK;
  }

 private:
  explicit ProbeStream(std::vector<uint8_t> content) : data(std::move(content)) {}
};

// zlib's own inflate. complete: the deflate stream ended (Z_STREAM_END);
// without it, what could be decoded of a stream cut after a flush.
struct Inflated {
  std::vector<uint8_t> data;
  bool complete = false;
  bool error = false;
  size_t used = 0;  // compressed bytes up to the end of the deflate stream
};

inline Inflated ZlibInflate(const std::vector<uint8_t>& in, int windowBits = 15) {
  Inflated r;
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) {
    r.error = true;
    return r;
  }
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  uint8_t buf[16384];
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    r.data.insert(r.data.end(), buf, buf + (sizeof buf - zs.avail_out));
    if (rc == Z_STREAM_END) {
      r.complete = true;
      break;
    }
    if (rc == Z_BUF_ERROR) break;  // input used up
    if (rc != Z_OK) {
      r.error = true;
      break;
    }
  }
  r.used = in.size() - zs.avail_in;
  inflateEnd(&zs);
  return r;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace quarn::test
