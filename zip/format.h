// ZIP records: signatures, sizes, the fixed parts of the headers and end
// records, and their readers and writers.
//
// Layout of an archive as written: for each entry a local header, its data
// and (only for entries that needed one) a data descriptor; the central
// directory; the Zip64 end record and locator when any count, size or offset
// reached its 16- or 32-bit limit; the end record and the archive comment.
//
// Reading takes every value from the central directory; of a local header
// only the signature and the name and extra lengths are used. 32-bit fields
// that hold 0xFFFFFFFF (0xFFFF for counts) are replaced by the Zip64 value.
#pragma once

#include "zip/byte_cursor.h"
#include "zip/model.h"

#include <kiv/stream.h>
#include <kiv/string.h>

#include <cstdint>
#include <vector>

namespace zipformat {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;        // as written (version 1)
constexpr size_t kZip64EndV2Examined = 76;  // up to and including the encryption id at 74
constexpr size_t kDataDescriptorSize = 24;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraNtfs = 0x000A;
constexpr uint16_t kExtraExtendedTime = 0x5455;  // Info-ZIP "UT": flags, then Unix times
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint16_t kExtraUnicodeComment = 0x6375;

constexpr uint16_t kFlagEncrypted = 1 << 0;
constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagPatched = 1 << 5;
constexpr uint16_t kFlagStrongEncryption = 1 << 6;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kFlagMasked = 1 << 13;
// Entries with any of these cannot be read and are left out of the table.
constexpr uint16_t kFlagsLeftOut =
    kFlagEncrypted | kFlagPatched | kFlagStrongEncryption | kFlagMasked;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

constexpr uint16_t kVersionMadeBy =
    45;  // 4.5; the high byte is the entry's own host (MS-DOS for new entries)
constexpr uint16_t kVersionZip64 = 45;

constexpr uint8_t kHostUnix = 3;               // "version made by" high byte
constexpr uint32_t kUnixFileMode = 0100644;    // a regular file, rw-r--r--
constexpr uint32_t kUnixFolderMode = 0040755;  // a folder, rwxr-xr-x

constexpr uint32_t kUnixTypeMask = 0170000;  // st_mode file type bits
constexpr uint32_t kUnixSymlink = 0120000;

constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;  // 1970-01-01 as FILETIME
constexpr uint64_t kFileTimeTicksPerSecond = 10000000;

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;

// 0xFFFFFFFF for a value that does not fit 32 bits (and for that value itself).
inline uint32_t Clamp32(uint64_t v) noexcept {
  return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v);
}

// The end of central directory record (without its comment).
struct EndRecord {
  uint16_t disk = 0;
  uint16_t directoryDisk = 0;
  uint16_t entriesOnDisk = 0;
  uint16_t totalEntries = 0;
  uint32_t directorySize = 0;
  uint32_t directoryOffset = 0;
  uint16_t commentLength = 0;
};
// Reads the 22 bytes; false when they are not there or the signature differs.
bool ReadEndRecord(ByteReader r, EndRecord& out) noexcept;

struct Zip64Locator {
  uint32_t disk = 0;  // disk holding the Zip64 end record
  uint64_t endOffset = 0;
  uint32_t totalDisks = 0;
};
bool ReadZip64Locator(ByteReader r, Zip64Locator& out) noexcept;

// The values opening takes from a Zip64 end record.
struct Zip64EndRecord {
  uint16_t versionNeeded = 0;
  uint64_t entriesOnDisk = 0;
  uint64_t totalEntries = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;
  uint16_t directoryMethod = 0;  // version 2 only
  uint16_t encryptionId = 0;     // version 2 only
};
// r holds the whole record from its signature. False when the signature
// differs or the record is too short for the fields its version examines.
bool ReadZip64EndRecord(ByteReader r, Zip64EndRecord& out) noexcept;

// The fixed 46 bytes of a central directory header.
struct CentralHeader {
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint16_t nameLength = 0;
  uint16_t extraLength = 0;
  uint16_t commentLength = 0;
  uint16_t diskStart = 0;
  uint16_t internalAttributes = 0;
  uint32_t externalAttributes = 0;
  uint32_t localHeaderOffset = 0;
};
// Reads the fixed part; false when it is not there or the signature differs.
bool ReadCentralHeader(ByteReader& r, CentralHeader& out) noexcept;

// Applies a central header's extra field to the record: Zip64 values for the
// saturated fields, NTFS times (clearing record.timesFromDos), the
// modification time of an Info-ZIP extended timestamp (kept in extraFields
// as well), Info-ZIP Unicode path and comment (used when
// their version is 1 and their CRC-32 matches rawName / rawComment); every
// other field is appended to record.extraFields. A field that runs past the
// end of the extra area ends the walk; what was read so far stays. The kept
// fields go into one block, in memory of arena when one is given (the arena
// must outlive the record).
void ApplyCentralExtra(const CentralHeader& header, ByteReader extra, const uint8_t* rawName,
                       const uint8_t* rawComment, FileInfo& record, PackedArena* arena = nullptr);

// DOS date and time (local time) <-> FILETIME (UTC).
uint64_t FileTimeFromDos(uint16_t dosDate, uint16_t dosTime) noexcept;
void DosFromFileTime(uint64_t fileTime, uint16_t& dosDate, uint16_t& dosTime) noexcept;

// Reads a local header at offset and skips its name and extra field, using
// the lengths of the local header itself. Afterwards the stream stands at the
// entry's data. False when it cannot be read or its signature differs.
bool SkipLocalHeader(KivUtils::Stream& stream, uint64_t offset);

// The 30 fixed bytes of record's local header, with the name and extra
// lengths given (those of the header as first written).
void FillLocalHeaderFixed(const FileInfo& record, uint16_t nameLength, uint16_t extraLength,
                          uint8_t* out, DosTimeCache* times = nullptr);
// Appends the local header of record to out: the 30 fixed bytes, then
// (unless headerOnly) the UTF-8 name and the local extra block (Zip64 field
// when needed and bit 3 is clear, then the kept fields). False, appending
// nothing, when the name or the extra block exceeds 65,535 bytes.
bool AppendLocalHeader(const FileInfo& record, std::vector<uint8_t>& out, bool headerOnly,
                       DosTimeCache* times = nullptr);
// The same, written at the stream's position; false at a failed write.
bool WriteLocalHeader(const FileInfo& record, KivUtils::Stream& stream, bool headerOnly);
// Appends the central extra block: the NTFS times, a Zip64 field for the
// sizes and offset that reach 0xFFFFFFFF, then the kept fields.
void AppendCentralExtra(const FileInfo& record, std::vector<uint8_t>& out);
std::vector<uint8_t> BuildCentralExtra(const FileInfo& record);
// Appends a central directory header with its name, extra block and
// comment. False, appending nothing, when the name, the extra block or the
// comment exceeds 65,535 bytes (their length fields are 16 bits wide).
bool AppendCentralHeader(const FileInfo& record, std::vector<uint8_t>& out,
                         DosTimeCache* times = nullptr);
// The same, written at the stream's position; false at a failed write.
bool WriteCentralHeader(const FileInfo& record, KivUtils::Stream& stream);
// A central directory header kept as it was read (an entry opening did not
// accept), with its local header offset replaced; a Zip64 field is made or
// rewritten when the offset needs one. False when the header is malformed or
// would grow past what its length fields can hold.
bool AppendKeptCentralHeader(const std::vector<uint8_t>& header, const FileInfo& record,
                             uint64_t localHeaderOffset, std::vector<uint8_t>& out);
// Appends the 24-byte data descriptor (signature, CRC-32, 8-byte sizes).
void AppendDataDescriptor(const FileInfo& record, std::vector<uint8_t>& out);
bool WriteDataDescriptor(const FileInfo& record, KivUtils::Stream& stream);
// The 24-byte data descriptor (signature, CRC-32, 8-byte sizes).
bool WriteDataDescriptor(const FileInfo& record, KivUtils::Stream& stream);
// The 56-byte Zip64 end record.
void AppendZip64EndRecord(std::vector<uint8_t>& out, uint64_t entries, uint64_t directorySize,
                          uint64_t directoryOffset);
bool WriteZip64EndRecord(KivUtils::Stream& stream, uint64_t entries, uint64_t directorySize,
                         uint64_t directoryOffset);
// The 20-byte Zip64 locator pointing at the Zip64 end record.
void AppendZip64Locator(std::vector<uint8_t>& out, uint64_t zip64EndOffset);
bool WriteZip64Locator(KivUtils::Stream& stream, uint64_t zip64EndOffset);
// The end record (counts and sizes clamped) followed by the comment in the
// narrow form. False, writing nothing, when the comment exceeds 65,535 bytes.
bool AppendEndRecord(std::vector<uint8_t>& out, uint64_t entries, uint64_t directorySize,
                     uint64_t directoryOffset, const KivStringT<wchar_t>& comment);
bool WriteEndRecord(KivUtils::Stream& stream, uint64_t entries, uint64_t directorySize,
                    uint64_t directoryOffset, const KivStringT<wchar_t>& comment);

// The length of the data descriptor that follows an entry's data (0, 12, 16,
// 20 or 24 bytes), told from the bytes there: with or without its signature,
// with 4- or 8-byte sizes, matched against the record's CRC-32 and sizes.
// 0 when the bytes match none of the forms.
size_t DataDescriptorLength(const uint8_t* p, size_t available, const FileInfo& record) noexcept;

}  // namespace zipformat
