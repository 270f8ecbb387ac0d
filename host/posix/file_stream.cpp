// File streams over POSIX descriptors.
//
// A stream opened by path reads and writes with pread/pwrite at a position of
// its own, so clones (which share the open file) never disturb each other. A
// stream made over a caller's descriptor (CreateEx) works on the
// descriptor's own file offset instead, so that it stays in step with the
// caller's use of the same descriptor; its clones again have positions of
// their own.
#include <kiv/encoding.h>
#include <kiv/stream.h>
#include <kiv/systemio.h>

#include "posix.h"
#include "shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>

namespace KivUtils {
namespace {

// The descriptor and what a stream and its clones share about it.
struct OpenFile {
  // The destructor skips -1, so an OpenFile that never got a descriptor closes nothing.
  int fd = -1;
  // When false, the descriptor stays the caller's to close, and it has to remain open for as long
  // as the stream or a clone of it is in use.
  bool owned = true;
  KivStringT<wchar_t> name;  // what Stat reports, and the location when hasLocation
  bool hasLocation = false;
  // Runs when the last stream holding the shared_ptr goes, so a clone can go on reading after the
  // stream it came from is released.
  ~OpenFile() {
    if (owned && fd >= 0) ::close(fd);
  }
};

// Both bases are COM interfaces with reference counting of their own declaration; AddRef and
// Release below send both to the single count in StreamBase, so a pointer to either interface
// keeps the same object alive.
class FileStreamImpl final : public StreamBase, public IStreamLocation {
 public:
  FileStreamImpl(std::shared_ptr<OpenFile> file, bool useFdOffset, uint64_t pos, bool writable)
      : file_(std::move(file)), useFdOffset_(useFdOffset), pos_(pos), writable_(writable) {}

  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    // Only a stream opened by path offers its location. For a CreateEx stream the name is whatever
    // text the caller gave, so the request goes on to StreamBase, as does a null ppv.
    if (ppv && file_->hasLocation && riid == IID_IStreamLocation) {
      *ppv = static_cast<IStreamLocation*>(this);
      AddRef();
      return S_OK;
    }
    return StreamBase::QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return StreamBase::AddRef(); }
  ULONG Release() override { return StreamBase::Release(); }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    auto* p = static_cast<unsigned char*>(pv);
    ULONG done = 0;
    // One call may deliver less than asked, so reading goes on until cb bytes are there or the end
    // is reached. With cb = 100 and 60 bytes left, the first pass gives 60, the next gives 0, and
    // the result is S_FALSE with a count of 60.
    while (done < cb) {
      const ssize_t n = useFdOffset_
                            ? ::read(file_->fd, p + done, cb - done)
                            : ::pread(file_->fd, p + done, cb - done, static_cast<off_t>(pos_));
      if (n < 0) {
        if (errno == EINTR) continue;
        // Bytes read before the error are still reported, and the position has already moved past
        // them.
        if (pcbRead) *pcbRead = done;
        return detail::ResultOfErrno(errno, STG_E_READFAULT);
      }
      if (n == 0) break;
      done += static_cast<ULONG>(n);
      // In the other mode the kernel moves the descriptor's offset itself, and pos_ stays unused.
      if (!useFdOffset_) pos_ += static_cast<uint64_t>(n);
    }
    if (pcbRead) *pcbRead = done;
    return done < cb ? S_FALSE : S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (!writable_) return STG_E_ACCESSDENIED;
    const auto* p = static_cast<const unsigned char*>(pv);
    ULONG done = 0;
    while (done < cb) {
      const ssize_t n = useFdOffset_
                            ? ::write(file_->fd, p + done, cb - done)
                            : ::pwrite(file_->fd, p + done, cb - done, static_cast<off_t>(pos_));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (pcbWritten) *pcbWritten = done;
        return detail::ResultOfErrno(errno, STG_E_WRITEFAULT);
      }
      // Without this exit a write that makes no progress would repeat forever.
      if (n == 0) {
        if (pcbWritten) *pcbWritten = done;
        return STG_E_WRITEFAULT;
      }
      done += static_cast<ULONG>(n);
      if (!useFdOffset_) pos_ += static_cast<uint64_t>(n);
    }
    if (pcbWritten) *pcbWritten = done;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    // The kernel's offset is the position here, so the move is left to lseek, which also refuses
    // descriptors that cannot seek, such as pipes.
    if (useFdOffset_) {
      int whence;
      switch (origin) {
        case STREAM_SEEK_SET:
          whence = SEEK_SET;
          break;
        case STREAM_SEEK_CUR:
          whence = SEEK_CUR;
          break;
        case STREAM_SEEK_END:
          whence = SEEK_END;
          break;
        default:
          return STG_E_INVALIDFUNCTION;
      }
      const off_t r = ::lseek(file_->fd, static_cast<off_t>(move.QuadPart), whence);
      if (r < 0) return STG_E_INVALIDFUNCTION;
      if (newPos) newPos->QuadPart = static_cast<uint64_t>(r);
      return S_OK;
    }
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<int64_t>(pos_);
        break;
      case STREAM_SEEK_END: {
        // The size is asked for on each call, because a clone or another process may have changed
        // it since.
        struct stat st {};
        if (::fstat(file_->fd, &st) != 0) return STG_E_INVALIDFUNCTION;
        base = st.st_size;
        break;
      }
      default:
        return STG_E_INVALIDFUNCTION;
    }
    return detail::SeekFrom(base, static_cast<int64_t>(move.QuadPart), pos_, newPos);
  }

  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    // off_t is signed: a larger value would turn negative in the cast below.
    if (size.QuadPart > static_cast<uint64_t>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
    // Truncating does not move the position. If it is now beyond the end, a read gives 0 bytes and
    // a write leaves a gap that reads as zeros.
    while (::ftruncate(file_->fd, static_cast<off_t>(size.QuadPart)) != 0) {
      if (errno != EINTR) return detail::ResultOfErrno(errno, STG_E_WRITEFAULT);
    }
    return S_OK;
  }

  HRESULT Commit(DWORD) override {
    // fsync gives EINVAL for descriptors that do not support syncing, such as pipes; there is
    // nothing to flush then, so that counts as success.
    if (writable_ && ::fsync(file_->fd) != 0 && errno != EINVAL) return STG_E_WRITEFAULT;
    return S_OK;
  }

  HRESULT Stat(STATSTG* st, DWORD flags) override {
    const HRESULT hr = StreamBase::Stat(st, flags);
    if (FAILED(hr)) return hr;
    struct stat info {};
    if (::fstat(file_->fd, &info) != 0) {
      // A caller that sees a failure will not free the name, so it is released here and the
      // pointer cleared.
      std::free(st->pwcsName);
      st->pwcsName = nullptr;
      return STG_E_ACCESSDENIED;
    }
    // For pipes and devices st_size is not a usable length, so 0 is reported.
    st->cbSize.QuadPart = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    st->mtime = detail::ToFileTimeStruct(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    st->atime = detail::ToFileTimeStruct(info.st_atim.tv_sec, info.st_atim.tv_nsec);
    st->ctime = detail::ToFileTimeStruct(info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
    st->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
    return S_OK;
  }

  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    uint64_t pos = pos_;
    // The clone starts where the descriptor stands now, or at 0 when it has no offset to ask for.
    // From then on the two positions are independent.
    if (useFdOffset_) {
      const off_t r = ::lseek(file_->fd, 0, SEEK_CUR);
      pos = r < 0 ? 0 : static_cast<uint64_t>(r);
    }
    auto* c = new (std::nothrow) FileStreamImpl(file_, false, pos, writable_);
    if (!c) return STG_E_INSUFFICIENTMEMORY;
    *out = c;
    return S_OK;
  }

  bool CanSeek() override {
    if (!useFdOffset_) return true;
    // A move by zero from the current place changes nothing but fails on a descriptor that cannot
    // seek.
    return ::lseek(file_->fd, 0, SEEK_CUR) >= 0;
  }

  HRESULT GetLocation(wchar_t** url) override { return detail::FileLocation(file_->name, url); }

 protected:
  KivStringT<wchar_t> GetStreamName() override { return file_->name; }

 private:
  std::shared_ptr<OpenFile> file_;
  bool useFdOffset_;
  // Used only when useFdOffset_ is false.
  uint64_t pos_;
  bool writable_;
};

// Every failure, exceptions included, comes back as an empty Stream.
Stream OpenPath(const wchar_t* path, int flags, bool writable) {
  try {
    std::string native;
    if (!detail::NativePath(path, native)) return {};
    if ((flags & O_CREAT) && native.back() == '/') return {};
    int fd;
    do {
      // O_CLOEXEC keeps the descriptor out of programs started later by exec; the process's umask
      // narrows the 0666 of a new file.
      fd = ::open(native.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {};
    auto file = std::make_shared<OpenFile>();
    // From here on OpenFile closes the descriptor on every early return.
    file->fd = fd;
    struct stat st {};
    // Opening a folder with O_RDONLY succeeds on POSIX, so folders have to be turned away here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return {};
    // The location is kept absolute, so a later change of the current folder
    // cannot make it name another file.
    file->name = detail::WidePath(detail::AbsoluteNative(native));
    file->hasLocation = true;
    return Stream(new FileStreamImpl(std::move(file), false, 0, writable), false);
  } catch (...) {
    return {};
  }
}

}  // namespace

// An existing file loses its content as soon as it is opened, before anything is written.
Stream FileStream::Create(const wchar_t* path) {
  return OpenPath(path, O_RDWR | O_CREAT | O_TRUNC, true);
}

Stream FileStream::OpenForRead(const wchar_t* path) {
  return OpenPath(path, O_RDONLY, false);
}

Stream FileStream::OpenForReadWrite(const wchar_t* path, int) {
  return OpenPath(path, O_RDWR, true);
}

Stream FileStream::CreateEx(HBZFileHandle fd, bool takeOwnership, const wchar_t* name) {
  try {
    if (fd < 0) return {};
    // Also tests the descriptor: fcntl fails when it is not open.
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0) return {};
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    file->owned = takeOwnership;
    file->name = KivStringT<wchar_t>(name);
    // The access mode is a field of values, not separate bits, and O_RDONLY is 0 on Linux, so it
    // has to be masked out and compared. A write-only descriptor counts as writable too; reads on
    // it fail in Read.
    const bool writable = (mode & O_ACCMODE) != O_RDONLY;
    return Stream(new FileStreamImpl(std::move(file), true, 0, writable), false);
  } catch (...) {
    return {};
  }
}

}  // namespace KivUtils
