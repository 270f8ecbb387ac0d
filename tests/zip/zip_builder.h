// A small ZIP byte builder for the tests: it writes exactly the records it is
// told to, faults included, so that each test can craft the archive that
// shows one rule of the reader.
#pragma once

#include <zlib.h>

#include "zlib_reference.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quarn::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline void Put64(Bytes& b, uint64_t v) {
  Put32(b, uint32_t(v));
  Put32(b, uint32_t(v >> 32));
}
inline void PutBytes(Bytes& b, const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b.push_back(c[i]);
}
inline void PutBytes(Bytes& b, const std::string& s) { PutBytes(b, s.data(), s.size()); }
inline void PutBytes(Bytes& b, const Bytes& s) { PutBytes(b, s.data(), s.size()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
inline uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | uint32_t(Get16(b, at + 2)) << 16; }
inline uint64_t Get64(const Bytes& b, size_t at) { return Get32(b, at) | uint64_t(Get32(b, at + 4)) << 32; }

inline uint32_t Crc(const void* p, size_t n) {
  return uint32_t(crc32(crc32(0, Z_NULL, 0), static_cast<const Bytef*>(p), uInt(n)));
}
inline uint32_t Crc(const std::string& s) { return Crc(s.data(), s.size()); }
inline uint32_t Crc(const Bytes& s) { return Crc(s.data(), s.size()); }

// Raw deflate (no zlib header), as ZIP stores it.
inline Bytes RawDeflate(const Bytes& data, int level = 6) { return ZlibDeflate(data, level, -15); }

inline Bytes Extra(uint16_t id, const Bytes& data) {
  Bytes b;
  Put16(b, id);
  Put16(b, uint32_t(data.size()));
  PutBytes(b, data);
  return b;
}
inline Bytes Zip64Extra(const std::vector<uint64_t>& values) {
  Bytes d;
  for (uint64_t v : values) Put64(d, v);
  return Extra(0x0001, d);
}
inline Bytes NtfsExtra(uint64_t modified, uint64_t accessed, uint64_t created, uint16_t tag = 1, uint16_t size = 24) {
  Bytes d;
  Put32(d, 0);
  Put16(d, tag);
  Put16(d, size);
  Put64(d, modified);
  Put64(d, accessed);
  Put64(d, created);
  return Extra(0x000A, d);
}
// Info-ZIP Unicode path (0x7075) or comment (0x6375) field.
inline Bytes UnicodeExtra(uint16_t id, uint8_t version, uint32_t crc, const std::string& utf8) {
  Bytes d;
  d.push_back(version);
  Put32(d, crc);
  PutBytes(d, utf8);
  return Extra(id, d);
}

struct BuildEntry {
  std::string name;  // raw bytes of the name field
  Bytes data;        // uncompressed content
  uint16_t method = 0;
  uint16_t flags = 0x0800;
  uint16_t versionNeeded = 20;
  uint16_t versionMadeBy = 45;  // the high byte is the host: 0 MS-DOS, 3 Unix
  uint16_t dosTime = 0x6000;  // 12:00:00
  uint16_t dosDate = 0x5A21;  // 2025-01-01
  uint32_t externalAttributes = 0x20;
  std::string comment;
  Bytes centralExtra;
  Bytes localExtra;
  // Overrides of what the headers say.
  std::optional<uint32_t> crc;
  std::optional<uint32_t> compressedField;    // central compressed size field
  std::optional<uint32_t> uncompressedField;  // central uncompressed size field
  std::optional<uint32_t> offsetField;        // central local header offset field
  std::optional<Bytes> stored;                // bytes stored instead of the encoded data
  std::optional<std::string> localName;       // name in the local header
  uint16_t diskStart = 0;
  bool dataDescriptor = false;  // set bit 3, zero the local sizes, add a descriptor
};

struct BuildOptions {
  Bytes prefix;         // bytes before the first local header
  std::string comment;  // archive comment
  std::optional<uint16_t> commentLengthField;
  uint16_t disk = 0, directoryDisk = 0;
  std::optional<uint16_t> entriesOnDisk, totalEntries;
  std::optional<uint32_t> directorySizeField, directoryOffsetField;
  bool zip64 = false;  // Zip64 end record and locator
  uint16_t zip64VersionNeeded = 45;
  std::optional<uint64_t> zip64Entries, zip64DirectorySize, zip64DirectoryOffset;
  uint32_t locatorDisk = 0;
  std::optional<uint64_t> locatorOffset;
  Bytes zip64Tail;  // extra bytes of a version-2 record
  Bytes trailing;   // bytes after the end record and comment
};

// The archive built, with where its parts landed.
struct Built {
  Bytes bytes;
  std::vector<uint64_t> localOffsets;
  uint64_t directoryOffset = 0;
  uint64_t directorySize = 0;
  uint64_t endOffset = 0;
};

inline Built BuildZip(const std::vector<BuildEntry>& entries, const BuildOptions& o = {}) {
  Built r;
  Bytes& b = r.bytes;
  PutBytes(b, o.prefix);
  std::vector<Bytes> storedData;
  for (const BuildEntry& e : entries) {
    Bytes stored = e.stored ? *e.stored : (e.method == 8 ? RawDeflate(e.data) : e.data);
    const uint32_t crc = e.crc ? *e.crc : Crc(e.data);
    r.localOffsets.push_back(b.size());
    const std::string& localName = e.localName ? *e.localName : e.name;
    Put32(b, 0x04034b50);
    Put16(b, e.versionNeeded);
    Put16(b, e.flags | (e.dataDescriptor ? 8 : 0));
    Put16(b, e.method);
    Put16(b, e.dosTime);
    Put16(b, e.dosDate);
    Put32(b, e.dataDescriptor ? 0 : crc);
    Put32(b, e.dataDescriptor ? 0 : uint32_t(stored.size()));
    Put32(b, e.dataDescriptor ? 0 : uint32_t(e.data.size()));
    Put16(b, uint32_t(localName.size()));
    Put16(b, uint32_t(e.localExtra.size()));
    PutBytes(b, localName);
    PutBytes(b, e.localExtra);
    PutBytes(b, stored);
    if (e.dataDescriptor) {
      Put32(b, 0x08074b50);
      Put32(b, crc);
      Put32(b, uint32_t(stored.size()));
      Put32(b, uint32_t(e.data.size()));
    }
    storedData.push_back(std::move(stored));
  }
  r.directoryOffset = b.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const BuildEntry& e = entries[i];
    Put32(b, 0x02014b50);
    Put16(b, e.versionMadeBy);
    Put16(b, e.versionNeeded);
    Put16(b, e.flags | (e.dataDescriptor ? 8 : 0));
    Put16(b, e.method);
    Put16(b, e.dosTime);
    Put16(b, e.dosDate);
    Put32(b, e.crc ? *e.crc : Crc(e.data));
    Put32(b, e.compressedField ? *e.compressedField : uint32_t(storedData[i].size()));
    Put32(b, e.uncompressedField ? *e.uncompressedField : uint32_t(e.data.size()));
    Put16(b, uint32_t(e.name.size()));
    Put16(b, uint32_t(e.centralExtra.size()));
    Put16(b, uint32_t(e.comment.size()));
    Put16(b, e.diskStart);
    Put16(b, 0);
    Put32(b, e.externalAttributes);
    Put32(b, e.offsetField ? *e.offsetField : uint32_t(r.localOffsets[i]));
    PutBytes(b, e.name);
    PutBytes(b, e.centralExtra);
    PutBytes(b, e.comment);
  }
  r.directorySize = b.size() - r.directoryOffset;
  if (o.zip64) {
    const uint64_t at = b.size();
    Put32(b, 0x06064b50);
    Put64(b, 44 + o.zip64Tail.size());
    Put16(b, 45);
    Put16(b, o.zip64VersionNeeded);
    Put32(b, 0);
    Put32(b, 0);
    const uint64_t n = o.zip64Entries ? *o.zip64Entries : entries.size();
    Put64(b, n);
    Put64(b, n);
    Put64(b, o.zip64DirectorySize ? *o.zip64DirectorySize : r.directorySize);
    Put64(b, o.zip64DirectoryOffset ? *o.zip64DirectoryOffset : r.directoryOffset);
    PutBytes(b, o.zip64Tail);
    Put32(b, 0x07064b50);
    Put32(b, o.locatorDisk);
    Put64(b, o.locatorOffset ? *o.locatorOffset : at);
    Put32(b, 1);
  }
  r.endOffset = b.size();
  Put32(b, 0x06054b50);
  Put16(b, o.disk);
  Put16(b, o.directoryDisk);
  Put16(b, o.entriesOnDisk ? *o.entriesOnDisk : uint32_t(entries.size()));
  Put16(b, o.totalEntries ? *o.totalEntries : uint32_t(entries.size()));
  Put32(b, o.directorySizeField ? *o.directorySizeField : uint32_t(r.directorySize));
  Put32(b, o.directoryOffsetField ? *o.directoryOffsetField : uint32_t(r.directoryOffset));
  Put16(b, o.commentLengthField ? *o.commentLengthField : uint32_t(o.comment.size()));
  PutBytes(b, o.comment);
  PutBytes(b, o.trailing);
  return r;
}

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "Made by" Unix (format version 3.0), and 1970-01-01 as a FILETIME.
constexpr uint16_t kUnixMadeBy = 3 << 8 | 30;
constexpr uint64_t kEpoch = 116444736000000000ull;

inline BuildEntry File(const std::string& name, const std::string& data, uint16_t method = 8) {
  BuildEntry e;
  e.name = name;
  e.data = ToBytes(data);
  e.method = method;
  return e;
}

// An entry made on Unix with the mode in the high half of its attributes.
inline BuildEntry UnixEntry(const std::string& name, const std::string& data, uint32_t mode, uint16_t method = 0) {
  BuildEntry e = File(name, data, method);
  e.versionMadeBy = kUnixMadeBy;
  e.externalAttributes = mode << 16;
  return e;
}

inline BuildEntry Link(const std::string& name, const std::string& target) { return UnixEntry(name, target, 0120777); }

}  // namespace quarn::test
