// ZipReadStream and ZipFile::OpenFile.
#include "zip/read_stream.h"

#include "zip/format.h"

#include <algorithm>
#include <new>

using namespace zipformat;

namespace {

constexpr size_t kInputBuffer = 64 * 1024;
constexpr size_t kSkipScratch = 1024;

}  // namespace

ZipReadStream::ZipReadStream(ZipFileRef archive, FileSegment* segment, KivUtils::Stream source,
                             const FileInfo& record, bool raw)
    : archive_(std::move(archive)), segment_(segment), source_(std::move(source)), record_(record), raw_(raw) {}

ZipReadStream::~ZipReadStream() {
  // The clone goes before the archive: releasing the archive may save it,
  // and the save must not find this stream's descriptor still open.
  source_.Release();
  if (inflaterReady_) inflateEnd(&inflater_);
  archive_.Reset();
}

KivUtils::Stream ZipReadStream::OpenEntryStream(FileSegment& segment, const FileInfoPtr& record, ZipFileRef archive,
                                                bool raw, bool randomAccess, uint64_t* dataOffsetOut,
                                                KivUtils::Stream* from) {
  // The record itself decides, not a fresh lookup of its name: two entries
  // whose names differ only in case are two entries, each with its own data.
  if (!record || record->deleted || record->beingWritten) return {};
  const bool wrap = randomAccess && !raw && record->method != kMethodStored;

  KivUtils::Stream source = from ? from->Clone() : segment.stream.Clone();
  if (!source) return {};
  auto* object = new (std::nothrow) ZipReadStream(std::move(archive), &segment, std::move(source), *record, raw);
  if (!object) return {};
  KivUtils::Stream result(object, false);  // releasing it destroys the object

  if (!SkipLocalHeader(object->source_, object->record_.localHeaderOffset)) return {};
  const uint64_t dataOffset = object->source_.GetPosition();
  if (dataOffset == KivUtils::Stream::npos) return {};
  if (!raw && object->record_.method == kMethodDeflate) {
    if (inflateInit2(&object->inflater_, -MAX_WBITS) != Z_OK) return {};
    object->inflaterReady_ = true;
    // Never more than the entry's data: small entries, which archives hold
    // by the thousand, should not each pay for a full buffer.
    const uint64_t wanted = std::min<uint64_t>(kInputBuffer, object->record_.compressedSize);
    object->input_.resize(static_cast<size_t>(std::max<uint64_t>(wanted, 1)));
  }
  object->dataOffset_ = dataOffset;
  if (dataOffsetOut) *dataOffsetOut = dataOffset;
  object->sourceAt_ = 0;
  object->sourceKnown_ = true;

  if (!wrap) return result;
  return KivUtils::RandomAccessStream::Open(std::move(result));
}

HRESULT ZipReadStream::PlaceSource(uint64_t offset) {
  if (sourceKnown_ && sourceAt_ == offset) return S_OK;
  uint64_t at = 0;
  if (__builtin_add_overflow(dataOffset_, offset, &at) || at > static_cast<uint64_t>(INT64_MAX))
    return STG_E_READFAULT;
  LARGE_INTEGER move;
  move.QuadPart = static_cast<int64_t>(at);
  sourceKnown_ = false;
  const HRESULT hr = source_->Seek(move, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  sourceAt_ = offset;
  sourceKnown_ = true;
  return S_OK;
}

HRESULT ZipReadStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  if (!pv && cb) return STG_E_INVALIDPOINTER;
  try {
    ULONG delivered = 0;
    const bool direct = raw_ || record_.method == kMethodStored;
    const HRESULT hr = direct ? ReadDirect(static_cast<uint8_t*>(pv), cb, delivered)
                              : ReadInflating(static_cast<uint8_t*>(pv), cb, delivered);
    if (pcbRead) *pcbRead = delivered;
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT ZipReadStream::ReadDirect(uint8_t* out, ULONG cb, ULONG& delivered) {
  const uint64_t limit = EntrySize();
  if (position_ >= limit || cb == 0) return S_OK;
  // The entry's bytes are its stored ones: a stored entry whose record
  // promises more is damaged there, and what follows them in the archive
  // (the next record) is not read as its data.
  const uint64_t stored = record_.compressedSize;
  if (position_ >= stored) return STG_E_READFAULT;
  consumed_ = position_;
  const HRESULT placed = PlaceSource(position_);
  if (FAILED(placed)) return placed;
  const ULONG want = static_cast<ULONG>(std::min<uint64_t>(cb, std::min(limit, stored) - position_));
  ULONG got = 0;
  const HRESULT hr = source_->Read(out, want, &got);
  if (FAILED(hr)) {
    sourceKnown_ = false;
    return hr;
  }
  if (got > want) {  // a source that claims more than it had room for
    sourceKnown_ = false;
    return STG_E_READFAULT;
  }
  // The record promises more bytes than the archive holds: a truncated
  // archive is a read fault, not an early end that passes for success.
  if (got == 0) return STG_E_READFAULT;
  sourceAt_ += got;
  consumed_ += got;
  position_ += got;
  decoded_ = position_;
  delivered = got;
  return hr;
}

HRESULT ZipReadStream::ReadInflating(uint8_t* out, ULONG cb, ULONG& delivered) {
  const uint64_t size = record_.uncompressedSize;
  if (position_ > size) position_ = size;
  if (decoded_ > position_) {
    // Moved backwards: decode again from the start.
    decoded_ = consumed_ = 0;
    if (inflaterReady_) inflateReset(&inflater_);
    bufferIndex_ = bufferFill_ = 0;
    streamEnded_ = false;
  }
  uint8_t scratch[kSkipScratch];
  while (decoded_ < position_) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(position_ - decoded_, sizeof scratch));
    size_t got = 0;
    const HRESULT hr = DecodeStep(scratch, n, got);
    if (FAILED(hr)) return hr;
    if (got < n) return STG_E_READFAULT;
  }
  size_t got = 0;
  const HRESULT hr = DecodeStep(out, cb, got);
  if (FAILED(hr)) return hr;
  position_ += got;
  delivered = static_cast<ULONG>(got);
  return S_OK;
}

HRESULT ZipReadStream::DecodeStep(uint8_t* target, size_t count, size_t& delivered) {
  delivered = 0;
  if (input_.empty()) return STG_E_INSUFFICIENTMEMORY;  // the inflater was never set up
  const uint64_t size = record_.uncompressedSize;
  const uint64_t left = size > decoded_ ? size - decoded_ : 0;
  if (count > left) count = static_cast<size_t>(left);

  inflater_.next_out = target;
  inflater_.avail_out = static_cast<uInt>(count);
  HRESULT failure = S_OK;
  while (inflater_.avail_out > 0) {
    if (FAILED(failure)) return failure;
    if (streamEnded_) {
      // The deflate data is complete but has produced less than the record
      // says the entry holds: the entry is damaged.
      return STG_E_READFAULT;
    }
    if (bufferIndex_ == bufferFill_) {
      bufferIndex_ = bufferFill_ = 0;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kInputBuffer, record_.compressedSize - consumed_));
      const HRESULT placed = PlaceSource(consumed_);
      if (FAILED(placed)) {
        failure = STG_E_READFAULT;
      } else if (source_.Read(input_.data(), n)) {
        consumed_ += n;
        sourceAt_ += n;
        bufferFill_ = n;
      } else {
        sourceKnown_ = false;
        failure = STG_E_READFAULT;
      }
    }
    inflater_.next_in = input_.data() + bufferIndex_;
    inflater_.avail_in = static_cast<uInt>(bufferFill_ - bufferIndex_);
    if (FAILED(failure)) continue;

    const uInt inBefore = inflater_.avail_in;
    const uInt outBefore = inflater_.avail_out;
    inflater_.msg = nullptr;
    const int rc = inflate(&inflater_, Z_SYNC_FLUSH);
    if (rc < 0 || inflater_.msg) {
      failure = STG_E_READFAULT;
      continue;
    }
    const uInt used = inBefore - inflater_.avail_in;
    const uInt produced = outBefore - inflater_.avail_out;
    if (rc == Z_STREAM_END) streamEnded_ = true;
    else if (used == 0 && produced == 0) failure = STG_E_READFAULT;  // no progress possible
    decoded_ += produced;
    delivered += produced;
    bufferIndex_ += used;
  }
  return S_OK;
}

HRESULT ZipReadStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  uint64_t target = 0;
  const int64_t move = dlibMove.QuadPart;
  switch (dwOrigin) {
    case STREAM_SEEK_SET: target = static_cast<uint64_t>(move); break;
    case STREAM_SEEK_CUR:
    case STREAM_SEEK_END: {
      const uint64_t base = dwOrigin == STREAM_SEEK_CUR ? position_ : EntrySize();
      if (move >= 0) {
        if (__builtin_add_overflow(base, static_cast<uint64_t>(move), &target)) target = ~uint64_t{0};
      } else {
        const uint64_t back = static_cast<uint64_t>(-(move + 1)) + 1;
        target = back > base ? 0 : base - back;
      }
      break;
    }
    default: return STG_E_INVALIDFUNCTION;
  }
  position_ = target;
  if (plibNewPosition) plibNewPosition->QuadPart = target;
  return S_OK;
}

HRESULT ZipReadStream::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  const HRESULT hr = StreamBase::Stat(pstatstg, grfStatFlag);
  if (FAILED(hr)) return hr;
  pstatstg->cbSize.QuadPart = EntrySize();
  pstatstg->grfMode = STGM_SIMPLE | STGM_READ;
  return S_OK;
}

KivUtils::Stream ZipFile::OpenFile(const wchar_t* name, bool randomAccess) const {
  try {
    if (!impl_ || !name) return {};
    for (FileSegment* segment : impl_->segments) {
      const FileInfoPtr record = segment->FindEntry(name);
      if (!record) continue;
      return ZipReadStream::OpenEntryStream(*segment, record, ZipFileRef(impl_, true), false, randomAccess);
    }
    return {};
  } catch (...) {
    return {};
  }
}
