// ZIP record readers and writers.
#include "zip/format.h"
#include "zip/name_case.h"

#include <kiv/encoding.h>
#include <kiv/time.h>

#include <zlib.h>

#include <bitset>

// ---------------------------------------------------------------------------
// Kept extra fields

ExtraField ExtraFields::Iterator::operator*() const noexcept {
  ExtraField f;
  if (end_ - p_ < 4) return f;
  f.id = static_cast<uint16_t>(p_[0] | p_[1] << 8);
  const size_t length = static_cast<size_t>(p_[2] | p_[3] << 8);
  f.data = p_ + 4;
  f.size = static_cast<uint16_t>(std::min<size_t>(length, static_cast<size_t>(end_ - p_ - 4)));
  return f;
}

ExtraFields::Iterator& ExtraFields::Iterator::operator++() noexcept {
  // A field that would run past the block ends the walk there (the block
  // holds whole fields; this only keeps a malformed one from overrunning).
  if (end_ - p_ < 4) {
    p_ = end_;
    return *this;
  }
  const size_t length = static_cast<size_t>(p_[2] | p_[3] << 8);
  p_ = length > static_cast<size_t>(end_ - p_ - 4) ? end_ : p_ + 4 + length;
  return *this;
}

size_t ExtraFields::size() const noexcept {
  size_t n = 0;
  for (auto i = begin(); i != end(); ++i) ++n;
  return n;
}

ExtraField ExtraFields::operator[](size_t i) const noexcept {
  auto it = begin();
  while (i-- > 0 && it != end()) ++it;
  return *it;
}

void ExtraFields::Add(uint16_t id, const uint8_t* data, size_t size) {
  const uint16_t length = static_cast<uint16_t>(std::min<size_t>(size, 0xFFFF));
  std::vector<uint8_t> field;
  field.reserve(4 + size_t{length});
  field.push_back(static_cast<uint8_t>(id));
  field.push_back(static_cast<uint8_t>(id >> 8));
  field.push_back(static_cast<uint8_t>(length));
  field.push_back(static_cast<uint8_t>(length >> 8));
  if (length) field.insert(field.end(), data, data + length);
  raw_.Append(field.data(), field.size());
}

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

// The kept fields go out as they were taken in: one copy of the block.
void PutKeptFields(ByteWriter& w, const FileInfo& record) {
  w.Bytes(record.extraFields.bytes(), record.extraFields.byteCount());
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
                       const uint8_t* rawComment, FileInfo& record, PackedArena* arena) {
  // The fields that are kept, marked by their position in the area (at most
  // 65,535 / 4 of them), so that they go into the record in one allocation
  // once their total is known.
  const ByteReader area = extra;
  std::bitset<kMax16 / 4 + 1> kept;
  size_t keptBytes = 0;
  size_t index = 0;
  for (; extra.remaining() >= 4; ++index) {
    const uint16_t id = extra.U16();
    const uint16_t length = extra.U16();
    ByteReader data = extra.Sub(length);
    if (!data.ok()) break;  // runs past the extra area: stop, keep what was read
    switch (id) {
      case kExtraZip64: {
        // Values are present only for saturated header fields, in this order;
        // the position advances past a present value even when it is cut off.
        uint64_t* targets[3] = {&record.uncompressedSize, &record.compressedSize,
                                &record.localHeaderOffset};
        const uint32_t fields[3] = {header.uncompressedSize, header.compressedSize,
                                    header.localHeaderOffset};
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
            record.timesFromDos = false;
          }
        }
        continue;
      case kExtraExtendedTime:
        // Flags, then the times they announce, modification time first, as
        // unsigned 32-bit Unix seconds. The central copy carries only that
        // one. Read, and kept as it is.
        if (length >= 5) {
          ByteReader d = data;
          if (d.U8() & 1) record.extendedModifiedTime.SetUnixSeconds(d.U32());
        }
        break;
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
            KivStringT<wchar_t> decoded =
                KivUtils::DataEncoding::Utf8Decode(KivStringViewT<char>(text, n));
            if (isPath)
              record.name = std::move(decoded);
            else
              record.comment = decoded;
          }
        }
        continue;
      default:
        break;
    }
    kept.set(index);
    keptBytes += 4 + size_t{length};
  }
  if (keptBytes == 0) return;
  if (keptBytes == area.size() && record.extraFields.empty()) {
    // Every field is kept (the common case of fields from other tools).
    ByteReader all = area;
    record.extraFields.AssignRaw(all.Bytes(area.size()), area.size(), arena);
    return;
  }
  std::vector<uint8_t> raw;
  raw.reserve(record.extraFields.byteCount() + keptBytes);
  raw.insert(raw.end(), record.extraFields.bytes(),
             record.extraFields.bytes() + record.extraFields.byteCount());
  ByteReader again = area;
  for (size_t i = 0; i < index; ++i) {
    const uint8_t* field = again.Bytes(4);
    const uint16_t length = static_cast<uint16_t>(field[2] | field[3] << 8);
    const uint8_t* data = again.Bytes(length);
    if (!kept.test(i)) continue;
    raw.insert(raw.end(), field, field + 4);
    raw.insert(raw.end(), data, data + length);
  }
  record.extraFields.AssignRaw(raw.data(), raw.size(), arena);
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

void DosTimeCache::Convert(uint64_t ft, uint16_t& dosDate, uint16_t& dosTime) noexcept {
  // DOS times count in two-second steps, and since 1980 local time has
  // changed its offset only on whole minutes: every time within one even
  // two-second slot has the same DOS date and time.
  constexpr uint64_t kSlot = 20000000;  // 2 s in FILETIME ticks
  if (!valid || ft / kSlot != fileTime / kSlot) {
    DosFromFileTime(ft, date, time);
    fileTime = ft;
    valid = true;
  }
  dosDate = date;
  dosTime = time;
}

namespace {

void DosTimes(uint64_t ft, DosTimeCache* cache, uint16_t& dosDate, uint16_t& dosTime) {
  if (cache)
    cache->Convert(ft, dosDate, dosTime);
  else
    DosFromFileTime(ft, dosDate, dosTime);
}

// The flags as written: the record's own, with bit 11 (UTF-8) added for a
// name or comment that holds characters beyond ASCII (one taken from a
// Unicode path field, say). Text that holds bytes which are not UTF-8,
// kept as they were read, is written back as those bytes without it.
uint16_t WrittenFlags(const FileInfo& r) {
  if (r.flags & kFlagUtf8) return r.flags;
  bool unicode = false;
  for (const KivStringViewT<wchar_t> text : {r.name.view(), r.comment.view()}) {
    if (zipname::KeepsRawBytes(text)) return r.flags;  // a byte kept as read
    for (const wchar_t c : text)
      if (static_cast<uint32_t>(c) >= 0x80) unicode = true;
  }
  return unicode ? static_cast<uint16_t>(r.flags | kFlagUtf8) : r.flags;
}

void Set16(std::vector<uint8_t>& b, size_t at, size_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void FillLocalHeaderFixed(const FileInfo& record, uint16_t nameLength, uint16_t extraLength,
                          uint8_t* out, DosTimeCache* times) {
  const bool descriptor = (record.flags & kFlagDataDescriptor) != 0;
  uint16_t dosDate = 0, dosTime = 0;
  DosTimes(record.modifiedTime, times, dosDate, dosTime);
  auto put = [&out](size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, kLocalHeaderSignature, 4);
  put(4, record.versionNeeded, 2);
  put(6, WrittenFlags(record), 2);
  put(8, record.method, 2);
  put(10, dosTime, 2);
  put(12, dosDate, 2);
  put(14, descriptor ? 0 : record.crc, 4);
  put(18, descriptor ? 0 : Clamp32(record.compressedSize), 4);
  put(22, descriptor ? 0 : Clamp32(record.uncompressedSize), 4);
  put(26, nameLength, 2);
  put(28, extraLength, 2);
}

bool AppendLocalHeader(const FileInfo& record, std::vector<uint8_t>& out, bool headerOnly,
                       DosTimeCache* times) {
  const bool descriptor = (record.flags & kFlagDataDescriptor) != 0;
  const size_t start = out.size();
  // The name and the extra block go after room for the fixed part; their
  // lengths are known only once they are there.
  out.resize(start + kLocalHeaderSize);
  const size_t nameLength = KivUtils::DataEncoding::Utf8EncodeAppend(record.name.view(), out);
  const size_t extraStart = out.size();
  ByteWriter w(out);
  if (!descriptor) PutZip64Field(w, record.uncompressedSize, record.compressedSize, 0, 2);
  PutKeptFields(w, record);
  const size_t extraLength = out.size() - extraStart;
  if (nameLength > kMax16 || extraLength > kMax16) {
    out.resize(start);
    return false;
  }
  FillLocalHeaderFixed(record, static_cast<uint16_t>(nameLength),
                       static_cast<uint16_t>(extraLength), out.data() + start, times);
  if (headerOnly) out.resize(start + kLocalHeaderSize);
  return true;
}

bool WriteLocalHeader(const FileInfo& record, KivUtils::Stream& stream, bool headerOnly) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kLocalHeaderSize + record.name.GetLength() + 16);
  if (!AppendLocalHeader(record, bytes, headerOnly)) return false;
  return stream.Write(bytes.data(), bytes.size());
}

void AppendCentralExtra(const FileInfo& record, std::vector<uint8_t>& out) {
  ByteWriter w(out);
  PutExtraHeader(w, kExtraNtfs, 32);
  w.U32(0);
  w.U16(1);
  w.U16(24);
  w.U64(record.modifiedTime);
  w.U64(record.accessedTime);
  w.U64(record.createdTime);
  PutZip64Field(w, record.uncompressedSize, record.compressedSize, record.localHeaderOffset, 3);
  PutKeptFields(w, record);
}

std::vector<uint8_t> BuildCentralExtra(const FileInfo& record) {
  std::vector<uint8_t> extra;
  AppendCentralExtra(record, extra);
  return extra;
}

bool AppendCentralHeader(const FileInfo& record, std::vector<uint8_t>& out, DosTimeCache* times) {
  uint16_t dosDate = 0, dosTime = 0;
  DosTimes(record.modifiedTime, times, dosDate, dosTime);
  const size_t start = out.size();
  ByteWriter w(out);
  w.U32(kCentralHeaderSignature);
  w.U16(static_cast<uint16_t>(record.madeByHost << 8 | (kVersionMadeBy & 0xFF)));
  w.U16(record.versionNeeded);
  w.U16(WrittenFlags(record));
  w.U16(record.method);
  w.U16(dosTime);
  w.U16(dosDate);
  w.U32(record.crc);
  w.U32(Clamp32(record.compressedSize));
  w.U32(Clamp32(record.uncompressedSize));
  w.U16(0);  // name, extra and comment lengths, set below
  w.U16(0);
  w.U16(0);
  w.U16(0);  // disk number start
  w.U16(record.internalAttributes);
  w.U32(record.externalAttributes);
  w.U32(Clamp32(record.localHeaderOffset));
  const size_t nameLength = KivUtils::DataEncoding::Utf8EncodeAppend(record.name.view(), out);
  const size_t extraStart = out.size();
  AppendCentralExtra(record, out);
  const size_t extraLength = out.size() - extraStart;
  const size_t commentLength = KivUtils::DataEncoding::Utf8EncodeAppend(record.comment.view(), out);
  if (nameLength > kMax16 || extraLength > kMax16 || commentLength > kMax16) {
    out.resize(start);
    return false;
  }
  Set16(out, start + 28, nameLength);
  Set16(out, start + 30, extraLength);
  Set16(out, start + 32, commentLength);
  return true;
}

bool WriteCentralHeader(const FileInfo& record, KivUtils::Stream& stream) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kCentralHeaderSize + record.name.GetLength() + 64);
  if (!AppendCentralHeader(record, bytes)) return false;
  return stream.Write(bytes.data(), bytes.size());
}

bool AppendKeptCentralHeader(const std::vector<uint8_t>& header, const FileInfo& record,
                             uint64_t localHeaderOffset, std::vector<uint8_t>& out) {
  ByteReader r(header.data(), header.size());
  CentralHeader h;
  if (!ReadCentralHeader(r, h)) return false;
  const size_t nameAt = kCentralHeaderSize;
  const size_t extraAt = nameAt + h.nameLength;
  const size_t commentAt = extraAt + h.extraLength;
  if (commentAt + h.commentLength != header.size()) return false;
  const bool fits = localHeaderOffset < kMax32;
  if (fits && h.localHeaderOffset != kMax32) {
    // The common case: only the 32-bit field changes.
    const size_t start = out.size();
    out.insert(out.end(), header.begin(), header.end());
    Set32(out, start + 42, static_cast<uint32_t>(localHeaderOffset));
    return true;
  }
  // The offset lives in (or must move into) the Zip64 field: rebuild that
  // field from the record's values, for the fields that are saturated.
  const bool sizes[2] = {h.uncompressedSize == kMax32, h.compressedSize == kMax32};
  const bool disk = h.diskStart == kMax16;
  std::vector<uint8_t> extra;
  ByteWriter ew(extra);
  ByteReader fields(header.data() + extraAt, h.extraLength);
  uint32_t diskValue = 0;
  while (fields.remaining() >= 4) {
    const uint16_t id = fields.U16();
    const uint16_t length = fields.U16();
    ByteReader data = fields.Sub(length);
    if (!data.ok()) break;
    if (id == kExtraZip64) {
      // The disk number start, when present, comes after the three values.
      size_t at = 0;
      for (bool s : sizes) at += s ? 8 : 0;
      if (h.localHeaderOffset == kMax32) at += 8;
      if (disk && data.Skip(at) && data.remaining() >= 4) diskValue = data.U32();
      continue;
    }
    PutExtraHeader(ew, id, length);
    ew.Bytes(data.Bytes(length), length);
  }
  std::vector<uint8_t> zip64;
  ByteWriter zw(zip64);
  if (sizes[0]) zw.U64(record.uncompressedSize);
  if (sizes[1]) zw.U64(record.compressedSize);
  if (!fits) zw.U64(localHeaderOffset);
  if (disk) zw.U32(diskValue);
  std::vector<uint8_t> newExtra;
  ByteWriter nw(newExtra);
  if (!zip64.empty()) {
    PutExtraHeader(nw, kExtraZip64, zip64.size());
    nw.Bytes(zip64.data(), zip64.size());
  }
  nw.Bytes(extra.data(), extra.size());
  if (newExtra.size() > kMax16) return false;

  const size_t start = out.size();
  out.insert(out.end(), header.begin(), header.begin() + extraAt);
  Set16(out, start + 30, newExtra.size());
  Set32(out, start + 42, fits ? static_cast<uint32_t>(localHeaderOffset) : kMax32);
  out.insert(out.end(), newExtra.begin(), newExtra.end());
  out.insert(out.end(), header.begin() + commentAt, header.end());
  return true;
}

void AppendDataDescriptor(const FileInfo& record, std::vector<uint8_t>& out) {
  ByteWriter w(out);
  w.U32(kDataDescriptorSignature);
  w.U32(record.crc);
  w.U64(record.compressedSize);
  w.U64(record.uncompressedSize);
}

bool WriteDataDescriptor(const FileInfo& record, KivUtils::Stream& stream) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kDataDescriptorSize);
  AppendDataDescriptor(record, bytes);
  return stream.Write(bytes.data(), bytes.size());
}

void AppendZip64EndRecord(std::vector<uint8_t>& out, uint64_t entries, uint64_t directorySize,
                          uint64_t directoryOffset) {
  ByteWriter w(out);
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
}

bool WriteZip64EndRecord(KivUtils::Stream& stream, uint64_t entries, uint64_t directorySize,
                         uint64_t directoryOffset) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kZip64EndSize);
  AppendZip64EndRecord(bytes, entries, directorySize, directoryOffset);
  return stream.Write(bytes.data(), bytes.size());
}

void AppendZip64Locator(std::vector<uint8_t>& out, uint64_t zip64EndOffset) {
  ByteWriter w(out);
  w.U32(kZip64LocatorSignature);
  w.U32(0);
  w.U64(zip64EndOffset);
  w.U32(1);
}

bool WriteZip64Locator(KivUtils::Stream& stream, uint64_t zip64EndOffset) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kZip64LocatorSize);
  AppendZip64Locator(bytes, zip64EndOffset);
  return stream.Write(bytes.data(), bytes.size());
}

bool AppendEndRecord(std::vector<uint8_t>& out, uint64_t entries, uint64_t directorySize,
                     uint64_t directoryOffset, const KivStringT<wchar_t>& comment) {
  const KivStringT<char> text(comment);
  if (text.GetLength() > kMax16) return false;
  const uint16_t count = entries >= kMax16 ? kMax16 : static_cast<uint16_t>(entries);
  ByteWriter w(out);
  w.U32(kEndSignature);
  w.U16(0);
  w.U16(0);
  w.U16(count);
  w.U16(count);
  w.U32(Clamp32(directorySize));
  w.U32(Clamp32(directoryOffset));
  w.U16(static_cast<uint16_t>(text.GetLength()));
  w.Bytes(text.c_str(), text.GetLength());
  return true;
}

bool WriteEndRecord(KivUtils::Stream& stream, uint64_t entries, uint64_t directorySize,
                    uint64_t directoryOffset, const KivStringT<wchar_t>& comment) {
  std::vector<uint8_t> bytes;
  if (!AppendEndRecord(bytes, entries, directorySize, directoryOffset, comment)) return false;
  return stream.Write(bytes.data(), bytes.size());
}

size_t DataDescriptorLength(const uint8_t* p, size_t available, const FileInfo& record) noexcept {
  // Longest first: a 24-byte form whose sizes match cannot be mistaken for a
  // 16-byte one, since those would read the high halves as the next values.
  struct Form {
    size_t length;
    bool signature;
    bool wide;
  } forms[] = {{24, true, true}, {16, true, false}, {20, false, true}, {12, false, false}};
  for (const Form& f : forms) {
    if (available < f.length) continue;
    ByteReader r(p, f.length);
    if (f.signature && r.U32() != kDataDescriptorSignature) continue;
    if (r.U32() != record.crc) continue;
    const uint64_t c = f.wide ? r.U64() : r.U32();
    const uint64_t u = f.wide ? r.U64() : r.U32();
    if (c == record.compressedSize && u == record.uncompressedSize) return f.length;
  }
  return 0;
}

}  // namespace zipformat
