// StreamBase: reference counting, IStreamInfo and the default IStream methods.
#include <kiv/stream.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

namespace KivUtils {

StreamBase::StreamBase() noexcept = default;
StreamBase::~StreamBase() = default;

HRESULT KIV_COMCALL StreamBase::QueryInterface(const IID& riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
    *ppvObject = static_cast<IStream*>(this);
  } else if (riid == IID_IStreamInfo) {
    *ppvObject = static_cast<IStreamInfo*>(this);
  } else {
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG KIV_COMCALL StreamBase::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG KIV_COMCALL StreamBase::Release() {
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT KIV_COMCALL StreamBase::Read(void*, ULONG, ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  return E_NOTIMPL;
}
HRESULT KIV_COMCALL StreamBase::Write(const void*, ULONG, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  return E_NOTIMPL;
}
HRESULT KIV_COMCALL StreamBase::Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) { return E_NOTIMPL; }
HRESULT KIV_COMCALL StreamBase::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }
HRESULT KIV_COMCALL StreamBase::Commit(DWORD) { return S_OK; }
HRESULT KIV_COMCALL StreamBase::Revert() { return E_NOTIMPL; }
HRESULT KIV_COMCALL StreamBase::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT KIV_COMCALL StreamBase::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT KIV_COMCALL StreamBase::Clone(IStream** ppstm) {
  if (ppstm) *ppstm = nullptr;
  return E_NOTIMPL;
}

HRESULT KIV_COMCALL StreamBase::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                           ULARGE_INTEGER* pcbWritten) {
  if (pcbRead) pcbRead->QuadPart = 0;
  if (pcbWritten) pcbWritten->QuadPart = 0;
  if (!pstm) return STG_E_INVALIDPOINTER;
  constexpr ULONG kPiece = 64 * 1024;
  // Not zeroed: every byte written is one that Read delivered.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
  if (!buffer) return STG_E_INSUFFICIENTMEMORY;
  uint64_t left = cb.QuadPart;
  uint64_t totalRead = 0, totalWritten = 0;
  HRESULT result = S_OK;
  while (left > 0) {
    const ULONG want = left < kPiece ? static_cast<ULONG>(left) : kPiece;
    ULONG got = 0;
    const HRESULT hr = Read(buffer.get(), want, &got);
    if (FAILED(hr)) {
      result = hr;
      break;
    }
    if (got == 0) break;
    totalRead += got;
    ULONG put = 0;
    const HRESULT hw = pstm->Write(buffer.get(), got, &put);
    totalWritten += put;
    if (FAILED(hw)) {
      result = hw;
      break;
    }
    if (put != got) {
      result = STG_E_WRITEFAULT;
      break;
    }
    left -= got;
  }
  if (pcbRead) pcbRead->QuadPart = totalRead;
  if (pcbWritten) pcbWritten->QuadPart = totalWritten;
  return result;
}

HRESULT KIV_COMCALL StreamBase::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  if (!pstatstg) return STG_E_INVALIDPOINTER;
  *pstatstg = STATSTG{};
  pstatstg->type = STGTY_STREAM;
  if (!(grfStatFlag & STATFLAG_NONAME)) {
    KivStringT<wchar_t> name;
    try {
      name = GetStreamName();
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    const size_t bytes = (name.GetLength() + 1) * sizeof(wchar_t);
#if defined(_WIN32)
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));  // what COM callers free
#else
    auto* copy = static_cast<wchar_t*>(std::malloc(bytes));
#endif
    if (!copy) return STG_E_INSUFFICIENTMEMORY;
    std::wmemcpy(copy, name.c_str(), name.GetLength() + 1);
    pstatstg->pwcsName = copy;
  }
  return S_OK;
}

bool StreamBase::CanSeek() { return true; }

const wchar_t* StreamBase::GetLastErrorMessage() { return lastError_.c_str(); }

KivStringT<wchar_t> StreamBase::GetStreamName() { return {}; }

void StreamBase::SetLastErrorMessage(const wchar_t* message) {
  try {
    lastError_ = KivStringT<wchar_t>(message);
  } catch (...) {
    lastError_.Empty();
  }
}

}  // namespace KivUtils
