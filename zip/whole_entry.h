// Whole-buffer inflate of a deflated entry, for extraction.
//
// An entry that is deflated and whose recorded sizes are both at most
// Limit() (64 MiB) is read raw, its compressedSize bytes at once from where
// its data starts, and inflated in one call of libdeflate into a buffer of
// exactly uncompressedSize bytes. The result is taken only when libdeflate
// consumed exactly compressedSize bytes, produced exactly uncompressedSize
// and the CRC-32 of what it produced is the record's: then the streaming
// inflate (ZipReadStream) would have delivered the same bytes and succeeded.
// On any other outcome (damaged data, sizes that do not match what the
// stream holds, a CRC-32 that differs, a short read, no room in the budget,
// no memory) InflateWhole returns false and the caller extracts through the
// streaming inflate as before, which gives the result it always gave (a
// CRC-32 that differs fails nothing there either: the library does not
// check it).
//
// libdeflate accepts a few encodings that zlib refuses (a dynamic block that
// declares more than 286 literal/length or 30 distance codes, the
// literal/length symbols 286 and 287, the distance symbols 30 and 31 within
// what was decoded, a code-length code of one symbol). No encoder writes
// them, and damage that makes them (flipped bits) all but always changes
// the sizes or the CRC-32 too, which sends the entry to the streaming
// inflate. Only a stream that uses them and still decodes to exactly the
// recorded data is written here where the streaming inflate would fail it
// with a read fault.
//
// Memory: all whole buffers in use at once, over every thread, take at most
// kBudget bytes (an atomic count of compressed plus uncompressed sizes); an
// entry that does not fit at that moment is not waited for, it streams.
// Each thread keeps, between entries, one libdeflate decompressor (a few
// kilobytes of tables) and its two buffers (compressed and inflated) while
// each is at most kKeptBuffer bytes; larger ones are freed once the entry is
// written. Nothing is shared between
// threads but the budget count and the limit.
#pragma once

#include "zip/model.h"

#include <cstddef>
#include <cstdint>

namespace wholeentry {

constexpr uint64_t kDefaultLimit = uint64_t{64} << 20;
constexpr uint64_t kBudget = uint64_t{256} << 20;
constexpr size_t kKeptBuffer = size_t{4} << 20;

// The largest compressed and uncompressed sizes taken whole.
uint64_t Limit() noexcept;
// For tests: a new limit (0 sends every entry through the streaming
// inflate), taken by every thread from the next entry on.
void SetLimitForTesting(uint64_t limit) noexcept;
// For tests: a new budget (kBudget as made).
void SetBudgetForTesting(uint64_t budget) noexcept;
// For tests: the bytes of the budget in use now, and how many entries have
// been inflated whole in the process so far (which path ran).
uint64_t BudgetInUse() noexcept;
uint64_t InflatedWhole() noexcept;

// An entry's data inflated whole, with its CRC-32 (the record's). It holds its share of the
// budget and the thread's buffers until it goes (on the thread that made it).
class WholeData {
 public:
  WholeData() = default;
  WholeData(const WholeData&) = delete;
  WholeData& operator=(const WholeData&) = delete;
  ~WholeData();

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  uint32_t crc() const noexcept { return crc_; }
  // Gives the buffers and the budget back; empty afterwards.
  void Reset() noexcept;

 private:
  friend bool InflateWhole(FileSegment&, uint64_t, const FileInfo&, WholeData&, KivUtils::Stream*) noexcept;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint32_t crc_ = 0;
  uint64_t reserved_ = 0;  // bytes of the budget held
  bool held_ = false;      // the thread's buffers are lent to this object
};

// Whether record's entry (its data at dataOffset of segment's stream) may be
// taken whole: deflated, both sizes within Limit().
bool Eligible(const FileInfo& record) noexcept;

// Inflates the entry whole into out. False, with out left empty and nothing
// held, when it is not eligible or the result is not exactly what the record
// says (see above). One WholeData per thread at a time. source (if given)
// is a clone of the segment's stream, owned by the calling thread, to read
// through in place of the segment's own (see ZipReadStream::OpenEntryStream).
bool InflateWhole(FileSegment& segment, uint64_t dataOffset, const FileInfo& record, WholeData& out,
                  KivUtils::Stream* source = nullptr) noexcept;

}  // namespace wholeentry
