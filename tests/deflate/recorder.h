// Recording callbacks for the deflate plain functions, and zlib itself as the
// independent reference for what they produce and read.
#pragma once

#include <quarn/deflate.h>

#include <gtest/gtest.h>

#include "zlib_reference.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::test {

// One callback call: what was asked or handed over, and when.
struct Call {
  char kind;      // 'r' read, 'w' write
  uint32_t size;  // room offered (read) or bytes handed over (write)
};

// A source and a sink with scripted behaviour, recording every call.
struct Recorder {
  // --- source (read callback) ---
  std::vector<uint8_t> input;
  size_t inputPos = 0;
  // Most bytes handed out per read; 0 means as many as asked.
  size_t piece = 0;
  // Pieces to hand out in this order (sizes), before falling back to `piece`.
  std::vector<size_t> pieces;
  // Added to the true count in the answer (a source that claims too much).
  uint32_t overclaim = 0;
  // Read number (1-based) that throws; 0 never.
  int throwOnRead = 0;

  // --- sink (write callback) ---
  std::vector<uint8_t> output;   // what was accepted
  std::vector<uint8_t> offered;  // everything handed over, accepted or not
  // Answers of the write calls, by 1-based number; missing ones use `answer`.
  std::vector<uint32_t> answers;
  uint32_t answer = 1;
  int throwOnWrite = 0;

  std::vector<Call> calls;
  int reads = 0;
  int writes = 0;

  std::vector<uint32_t> WriteSizes() const {
    std::vector<uint32_t> v;
    for (const Call& c : calls)
      if (c.kind == 'w') v.push_back(c.size);
    return v;
  }
  std::vector<uint32_t> ReadSizes() const {
    std::vector<uint32_t> v;
    for (const Call& c : calls)
      if (c.kind == 'r') v.push_back(c.size);
    return v;
  }

  static uint32_t Read(void* user, void* buffer, uint32_t size) {
    auto* r = static_cast<Recorder*>(user);
    r->calls.push_back({'r', size});
    if (++r->reads == r->throwOnRead) throw std::runtime_error("read callback fails");
    size_t n = size;
    if (!r->pieces.empty()) {
      n = std::min(n, r->pieces.front());
      r->pieces.erase(r->pieces.begin());
    } else if (r->piece) {
      n = std::min(n, r->piece);
    }
    n = std::min(n, r->input.size() - r->inputPos);
    if (n) std::memcpy(buffer, r->input.data() + r->inputPos, n);
    r->inputPos += n;
    return static_cast<uint32_t>(n) + (n ? r->overclaim : 0);
  }

  static uint32_t Write(void* user, const void* buffer, uint32_t size) {
    auto* r = static_cast<Recorder*>(user);
    r->calls.push_back({'w', size});
    const int number = ++r->writes;
    if (number == r->throwOnWrite) throw std::runtime_error("write callback fails");
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    r->offered.insert(r->offered.end(), bytes, bytes + size);
    const uint32_t a = static_cast<size_t>(number) <= r->answers.size() ? r->answers[number - 1] : r->answer;
    if (a != 0) r->output.insert(r->output.end(), bytes, bytes + size);
    return a;
  }
};

// zlib's reading of a zlib stream; fails the test when zlib refuses it.
inline std::vector<uint8_t> ZlibInflate(const std::vector<uint8_t>& compressed, bool* complete = nullptr) {
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  s.next_in = const_cast<Bytef*>(compressed.data());
  s.avail_in = static_cast<uInt>(compressed.size());
  int rc;
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
  } while (rc == Z_OK);
  if (complete) *complete = rc == Z_STREAM_END && s.avail_in == 0;
  else EXPECT_TRUE(rc == Z_STREAM_END && s.avail_in == 0) << "zlib says " << rc << ", " << s.avail_in << " bytes left";
  inflateEnd(&s);
  return out;
}

}  // namespace quarn::test
