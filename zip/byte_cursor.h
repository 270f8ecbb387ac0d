// Bounds-checked little-endian access to record bytes.
//
// ByteReader walks a block of memory. A read that would run past the end
// returns 0 (or null) and clears ok(), which stays cleared; callers read a
// whole record and check ok() once. Nothing in the archive code reads record
// bytes any other way.
//
// ByteWriter appends little-endian fields to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class ByteReader {
 public:
  ByteReader() noexcept = default;
  ByteReader(const uint8_t* data, size_t size) noexcept : data_(data), size_(data ? size : 0) {}

  bool ok() const noexcept { return ok_; }
  size_t size() const noexcept { return size_; }
  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return size_ - pos_; }

  uint8_t U8() noexcept { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() noexcept { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() noexcept { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() noexcept { return Take(8); }

  // The next n bytes, or null (and not ok) when fewer remain.
  const uint8_t* Bytes(size_t n) noexcept {
    if (!ok_ || n > remaining()) return Fail();
    static constexpr uint8_t kNothing = 0;
    if (n == 0) return data_ ? data_ + pos_ : &kNothing;
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  bool Skip(size_t n) noexcept { return Bytes(n) != nullptr; }
  // A reader over the next n bytes (empty and not ok when fewer remain).
  ByteReader Sub(size_t n) noexcept {
    const uint8_t* p = Bytes(n);
    ByteReader r(p, p ? n : 0);
    if (!p) r.ok_ = false;
    return r;
  }

 private:
  uint64_t Take(size_t n) noexcept {
    const uint8_t* p = Bytes(n);
    if (!p) return 0;
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
  }
  const uint8_t* Fail() noexcept {
    ok_ = false;
    return nullptr;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) noexcept : out_(out) {}

  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

 private:
  void Put(uint64_t v, size_t n) {
    uint8_t b[8];
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), b, b + n);
  }
  std::vector<uint8_t>& out_;
};
