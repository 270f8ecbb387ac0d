// The records of the bare zlib loops that the benchmarks measure the
// library against: little-endian fields, the local and central headers of a
// deflated entry with no extra fields and no data descriptor, the end
// records (the Zip64 pair only when a value needs it), one DOS time for
// every entry, and a write that goes on until all is written.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace bare_zip {

inline void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}
inline void Put64(std::vector<uint8_t>& v, uint64_t x) {
  Put32(v, uint32_t(x));
  Put32(v, uint32_t(x >> 32));
}
inline void Set16(uint8_t* p, uint32_t x) {
  p[0] = uint8_t(x);
  p[1] = uint8_t(x >> 8);
}
inline void Set32(uint8_t* p, uint32_t x) {
  Set16(p, x & 0xFFFF);
  Set16(p + 2, x >> 16);
}
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | uint32_t(Get16(p + 2)) << 16; }
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

inline uint32_t DosNow() {
  const time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const uint32_t date = uint32_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  const uint32_t time = uint32_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

inline bool WriteAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// The 30-byte local header at p, followed by the name.
inline void LocalHeader(uint8_t* p, uint32_t dos, uint32_t crc, uint32_t csize, uint32_t usize,
                        const std::string& name) {
  Set32(p, 0x04034b50);
  Set16(p + 4, 20);
  Set16(p + 6, 0);
  Set16(p + 8, 8);
  Set32(p + 10, dos);
  Set32(p + 14, crc);
  Set32(p + 18, csize);
  Set32(p + 22, usize);
  Set16(p + 26, uint32_t(name.size()));
  Set16(p + 28, 0);
  std::memcpy(p + 30, name.data(), name.size());
}

inline void CentralHeader(std::vector<uint8_t>& dir, uint32_t dos, uint32_t crc, uint32_t csize, uint32_t usize,
                          uint32_t offset, const std::string& name) {
  Put32(dir, 0x02014b50);
  Put16(dir, 20);
  Put16(dir, 20);
  Put16(dir, 0);
  Put16(dir, 8);
  Put32(dir, dos);
  Put32(dir, crc);
  Put32(dir, csize);
  Put32(dir, usize);
  Put16(dir, uint32_t(name.size()));
  Put16(dir, 0);  // extra
  Put16(dir, 0);  // comment
  Put16(dir, 0);  // disk
  Put16(dir, 0);  // internal attributes
  Put32(dir, 0);  // external attributes
  Put32(dir, offset);
  dir.insert(dir.end(), name.begin(), name.end());
}

// Appends the end records of a directory of count entries, size bytes at
// offset, to tail: the Zip64 pair first when a value does not fit.
inline void EndRecords(std::vector<uint8_t>& tail, uint64_t count, uint64_t size, uint64_t offset) {
  const bool wide = count >= 0xFFFF || size >= 0xFFFFFFFF || offset >= 0xFFFFFFFF;
  if (wide) {
    Put32(tail, 0x06064b50);
    Put64(tail, 44);
    Put16(tail, 45);
    Put16(tail, 45);
    Put32(tail, 0);
    Put32(tail, 0);
    Put64(tail, count);
    Put64(tail, count);
    Put64(tail, size);
    Put64(tail, offset);
    Put32(tail, 0x07064b50);
    Put32(tail, 0);
    Put64(tail, offset + size);
    Put32(tail, 1);
  }
  Put32(tail, 0x06054b50);
  Put16(tail, 0);
  Put16(tail, 0);
  Put16(tail, wide ? 0xFFFF : uint32_t(count));
  Put16(tail, wide ? 0xFFFF : uint32_t(count));
  Put32(tail, wide ? 0xFFFFFFFF : uint32_t(size));
  Put32(tail, wide ? 0xFFFFFFFF : uint32_t(offset));
  Put16(tail, 0);
}

}  // namespace bare_zip
