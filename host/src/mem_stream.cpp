// Memory streams: over a caller's growing vector, or read-only over a block.
#include <kiv/stream.h>

#include <cstring>
#include <new>

namespace KivUtils {
namespace {

// Serves COM stream calls from memory it does not own: the vector or block has to outlive the
// stream and its clones. Reads, writes and copies start at one position and move it on, and Seek
// sets it. Size and address are asked for anew in each call, so a vector resized by its owner or
// through a clone is seen at once. Nothing here locks, so use from several threads needs outside
// order.
class MemStreamImpl final : public StreamBase {
 public:
  // Either vec (read and write) or data/size (read-only).
  MemStreamImpl(std::vector<uint8_t>* vec, const uint8_t* data, size_t size, uint64_t pos)
      : vec_(vec), data_(data), size_(size), pos_(pos) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    const uint64_t size = Size();
    // The position may lie past the end after a Seek or a shrink; nothing is left then, and the
    // subtraction must not wrap.
    const uint64_t left = pos_ < size ? size - pos_ : 0;
    const ULONG n = left < cb ? static_cast<ULONG>(left) : cb;
    if (n) std::memcpy(pv, Data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    // A short read is a success with S_FALSE: at position 8 of 10 bytes, asking for 4 gives 2.
    return n < cb ? S_FALSE : S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!vec_) return STG_E_ACCESSDENIED;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    // Seek keeps the position within the signed 64-bit range, so adding a 32-bit count cannot
    // wrap.
    const uint64_t end = pos_ + cb;
    if (end > vec_->max_size()) return STG_E_MEDIUMFULL;
    try {
      // Growing fills with zeros, so a gap left by seeking past the end reads as zeros. A failed
      // resize leaves content and position as they were.
      if (end > vec_->size()) vec_->resize(static_cast<size_t>(end));
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    std::memcpy(vec_->data() + pos_, pv, cb);
    pos_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(Size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target;
    // A target below zero or beyond the signed range is refused with the position unchanged; one
    // past the end is allowed.
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<uint64_t>(target);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }

  // A read-only block goes straight into the target, without a staging
  // buffer. (A vector is copied through one: the target might be a stream
  // over the same vector, which a write can move.)
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (vec_) return StreamBase::CopyTo(target, cb, pcbRead, pcbWritten);
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!target) return STG_E_INVALIDPOINTER;
    // Write takes a 32-bit count, so large blocks go out in pieces of at most 1 GiB.
    constexpr uint64_t kPiece = uint64_t{1} << 30;
    const uint64_t size = Size();
    uint64_t left = pos_ < size ? size - pos_ : 0;
    if (cb.QuadPart < left) left = cb.QuadPart;
    uint64_t read = 0, written = 0;
    HRESULT result = S_OK;
    while (left > 0) {
      const ULONG n = static_cast<ULONG>(left < kPiece ? left : kPiece);
      const uint8_t* from = Data() + pos_;
      // The piece counts as read before the target answers, so after a failed write the position
      // is past bytes the target did not take.
      pos_ += n;
      read += n;
      ULONG put = 0;
      result = target->Write(from, n, &put);
      written += put;
      if (FAILED(result)) break;
      // A target may report success yet take less than it was given; that becomes a write fault
      // here.
      if (put != n) {
        result = STG_E_WRITEFAULT;
        break;
      }
      left -= n;
    }
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return FAILED(result) ? result : S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (!vec_) return STG_E_ACCESSDENIED;
    if (size.QuadPart > vec_->max_size()) return STG_E_MEDIUMFULL;
    try {
      // The position stays where it is, even if it is now past the end.
      vec_->resize(static_cast<size_t>(size.QuadPart));
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }

  HRESULT Stat(STATSTG* st, DWORD flags) override {
    const HRESULT hr = StreamBase::Stat(st, flags);
    if (FAILED(hr)) return hr;
    st->cbSize.QuadPart = Size();
    st->grfMode = vec_ ? STGM_READWRITE : STGM_READ;
    return S_OK;
  }

  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = new (std::nothrow) MemStreamImpl(vec_, data_, size_, pos_);
    return *out ? S_OK : STG_E_INSUFFICIENTMEMORY;
  }

 private:
  uint64_t Size() const { return vec_ ? vec_->size() : size_; }
  const uint8_t* Data() const { return vec_ ? vec_->data() : data_; }

  std::vector<uint8_t>* vec_;
  const uint8_t* data_;
  size_t size_;
  uint64_t pos_;
};

}  // namespace

Stream MemStream::CreateOnRef(std::vector<uint8_t>& bytes) {
  auto* s = new (std::nothrow) MemStreamImpl(&bytes, nullptr, 0, 0);
  return Stream(s, false);
}

Stream MemStream::OpenOnRef(const void* data, size_t size) {
  // Null is accepted only with size 0, which makes an empty read-only stream.
  if (!data && size) return {};
  auto* s = new (std::nothrow) MemStreamImpl(nullptr, static_cast<const uint8_t*>(data), size, 0);
  return Stream(s, false);
}

}  // namespace KivUtils
