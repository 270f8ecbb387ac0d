// RandomAccessStream: a seekable, read-only view of a stream read forward only.
//
// Everything taken from the source is kept: the first kMemoryPart bytes in
// memory, the rest in a temporary file of its own (detail::SpillFile). A read at a position that
// has been reached before is served from there; a read further on pulls the
// source forward up to it. The source is never seeked.
#include <kiv/stream.h>

#include "platform.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace KivUtils {
namespace {

constexpr uint64_t kMemoryPart = 4u << 20;  // 4 MiB
constexpr ULONG kPull = 64 * 1024;

struct Cache {
  Stream source;
  std::vector<uint8_t> memory;  // bytes [0, min(kept, kMemoryPart))
  detail::SpillFile spill;      // bytes [kMemoryPart, kept) at offset - kMemoryPart
  uint64_t kept = 0;            // bytes taken from the source so far
  bool ended = false;           // the source delivered its last byte
  HRESULT failure = S_OK;       // sticky source or spill failure
  bool sizeKnown = false;
  uint64_t size = 0;

  HRESULT Keep(const uint8_t* p, size_t n) {
    if (kept < kMemoryPart) {
      const size_t inMemory = static_cast<size_t>(std::min<uint64_t>(n, kMemoryPart - kept));
      try {
        memory.insert(memory.end(), p, p + inMemory);
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
      kept += inMemory;
      p += inMemory;
      n -= inMemory;
    }
    if (n == 0) return S_OK;
    if (!spill.IsOpen() && !spill.Open()) return STG_E_MEDIUMFULL;
    const HRESULT hr = spill.WriteAt(kept - kMemoryPart, p, n);
    if (FAILED(hr)) return hr;
    kept += n;
    return S_OK;
  }

  // Pulls the source until `want` bytes are kept or it ends.
  HRESULT PullTo(uint64_t want) {
    if (failure != S_OK) return failure;
    std::vector<uint8_t> buffer;
    while (kept < want && !ended) {
      if (buffer.empty()) {
        try {
          buffer.resize(kPull);
        } catch (...) {
          return STG_E_INSUFFICIENTMEMORY;
        }
      }
      ULONG got = 0;
      const HRESULT hr = source->Read(buffer.data(), kPull, &got);
      if (FAILED(hr)) return failure = hr;
      if (got > kPull) return failure = STG_E_READFAULT;
      if (got < kPull) ended = true;
      const HRESULT hk = Keep(buffer.data(), got);
      if (FAILED(hk)) return failure = hk;
    }
    if (ended) {
      sizeKnown = true;
      size = kept;
      source.Release();
    }
    return S_OK;
  }

  HRESULT CopyOut(uint64_t from, uint8_t* out, size_t n) {
    if (from < kMemoryPart) {
      const size_t m = static_cast<size_t>(std::min<uint64_t>(n, kMemoryPart - from));
      std::memcpy(out, memory.data() + from, m);
      from += m;
      out += m;
      n -= m;
    }
    return n ? spill.ReadAt(from - kMemoryPart, out, n) : S_OK;
  }
};

class RandomAccessImpl final : public StreamBase {
 public:
  RandomAccessImpl(std::shared_ptr<Cache> cache, uint64_t pos) : cache_(std::move(cache)), pos_(pos) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    Cache& c = *cache_;
    uint64_t end = pos_ + cb;
    if (c.sizeKnown && end > c.size) end = c.size;
    if (end > c.kept) {
      const HRESULT hr = c.PullTo(end);
      if (FAILED(hr)) return hr;
      if (end > c.kept) end = c.kept;
    }
    const ULONG n = end > pos_ ? static_cast<ULONG>(end - pos_) : 0;
    if (n) {
      const HRESULT hr = c.CopyOut(pos_, static_cast<uint8_t*>(pv), n);
      if (FAILED(hr)) return hr;
    }
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    return n < cb ? S_FALSE : S_OK;
  }

  HRESULT Write(const void*, ULONG, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    return STG_E_ACCESSDENIED;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(pos_); break;
      case STREAM_SEEK_END: {
        uint64_t size;
        const HRESULT hr = Size(size);
        if (FAILED(hr)) return hr;
        base = static_cast<int64_t>(size);
        break;
      }
      default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<uint64_t>(target);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }

  HRESULT Stat(STATSTG* st, DWORD flags) override {
    uint64_t size;
    const HRESULT hs = Size(size);
    if (FAILED(hs)) return hs;
    const HRESULT hr = StreamBase::Stat(st, flags);
    if (FAILED(hr)) return hr;
    st->cbSize.QuadPart = size;
    st->grfMode = STGM_READ;
    return S_OK;
  }

  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = new (std::nothrow) RandomAccessImpl(cache_, pos_);
    return *out ? S_OK : STG_E_INSUFFICIENTMEMORY;
  }

 private:
  HRESULT Size(uint64_t& size) {
    Cache& c = *cache_;
    if (!c.sizeKnown) {
      const HRESULT hr = c.PullTo(~uint64_t{0});
      if (FAILED(hr)) return hr;
    }
    size = c.size;
    return S_OK;
  }

  std::shared_ptr<Cache> cache_;
  uint64_t pos_;
};

}  // namespace

Stream RandomAccessStream::Open(Stream source) {
  if (!source) return {};
  try {
    auto cache = std::make_shared<Cache>();
    STATSTG st{};
    if (SUCCEEDED(source->Stat(&st, STATFLAG_NONAME))) {
      cache->sizeKnown = true;
      cache->size = st.cbSize.QuadPart;
    }
    cache->source = std::move(source);
    return Stream(new RandomAccessImpl(std::move(cache), 0), false);
  } catch (...) {
    return {};
  }
}

}  // namespace KivUtils
