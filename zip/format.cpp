// ZIP record readers and writers.
#include "zip/format.h"

#include <kiv/encoding.h>
#include <kiv/time.h>

#include <zlib.h>

namespace zipformat {
namespace {

uint32_t Crc32(const uint8_t* p, size_t n) noexcept {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib counts are 32 bits wide; names and comments are far shorter.
  return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

void PutExtraHeader(ByteWriter& w, uint16_t id, size_t length) {
  w.U16(id);
  w.U16(static_cast<uint16_t>(length));
}

// The Zip64 field of a header: the 8-byte values that need it, in order.
void PutZip64Field(ByteWriter& w, uint64_t a, uint64_t b, uint64_t c, int count) {
  const uint64_t values[3] = {a, b, c};
  size_t present = 0;
  for (int i = 0; i < count; ++i)
    if (values[i] >= kMax32) ++present;
  if (present == 0) return;
  PutExtraHeader(w, kExtraZip64, 8 * present);
  for (int i = 0; i < count; ++i)
    if (values[i] >= kMax32) w.U64(values[i]);
}

void PutKeptFields(ByteWriter& w, const FileInfo& record) {
  for (const ExtraField& f : record.extraFields) {
    PutExtraHeader(w, f.id, f.data.size());
    w.Bytes(f.data.data(), f.data.size());
  }
}

}  // namespace

bool ReadEndRecord(ByteReader r, EndRecord& out) noexcept {
  if (r.U32() != kEndSignature) return false;
  out.disk = r.U16();
  out.directoryDisk = r.U16();
  out.entriesOnDisk = r.U16();
  out.totalEntries = r.U16();
  out.directorySize = r.U32();
  out.directoryOffset = r.U32();
  out.commentLength = r.U16();
  return r.ok();
}

bool ReadZip64Locator(ByteReader r, Zip64Locator& out) noexcept {
  if (r.U32() != kZip64LocatorSignature) return false;
  out.disk = r.U32();
  out.endOffset = r.U64();
  out.totalDisks = r.U32();
  return r.ok();
}

bool ReadZip64EndRecord(ByteReader r, Zip64EndRecord& out) noexcept {
  const ByteReader whole = r;
  if (r.U32() != kZip64EndSignature) return false;
  r.U64();  // size of the rest
  r.U16();  // version made by
  out.versionNeeded = r.U16();
  r.U32();  // this disk
  r.U32();  // directory disk
  out.entriesOnDisk = r.U64();
  out.totalEntries = r.U64();
  out.directorySize = r.U64();
  out.directoryOffset = r.U64();
  if (!r.ok()) return false;
  if ((out.versionNeeded & 0xFF) >= 62) {
    ByteReader v2 = whole;
    if (!v2.Skip(56)) return false;
    out.directoryMethod = v2.U16();
    v2.Skip(16);  // compressed and original size of the directory
    out.encryptionId = v2.U16();
    if (!v2.ok()) return false;
  }
  return true;
}

bool ReadCentralHeader(ByteReader& r, CentralHeader& h) noexcept {
  if (r.U32() != kCentralHeaderSignature) return false;
  h.versionMadeBy = r.U16();
  h.versionNeeded = r.U16();
  h.flags = r.U16();
  h.method = r.U16();
  h.dosTime = r.U16();
  h.dosDate = r.U16();
  h.crc = r.U32();
  h.compressedSize = r.U32();
  h.uncompressedSize = r.U32();
  h.nameLength = r.U16();
  h.extraLength = r.U16();
  h.commentLength = r.U16();
  h.diskStart = r.U16();
  h.internalAttributes = r.U16();
  h.externalAttributes = r.U32();
  h.localHeaderOffset = r.U32();
  return r.ok();
}

void ApplyCentralExtra(const CentralHeader& header, ByteReader extra, const uint8_t* rawName,
                       const uint8_t* rawComment, FileInfo& record) {
  {
    // Room for every field the area holds, in one allocation: most are kept.
    ByteReader count = extra;
    size_t fields = 0;
    while (count.remaining() >= 4) {
      count.U16();
      if (!count.Sub(count.U16()).ok()) break;
      ++fields;
    }
    record.extraFields.reserve(record.extraFields.size() + fields);
  }
  while (extra.remaining() >= 4) {
    const uint16_t id = extra.U16();
    const uint16_t length = extra.U16();
    ByteReader data = extra.Sub(length);
    if (!data.ok()) break;  // runs past the extra area: stop, keep what was read
    switch (id) {
      case kExtraZip64: {
        // Values are present only for saturated header fields, in this order;
        // the position advances past a present value even when it is cut off.
        uint64_t* targets[3] = {&record.uncompressedSize, &record.compressedSize, &record.localHeaderOffset};
        const uint32_t fields[3] = {header.uncompressedSize, header.compressedSize, header.localHeaderOffset};
        size_t at = 0;
        for (int i = 0; i < 3; ++i) {
          if (fields[i] != kMax32) continue;
          if (at + 8 <= data.size()) {
            ByteReader v = data;
            v.Skip(at);
            *targets[i] = v.U64();
          }
          at += 8;
        }
        // The disk number start (4 bytes when its field is 0xFFFF) is only
        // stepped over: nothing follows it that the reader uses.
        continue;
      }
      case kExtraNtfs:
        if (length < 32) break;
        {
          ByteReader d = data;
          d.U32();  // reserved
          const uint16_t tag = d.U16();
          const uint16_t size = d.U16();
          if (tag == 1 && size == 24) {
            record.modifiedTime = d.U64();
            record.accessedTime = d.U64();
            record.createdTime = d.U64();
          }
        }
        continue;
      case kExtraUnicodePath:
      case kExtraUnicodeComment:
        if (length < 5) break;
        {
          ByteReader d = data;
          const uint8_t version = d.U8();
          const uint32_t crc = d.U32();
          const bool isPath = id == kExtraUnicodePath;
          const uint8_t* raw = isPath ? rawName : rawComment;
          const size_t rawLength = isPath ? header.nameLength : header.commentLength;
          if (version == 1 && crc == Crc32(raw, rawLength)) {
            const size_t n = d.remaining();
            const auto* text = reinterpret_cast<const char*>(d.Bytes(n));
            KivStringT<wchar_t> decoded = KivUtils::DataEncoding::Utf8Decode(KivStringViewT<char>(text, n));
            (isPath ? record.name : record.comment) = std::move(decoded);
          }
        }
        continue;
      default:
        break;
    }
    ExtraField kept;
    kept.id = id;
    const uint8_t* p = data.Bytes(data.size());
    kept.data.assign(p, p + data.size());
    record.extraFields.push_back(std::move(kept));
  }
}

uint64_t FileTimeFromDos(uint16_t dosDate, uint16_t dosTime) noexcept {
  return KivUtils::Time::FromLocalDosDate(dosDate, dosTime).ToFileTime(KivUtils::Utc);
}

void DosFromFileTime(uint64_t fileTime, uint16_t& dosDate, uint16_t& dosTime) noexcept {
  KivUtils::Time::FromFileTime(fileTime, KivUtils::Utc).ToLocalDosDate(dosDate, dosTime);
}

bool SkipLocalHeader(KivUtils::Stream& stream, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  if (stream.Seek(static_cast<int64_t>(offset), STREAM_SEEK_SET) != offset) return false;
  uint8_t fixed[kLocalHeaderSize];
  if (!stream.Read(fixed, sizeof fixed)) return false;
  ByteReader r(fixed, sizeof fixed);
  if (r.U32() != kLocalHeaderSignature) return false;
  r.Skip(22);
  const uint16_t nameLength = r.U16();
  const uint16_t extraLength = r.U16();
  return stream.Skip(uint64_t{nameLength} + extraLength);
}

bool WriteLocalHeader(const FileInfo& record, KivUtils::Stream& stream, bool headerOnly) {
  const bool descriptor = (record.flags & kFlagDataDescriptor) != 0;
  const KivStringT<char> name = KivUtils::DataEncoding::Utf8Encode(record.name);
  if (name.GetLength() > kMax16) return false;

  std::vector<uint8_t> extra;
  ByteWriter ew(extra);
  if (!descriptor) PutZip64Field(ew, record.uncompressedSize, record.compressedSize, 0, 2);
  PutKeptFields(ew, record);
  if (extra.size() > kMax16) return false;

  uint16_t dosDate = 0, dosTime = 0;
  DosFromFileTime(record.modifiedTime, dosDate, dosTime);
  std::vector<uint8_t> fixed;
  fixed.reserve(kLocalHeaderSize);
  ByteWriter w(fixed);
  w.U32(kLocalHeaderSignature);
  w.U16(record.versionNeeded);
  w.U16(static_cast<uint16_t>(record.flags | kFlagUtf8));
  w.U16(record.method);
  w.U16(dosTime);
  w.U16(dosDate);
  w.U32(descriptor ? 0 : record.crc);
  w.U32(descriptor ? 0 : Clamp32(record.compressedSize));
  w.U32(descriptor ? 0 : Clamp32(record.uncompressedSize));
  w.U16(static_cast<uint16_t>(name.GetLength()));
  w.U16(static_cast<uint16_t>(extra.size()));

  if (!stream.Write(fixed.data(), fixed.size())) return false;
  if (headerOnly) return true;
  if (!stream.Write(name.c_str(), name.GetLength())) return false;
  return extra.empty() || stream.Write(extra.data(), extra.size());
}

std::vector<uint8_t> BuildCentralExtra(const FileInfo& record) {
  std::vector<uint8_t> extra;
  ByteWriter w(extra);
  PutExtraHeader(w, kExtraNtfs, 32);
  w.U32(0);
  w.U16(1);
  w.U16(24);
  w.U64(record.modifiedTime);
  w.U64(record.accessedTime);
  w.U64(record.createdTime);
  PutZip64Field(w, record.uncompressedSize, record.compressedSize, record.localHeaderOffset, 3);
  PutKeptFields(w, record);
  return extra;
}

bool WriteCentralHeader(const FileInfo& record, KivUtils::Stream& stream) {
  const KivStringT<char> name = KivUtils::DataEncoding::Utf8Encode(record.name);
  const KivStringT<char> comment = KivUtils::DataEncoding::Utf8Encode(record.comment);
  const std::vector<uint8_t> extra = BuildCentralExtra(record);
  if (name.GetLength() > kMax16 || extra.size() > kMax16 || comment.GetLength() > kMax16) return false;

  uint16_t dosDate = 0, dosTime = 0;
  DosFromFileTime(record.modifiedTime, dosDate, dosTime);
  std::vector<uint8_t> bytes;
  bytes.reserve(kCentralHeaderSize + name.GetLength() + extra.size() + comment.GetLength());
  ByteWriter w(bytes);
  w.U32(kCentralHeaderSignature);
  w.U16(kVersionMadeBy);
  w.U16(record.versionNeeded);
  w.U16(static_cast<uint16_t>(record.flags | kFlagUtf8));
  w.U16(record.method);
  w.U16(dosTime);
  w.U16(dosDate);
  w.U32(record.crc);
  w.U32(Clamp32(record.compressedSize));
  w.U32(Clamp32(record.uncompressedSize));
  w.U16(static_cast<uint16_t>(name.GetLength()));
  w.U16(static_cast<uint16_t>(extra.size()));
  w.U16(static_cast<uint16_t>(comment.GetLength()));
  w.U16(0);  // disk number start
  w.U16(record.internalAttributes);
  w.U32(record.externalAttributes);
  w.U32(Clamp32(record.localHeaderOffset));
  w.Bytes(name.c_str(), name.GetLength());
  w.Bytes(extra.data(), extra.size());
  w.Bytes(comment.c_str(), comment.GetLength());
  return stream.Write(bytes.data(), bytes.size());
}

bool WriteDataDescriptor(const FileInfo& record, KivUtils::Stream& stream) {
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  w.U32(kDataDescriptorSignature);
  w.U32(record.crc);
  w.U64(record.compressedSize);
  w.U64(record.uncompressedSize);
  return stream.Write(bytes.data(), bytes.size());
}

bool WriteZip64EndRecord(KivUtils::Stream& stream, uint64_t entries, uint64_t directorySize,
                         uint64_t directoryOffset) {
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  w.U32(kZip64EndSignature);
  w.U64(kZip64EndSize - 12);
  w.U16(kVersionMadeBy);
  w.U16(kVersionZip64);
  w.U32(0);
  w.U32(0);
  w.U64(entries);
  w.U64(entries);
  w.U64(directorySize);
  w.U64(directoryOffset);
  return stream.Write(bytes.data(), bytes.size());
}

bool WriteZip64Locator(KivUtils::Stream& stream, uint64_t zip64EndOffset) {
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  w.U32(kZip64LocatorSignature);
  w.U32(0);
  w.U64(zip64EndOffset);
  w.U32(1);
  return stream.Write(bytes.data(), bytes.size());
}

bool WriteEndRecord(KivUtils::Stream& stream, uint64_t entries, uint64_t directorySize, uint64_t directoryOffset,
                    const KivStringT<wchar_t>& comment) {
  const KivStringT<char> text(comment);
  if (text.GetLength() > kMax16) return false;
  const uint16_t count = entries >= kMax16 ? kMax16 : static_cast<uint16_t>(entries);
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  w.U32(kEndSignature);
  w.U16(0);
  w.U16(0);
  w.U16(count);
  w.U16(count);
  w.U32(Clamp32(directorySize));
  w.U32(Clamp32(directoryOffset));
  w.U16(static_cast<uint16_t>(text.GetLength()));
  w.Bytes(text.c_str(), text.GetLength());
  return stream.Write(bytes.data(), bytes.size());
}

}  // namespace zipformat
