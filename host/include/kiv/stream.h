// Streams of the host: the Stream handle over a COM IStream, the StreamBase
// class that the library's own streams (and callers' streams) derive from,
// and the factories for file, memory and random-access streams.
#pragma once

#include <kiv/com.h>
#include <kiv/export.h>
#include <kiv/string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace KivUtils {

// Host interface answered by every StreamBase (QueryInterface with IID_IStreamInfo).
class IStreamInfo : public IUnknown {
 public:
  // Whether Seek works on this stream.
  virtual bool CanSeek() = 0;
  // The last error message the stream recorded, or an empty string; valid
  // until the stream records another one or is destroyed.
  virtual const wchar_t* GetLastErrorMessage() = 0;

 protected:
  ~IStreamInfo() = default;
};

// Host interface answered by file streams (QueryInterface with IID_IStreamLocation).
class IStreamLocation : public IUnknown {
 public:
  // The stream's location as a URL ("file:///path", on Windows
  // "file:///C:/path" or "file://server/share/path"; percent-encoded UTF-8),
  // allocated with malloc; the caller frees it with free (on every platform:
  // this is the host's own interface, not a system one).
  virtual HRESULT GetLocation(wchar_t** url) = 0;

 protected:
  ~IStreamLocation() = default;
};

// Base of IStream implementations: COM reference counting (the object starts
// with one reference, its creator's, and deletes itself at the last Release),
// IStreamInfo, and defaults for every IStream method:
//  - Read, Write, Seek, SetSize, LockRegion, UnlockRegion, Revert, Clone:
//    E_NOTIMPL; Commit: S_OK;
//  - CopyTo: reads this stream in 64 KiB pieces and writes them to the target
//    until cb bytes or the end (a read that delivers 0 bytes);
//  - Stat: type STGTY_STREAM, the name of GetStreamName (unless
//    STATFLAG_NONAME; allocated as <kiv/com.h> says), everything else 0.
class KIV_API StreamBase : public IStream, public IStreamInfo {
 public:
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;

  // IUnknown (both interfaces share one count)
  HRESULT KIV_COMCALL QueryInterface(const IID& riid, void** ppvObject) override;
  ULONG KIV_COMCALL AddRef() override;
  ULONG KIV_COMCALL Release() override;

  // IStream
  HRESULT KIV_COMCALL Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT KIV_COMCALL Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT KIV_COMCALL Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT KIV_COMCALL SetSize(ULARGE_INTEGER libNewSize) override;
  HRESULT KIV_COMCALL CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                 ULARGE_INTEGER* pcbWritten) override;
  HRESULT KIV_COMCALL Commit(DWORD grfCommitFlags) override;
  HRESULT KIV_COMCALL Revert() override;
  HRESULT KIV_COMCALL LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT KIV_COMCALL UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT KIV_COMCALL Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  HRESULT KIV_COMCALL Clone(IStream** ppstm) override;

  // IStreamInfo
  bool CanSeek() override;
  const wchar_t* GetLastErrorMessage() override;

 protected:
  StreamBase() noexcept;
  virtual ~StreamBase();
  // The name Stat reports; empty by default.
  virtual KivStringT<wchar_t> GetStreamName();
  virtual void SetLastErrorMessage(const wchar_t* message);

 private:
  std::atomic<ULONG> refs_{1};
  KivStringT<wchar_t> lastError_;
};

// A counted handle on an IStream; may be empty. Empty means failure wherever a
// stream is returned. Every operation on an empty handle fails.
class KIV_API Stream {
 public:
  // What Seek and GetPosition return when they fail.
  static constexpr uint64_t npos = ~uint64_t{0};

  Stream() noexcept = default;
  // addRef false takes over the caller's reference.
  Stream(IStream* s, bool addRef) noexcept;
  Stream(const Stream& other) noexcept;
  Stream(Stream&& other) noexcept;
  Stream& operator=(const Stream& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  explicit operator bool() const noexcept { return s_ != nullptr; }
  IStream* operator->() const noexcept { return s_; }
  IStream* Get() const noexcept { return s_; }
  // Takes over the reference of s (releasing the one held before).
  void Attach(IStream* s) noexcept;
  // Gives up the reference without releasing it.
  IStream* Detach() noexcept;
  void Release() noexcept;

  // True only if all count bytes arrived.
  bool Read(void* buffer, size_t count);
  // True on success; received is short only at the end of the stream.
  bool Read(void* buffer, size_t count, size_t& received);
  // True if all count bytes were written.
  bool Write(const void* data, size_t count);
  // origin: STREAM_SEEK_SET, _CUR or _END. Returns the new position, npos on failure.
  uint64_t Seek(int64_t offset, int origin);
  bool SeekToBegin();
  // Moves count bytes forward: by seeking where the stream can, else by reading.
  bool Skip(uint64_t count);
  // Cuts the stream at its current position.
  bool Truncate();
  // npos on failure.
  uint64_t GetPosition();
  // From Stat; 0 on failure.
  uint64_t GetSize();
  // Copies the rest of this stream to the destination; copied (if given)
  // receives the number of bytes written there.
  bool CopyTo(Stream& destination, uint64_t* copied);
  // The same data with a position of its own (starting at this one's).
  Stream Clone();

 private:
  IStream* s_ = nullptr;
};

struct KIV_API FileStream {
  // A new file, or an existing one emptied; read and write. Refuses a path
  // that ends in a separator.
  static Stream Create(const wchar_t* path);
  static Stream OpenForRead(const wchar_t* path);
  // Read and write; share 3 is read and write sharing, which is what POSIX
  // files always allow, so the value is accepted and otherwise unused there.
  // On Windows share is the FILE_SHARE_* mask other openers get (1 read,
  // 2 write, 4 delete); OpenForRead shares read and delete, Create nothing.
  static Stream OpenForReadWrite(const wchar_t* path, int share);
  // A stream over an open descriptor (a HANDLE on Windows). It reads, writes
  // and seeks through the descriptor's own file offset (the handle's file
  // pointer), so it stays in step with other users of the same descriptor
  // (its clones have positions of their own). With takeOwnership the
  // descriptor is closed when the last stream goes; without it, it stays
  // open. name (may be null) is what Stat reports.
  static Stream CreateEx(HBZFileHandle fd, bool takeOwnership, const wchar_t* name);
};

struct KIV_API MemStream {
  // Read and write over the caller's vector, which grows as written; the
  // vector must outlive the stream and its clones.
  static Stream CreateOnRef(std::vector<uint8_t>& bytes);
  // Read-only over the caller's bytes, which must outlive the stream.
  static Stream OpenOnRef(const void* data, size_t size);
};

struct KIV_API RandomAccessStream {
  // A seekable, read-only view of a stream that is read forward only. What has
  // been read is kept, so seeking back costs no work on the source: the first
  // few MiB in memory, the rest in an anonymous temporary file (on Windows a
  // temporary file deleted when closed). The size is
  // the source's Stat size (or found by reading to the end when Stat fails).
  static Stream Open(Stream source);
};

}  // namespace KivUtils
