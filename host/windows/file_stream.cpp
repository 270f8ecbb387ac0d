// File streams over Windows HANDLEs.
//
// A stream opened by path reads and writes at a position of its own (an
// OVERLAPPED offset on every ReadFile and WriteFile, as pread and pwrite do
// on POSIX), so clones, which share the open file, never disturb each other.
// A stream made over a caller's handle (CreateEx) works on the handle's own
// file pointer instead, so that it stays in step with the caller's use of the
// same handle; its clones have positions of their own, on a handle of their
// own (ReOpenFile) so that their reads and writes leave the caller's file
// pointer alone.
#include <kiv/stream.h>
#include <kiv/systemio.h>

#include "win32.h"
#include "shared.h"

#include <winternl.h>

#include <memory>
#include <new>

namespace KivUtils {
namespace {

// ReadFile and WriteFile move at most this much per call.
constexpr DWORD kMaxPiece = 1u << 30;

struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool owned = true;
  KivStringT<wchar_t> name;  // what Stat reports, and the location when hasLocation
  bool hasLocation = false;
  ~OpenFile() {
    if (owned && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

OVERLAPPED At(uint64_t pos) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(pos);
  o.OffsetHigh = static_cast<DWORD>(pos >> 32);
  return o;
}

FILETIME FileTimeOf(const LARGE_INTEGER& t) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t.QuadPart);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t.QuadPart) >> 32);
  return ft;
}

class FileStreamImpl final : public StreamBase, public IStreamLocation {
 public:
  FileStreamImpl(std::shared_ptr<OpenFile> file, bool useFilePointer, uint64_t pos, bool writable)
      : file_(std::move(file)), useFilePointer_(useFilePointer), pos_(pos), writable_(writable) {}

  HRESULT KIV_COMCALL QueryInterface(const IID& riid, void** ppv) override {
    if (ppv && file_->hasLocation && riid == IID_IStreamLocation) {
      *ppv = static_cast<IStreamLocation*>(this);
      AddRef();
      return S_OK;
    }
    return StreamBase::QueryInterface(riid, ppv);
  }
  ULONG KIV_COMCALL AddRef() override { return StreamBase::AddRef(); }
  ULONG KIV_COMCALL Release() override { return StreamBase::Release(); }

  HRESULT KIV_COMCALL Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    auto* p = static_cast<unsigned char*>(pv);
    ULONG done = 0;
    while (done < cb) {
      const DWORD want = cb - done < kMaxPiece ? cb - done : kMaxPiece;
      DWORD got = 0;
      OVERLAPPED o = At(pos_);
      if (!ReadFile(file_->handle, p + done, want, &got, useFilePointer_ ? nullptr : &o)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
        if (pcbRead) *pcbRead = done;
        return detail::ResultOfError(err, STG_E_READFAULT);
      }
      if (got == 0) break;
      done += got;
      if (!useFilePointer_) pos_ += got;
    }
    if (pcbRead) *pcbRead = done;
    return done < cb ? S_FALSE : S_OK;
  }

  HRESULT KIV_COMCALL Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (!writable_) return STG_E_ACCESSDENIED;
    const auto* p = static_cast<const unsigned char*>(pv);
    ULONG done = 0;
    while (done < cb) {
      const DWORD want = cb - done < kMaxPiece ? cb - done : kMaxPiece;
      DWORD put = 0;
      OVERLAPPED o = At(pos_);
      if (!WriteFile(file_->handle, p + done, want, &put, useFilePointer_ ? nullptr : &o)) {
        if (pcbWritten) *pcbWritten = done;
        return detail::ResultOfError(GetLastError(), STG_E_WRITEFAULT);
      }
      if (put == 0) {
        if (pcbWritten) *pcbWritten = done;
        return STG_E_WRITEFAULT;
      }
      done += put;
      if (!useFilePointer_) pos_ += put;
    }
    if (pcbWritten) *pcbWritten = done;
    return S_OK;
  }

  HRESULT KIV_COMCALL Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    if (useFilePointer_) {
      DWORD method;
      switch (origin) {
        case STREAM_SEEK_SET: method = FILE_BEGIN; break;
        case STREAM_SEEK_CUR: method = FILE_CURRENT; break;
        case STREAM_SEEK_END: method = FILE_END; break;
        default: return STG_E_INVALIDFUNCTION;
      }
      LARGE_INTEGER r{};
      if (!SetFilePointerEx(file_->handle, move, &r, method)) return STG_E_INVALIDFUNCTION;
      if (newPos) newPos->QuadPart = static_cast<uint64_t>(r.QuadPart);
      return S_OK;
    }
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(pos_); break;
      case STREAM_SEEK_END: {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file_->handle, &size)) return STG_E_INVALIDFUNCTION;
        base = size.QuadPart;
        break;
      }
      default: return STG_E_INVALIDFUNCTION;
    }
    return detail::SeekFrom(base, static_cast<int64_t>(move.QuadPart), pos_, newPos);
  }

  HRESULT KIV_COMCALL SetSize(ULARGE_INTEGER size) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    if (size.QuadPart > static_cast<uint64_t>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
    // Sets the end without moving the file pointer.
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size.QuadPart);
    if (!SetFileInformationByHandle(file_->handle, FileEndOfFileInfo, &info, sizeof info))
      return detail::ResultOfError(GetLastError(), STG_E_WRITEFAULT);
    return S_OK;
  }

  HRESULT KIV_COMCALL Commit(DWORD) override {
    if (writable_ && GetFileType(file_->handle) == FILE_TYPE_DISK && !FlushFileBuffers(file_->handle))
      return STG_E_WRITEFAULT;
    return S_OK;
  }

  HRESULT KIV_COMCALL Stat(STATSTG* st, DWORD flags) override {
    const HRESULT hr = StreamBase::Stat(st, flags);
    if (FAILED(hr)) return hr;
    st->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
    if (GetFileType(file_->handle) != FILE_TYPE_DISK) return S_OK;  // a pipe or a device: no size
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(file_->handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file_->handle, FileStandardInfo, &standard, sizeof standard)) {
      FreeStatName(*st);
      return STG_E_ACCESSDENIED;
    }
    st->cbSize.QuadPart = standard.Directory ? 0 : static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    st->mtime = FileTimeOf(basic.LastWriteTime);
    st->atime = FileTimeOf(basic.LastAccessTime);
    st->ctime = FileTimeOf(basic.CreationTime);  // COM's ctime is the creation time
    return S_OK;
  }

  HRESULT KIV_COMCALL Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    std::shared_ptr<OpenFile> file = file_;
    uint64_t pos = pos_;
    if (useFilePointer_) {
      LARGE_INTEGER zero{}, cur{};
      pos = SetFilePointerEx(file_->handle, zero, &cur, FILE_CURRENT) ? static_cast<uint64_t>(cur.QuadPart) : 0;
      // A handle of the clone's own, so that its positioned reads and writes
      // (which move a synchronous handle's file pointer) leave the caller's
      // alone. Where the file cannot be opened again, the clone shares the
      // caller's handle.
      const HANDLE again = ReOpenFile(file_->handle, GENERIC_READ | (writable_ ? GENERIC_WRITE : 0),
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
      if (again != INVALID_HANDLE_VALUE) {
        try {
          file = std::make_shared<OpenFile>();
        } catch (...) {
          CloseHandle(again);
          return STG_E_INSUFFICIENTMEMORY;
        }
        file->handle = again;
        file->name = file_->name;
        file->hasLocation = file_->hasLocation;
      }
    }
    auto* c = new (std::nothrow) FileStreamImpl(std::move(file), false, pos, writable_);
    if (!c) return STG_E_INSUFFICIENTMEMORY;
    *out = c;
    return S_OK;
  }

  bool CanSeek() override {
    if (!useFilePointer_) return true;
    LARGE_INTEGER zero{}, cur{};
    return GetFileType(file_->handle) == FILE_TYPE_DISK && SetFilePointerEx(file_->handle, zero, &cur, FILE_CURRENT);
  }

  HRESULT KIV_COMCALL GetLocation(wchar_t** url) override { return detail::FileLocation(file_->name, url); }

 protected:
  KivStringT<wchar_t> GetStreamName() override { return file_->name; }

 private:
  std::shared_ptr<OpenFile> file_;
  bool useFilePointer_;
  uint64_t pos_;
  bool writable_;
};

Stream OpenPath(const wchar_t* path, DWORD access, DWORD share, DWORD disposition) {
  try {
    if (!path || !*path) return {};
    const size_t length = wcslen(path);
    if (disposition == CREATE_ALWAYS && detail::IsSeparator(path[length - 1])) return {};
    const HANDLE h = CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    auto file = std::make_shared<OpenFile>();
    file->handle = h;
    if (GetFileType(h) != FILE_TYPE_DISK) return {};
    // The location is kept absolute, so a later change of the current folder
    // cannot make it name another file.
    file->name = detail::FullPath(path);
    if (file->name.IsEmpty()) file->name = KivStringT<wchar_t>(path);
    file->hasLocation = true;
    return Stream(new FileStreamImpl(std::move(file), false, 0, (access & GENERIC_WRITE) != 0), false);
  } catch (...) {
    return {};
  }
}

// Whether a handle was opened with write access (the object's granted
// access, from ntdll); true when that cannot be told, so that the system
// decides at the first write.
bool HandleCanWrite(HANDLE h) {
  using Query = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query) return true;
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  if (query(h, 0 /* ObjectBasicInformation */, &info, sizeof info, nullptr) < 0) return true;
  return (info.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
}

}  // namespace

Stream FileStream::Create(const wchar_t* path) {
  return OpenPath(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
}

// Others may read the file and rename or delete it (so that a file that is
// being read can still be replaced, File::Replace); nobody may write it.
Stream FileStream::OpenForRead(const wchar_t* path) {
  return OpenPath(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
}

Stream FileStream::OpenForReadWrite(const wchar_t* path, int share) {
  const DWORD mask = static_cast<DWORD>(share) & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  return OpenPath(path, GENERIC_READ | GENERIC_WRITE, mask, OPEN_EXISTING);
}

Stream FileStream::CreateEx(HBZFileHandle handle, bool takeOwnership, const wchar_t* name) {
  try {
    if (!handle || handle == INVALID_HANDLE_VALUE) return {};
    SetLastError(NO_ERROR);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return {};
    auto file = std::make_shared<OpenFile>();
    file->handle = handle;
    file->owned = takeOwnership;
    file->name = KivStringT<wchar_t>(name);
    return Stream(new FileStreamImpl(std::move(file), true, 0, HandleCanWrite(handle)), false);
  } catch (...) {
    return {};
  }
}

}  // namespace KivUtils
