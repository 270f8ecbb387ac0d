// Whole-buffer inflate of a deflated entry (see whole_entry.h).
#include "zip/whole_entry.h"

#include "zip/format.h"

#include <libdeflate.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace wholeentry {
namespace {

std::atomic<uint64_t> g_limit{kDefaultLimit};
std::atomic<uint64_t> g_budget{kBudget};
std::atomic<uint64_t> g_inUse{0};
std::atomic<uint64_t> g_inflated{0};

// Takes bytes of the budget when they fit now; never waits.
bool Reserve(uint64_t bytes) noexcept {
  const uint64_t budget = g_budget.load(std::memory_order_relaxed);
  uint64_t used = g_inUse.load(std::memory_order_relaxed);
  do {
    if (bytes > budget || used > budget - bytes) return false;
  } while (!g_inUse.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void Give(uint64_t bytes) noexcept { g_inUse.fetch_sub(bytes, std::memory_order_relaxed); }

// A buffer of uninitialised bytes (libdeflate writes every byte it reports).
struct Buffer {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;

  bool Fit(size_t size) noexcept {
    if (size <= capacity && bytes) return true;
    std::free(bytes);
    capacity = 0;
    // One byte at least: an empty entry still gets a pointer.
    bytes = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!bytes) return false;
    capacity = size;
    return true;
  }
  void Trim() noexcept {
    if (capacity <= kKeptBuffer) return;
    std::free(bytes);
    bytes = nullptr;
    capacity = 0;
  }
  ~Buffer() { std::free(bytes); }
};

// What one thread keeps between entries.
struct ThreadState {
  libdeflate_decompressor* decompressor = nullptr;
  Buffer in, out;
  bool lent = false;  // a WholeData holds the buffers
  ~ThreadState() {
    if (decompressor) libdeflate_free_decompressor(decompressor);
  }
};

#if defined(_WIN32)
// mingw-w64 destroys thread_local objects after their storage is freed, when
// the thread ends; a fiber-local slot, whose callback Windows calls as the
// thread ends, holds each thread's state instead. Unloading the DLL frees
// the slot, which hands every thread's state to the callback.
void WINAPI DeleteState(void* state) { delete static_cast<ThreadState*>(state); }

struct StateSlot {
  DWORD index = FlsAlloc(&DeleteState);
  ~StateSlot() {
    if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
  }
};

ThreadState& State() {
  static StateSlot slot;
  if (slot.index == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
  if (auto* state = static_cast<ThreadState*>(FlsGetValue(slot.index))) return *state;
  auto state = std::make_unique<ThreadState>();
  if (!FlsSetValue(slot.index, state.get())) throw std::bad_alloc();
  return *state.release();
}
#else
ThreadState& State() {
  thread_local ThreadState state;
  return state;
}
#endif

}  // namespace

uint64_t Limit() noexcept { return g_limit.load(std::memory_order_relaxed); }
void SetLimitForTesting(uint64_t limit) noexcept { g_limit.store(limit, std::memory_order_relaxed); }
void SetBudgetForTesting(uint64_t budget) noexcept { g_budget.store(budget, std::memory_order_relaxed); }
uint64_t BudgetInUse() noexcept { return g_inUse.load(std::memory_order_relaxed); }
uint64_t InflatedWhole() noexcept { return g_inflated.load(std::memory_order_relaxed); }

WholeData::~WholeData() { Reset(); }

void WholeData::Reset() noexcept {
  if (held_) {
    ThreadState& state = State();
    state.in.Trim();
    state.out.Trim();
    state.lent = false;
    held_ = false;
  }
  if (reserved_) Give(reserved_);
  reserved_ = 0;
  data_ = nullptr;
  size_ = 0;
  crc_ = 0;
}

bool Eligible(const FileInfo& record) noexcept {
  const uint64_t limit = Limit();
  return record.method == zipformat::kMethodDeflate && record.compressedSize <= limit &&
         record.uncompressedSize <= limit;
}

namespace {

bool Inflate(FileSegment& segment, uint64_t dataOffset, const FileInfo& record, ThreadState& state,
            const uint8_t*& data, uint32_t& sum, KivUtils::Stream* from) {
  const size_t inSize = static_cast<size_t>(record.compressedSize);
  const size_t outSize = static_cast<size_t>(record.uncompressedSize);
  if (!state.decompressor) state.decompressor = libdeflate_alloc_decompressor();
  if (!state.decompressor || !state.in.Fit(inSize) || !state.out.Fit(outSize)) return false;

  KivUtils::Stream source = from ? from->Clone() : segment.stream.Clone();
  if (!source || source.Seek(static_cast<int64_t>(dataOffset), STREAM_SEEK_SET) != dataOffset) return false;
  if (inSize && !source.Read(state.in.bytes, inSize)) return false;
  source.Release();

  size_t used = 0, produced = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_ex(state.decompressor, state.in.bytes, inSize,
                                                                    state.out.bytes, outSize, &used, &produced);
  if (result != LIBDEFLATE_SUCCESS || used != inSize || produced != outSize) return false;
  // Data that is not what the record says is left to the streaming inflate,
  // which gives its own verdict on it (see whole_entry.h).
  sum = static_cast<uint32_t>(libdeflate_crc32(0, state.out.bytes, outSize));
  if (sum != record.crc) return false;
  data = state.out.bytes;
  return true;
}

}  // namespace

bool InflateWhole(FileSegment& segment, uint64_t dataOffset, const FileInfo& record, WholeData& out,
                  KivUtils::Stream* from) noexcept {
  try {
    out.Reset();
    if (!Eligible(record) || dataOffset > static_cast<uint64_t>(INT64_MAX)) return false;
    ThreadState& state = State();
    if (state.lent) return false;
    const uint64_t bytes = record.compressedSize + record.uncompressedSize;
    if (!Reserve(bytes)) return false;
    out.reserved_ = bytes;
    state.lent = true;
    out.held_ = true;
    const uint8_t* data = nullptr;
    uint32_t sum = 0;
    if (!Inflate(segment, dataOffset, record, state, data, sum, from)) {
      out.Reset();
      return false;
    }
    out.data_ = data;
    out.size_ = static_cast<size_t>(record.uncompressedSize);
    out.crc_ = sum;
    g_inflated.fetch_add(1, std::memory_order_relaxed);
    return true;
  } catch (...) {
    out.Reset();
    return false;
  }
}

}  // namespace wholeentry
