// COM-style platform types: result codes, GUIDs, FILETIME, STATSTG and the
// IUnknown / ISequentialStream / IStream interfaces. They live in the global
// namespace. On Windows they are the system's own (<windows.h>, <objidl.h>,
// <unknwn.h>; link uuid and ole32, which the kivutils target does for its
// users); elsewhere they are written here after the COM conventions.
//
// Conventions (as in COM):
//  - every method but AddRef/Release returns an HRESULT; negative is failure;
//  - S_FALSE from Read means "fewer bytes than asked" and is success;
//  - STATSTG::pwcsName is allocated by the stream and freed by the caller:
//    with malloc and free on POSIX, with CoTaskMemAlloc and CoTaskMemFree on
//    Windows (what every COM caller there does). KivUtils::FreeStatName frees
//    it either way. With STATFLAG_NONAME it stays null.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <unknwn.h>
#include <objidl.h>
#include <objbase.h>

// A "file handle" argument of the plain functions is a Windows HANDLE.
typedef HANDLE HBZFileHandle;

// The calling convention of COM methods (the one convention on x64).
#define KIV_COMCALL STDMETHODCALLTYPE

#else  // POSIX

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef uint32_t DWORD;

// A "file handle" argument of the plain functions is a POSIX file descriptor.
typedef int HBZFileHandle;

union LARGE_INTEGER {
  struct {
    uint32_t LowPart;
    int32_t HighPart;
  } u;
  int64_t QuadPart;
};

union ULARGE_INTEGER {
  struct {
    uint32_t LowPart;
    uint32_t HighPart;
  } u;
  uint64_t QuadPart;
};

// 100-nanosecond ticks since 1601-01-01 UTC, split in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008u);
constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001Du);
constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001Eu);
constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);

enum STREAM_SEEK : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };

enum STGM : DWORD { STGM_READ = 0, STGM_WRITE = 1, STGM_READWRITE = 2, STGM_SIMPLE = 0x08000000 };
enum STGTY : DWORD { STGTY_STORAGE = 1, STGTY_STREAM = 2, STGTY_LOCKBYTES = 3, STGTY_PROPERTY = 4 };
enum STATFLAG : DWORD { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1, STATFLAG_NOOPEN = 2 };
enum STGC : DWORD { STGC_DEFAULT = 0 };

struct STATSTG {
  wchar_t* pwcsName;  // malloc'ed; the caller frees it
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class ISequentialStream : public IUnknown {
 public:
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

 protected:
  ~ISequentialStream() = default;
};

class IStream : public ISequentialStream {
 public:
  virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
  virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                         ULARGE_INTEGER* pcbWritten) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
  virtual HRESULT Clone(IStream** ppstm) = 0;

 protected:
  ~IStream() = default;
};

#define KIV_COMCALL

// Interface ids. The first three are COM's own values.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
inline constexpr IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#endif  // POSIX

// The host's stream-information interface (KivUtils::IStreamInfo).
inline constexpr IID IID_IStreamInfo = {0x3b9a61e2, 0x51c4, 0x4d0b, {0x9e, 0x27, 0x6a, 0x40, 0x1f, 0x8c, 0x52, 0xd3}};
// The host's stream-location interface (KivUtils::IStreamLocation).
inline constexpr IID IID_IStreamLocation = {0x06720455, 0xB578, 0x0FA6, {0x46, 0x78, 0x0E, 0xFE, 0x61, 0x37, 0xF1, 0x68}};

namespace KivUtils {
// Frees the name a Stat call returned in st.pwcsName (free on POSIX,
// CoTaskMemFree on Windows) and sets it to null.
inline void FreeStatName(STATSTG& st) noexcept {
#if defined(_WIN32)
  CoTaskMemFree(st.pwcsName);
#else
  std::free(st.pwcsName);
#endif
  st.pwcsName = nullptr;
}
}  // namespace KivUtils
