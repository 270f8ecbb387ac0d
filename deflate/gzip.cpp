// Whole-file gzip conversion over zlib (its gzip file functions to compress,
// inflate to decompress) and the host's file streams. Data move in 64 KiB
// pieces.
//
// On Windows the descriptors are HANDLEs; zlib writes through a C runtime
// descriptor, which this file makes over a duplicate of the destination
// handle (zlib1.dll and libquarn share msvcrt's descriptor table). Paths go
// to the host's file streams, which hand them to the wide Windows calls.
#include <quarn/deflate.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <kiv/encoding.h>
#include <kiv/stream.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

// C callers get HBZFileHandle from <quarn/deflate.h> itself, C++ callers
// from <kiv/com.h>: both must name the same type.
#if defined(_WIN32)
static_assert(std::is_same_v<HBZFileHandle, void*>, "HBZFileHandle is a HANDLE");
#else
static_assert(std::is_same_v<HBZFileHandle, int>, "HBZFileHandle is a descriptor");
#endif

namespace {

constexpr unsigned kPiece = 65536;

// Closes a gzip file when the scope ends, unless it was closed by hand.
class GzFile {
 public:
  explicit GzFile(gzFile f) : f_(f) {}
  ~GzFile() {
    if (f_) gzclose(f_);
  }
  GzFile(const GzFile&) = delete;
  GzFile& operator=(const GzFile&) = delete;
  gzFile get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  // gzclose's answer: Z_OK unless writing the buffered output or closing failed.
  int Close() {
    const int rc = gzclose(f_);
    f_ = nullptr;
    return rc;
  }

 private:
  gzFile f_;
};

#if defined(_WIN32)
// A gzip file writing to the destination handle, with the contract of the
// POSIX gzdopen on the descriptor itself: on success the caller's handle is
// closed and the gzip file holds the only way to the file (a C descriptor
// over a duplicate, sharing the file pointer); on failure nothing is closed.
gzFile OpenGzipOn(HBZFileHandle destination) {
  HANDLE self = GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(self, destination, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
  // Without _O_TEXT the descriptor is binary.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), 0);
  if (fd == -1) {
    CloseHandle(copy);
    return nullptr;
  }
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    _close(fd);  // closes the copy
    return nullptr;
  }
  CloseHandle(destination);
  return gz;
}
#else
gzFile OpenGzipOn(HBZFileHandle destination) { return gzdopen(destination, "w"); }
#endif

int32_t CompressFile(HBZFileHandle source, HBZFileHandle destination) {
#if defined(_WIN32)
  // INVALID_HANDLE_VALUE is also the pseudo handle of this process.
  for (HANDLE h : {source, destination})
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
#endif
  KivUtils::Stream in = KivUtils::FileStream::CreateEx(source, false, nullptr);
  KivUtils::Stream out = KivUtils::FileStream::CreateEx(destination, false, nullptr);
  const uint64_t size = in ? in.GetSize() : 0;
  if (!in || !out || size == 0) return 0;
  in.SeekToBegin();
  out.SeekToBegin();

  // From here the destination descriptor belongs to the gzip file, which
  // closes it.
  GzFile gz(OpenGzipOn(destination));
  if (!gz) return 0;

  unsigned char buffer[kPiece];
  uint64_t remaining = size;
  uint64_t total = 0;
  for (;;) {
    const size_t want = remaining < kPiece ? static_cast<size_t>(remaining) : kPiece;
    size_t got = 0;
    if (!in.Read(buffer, want, got)) break;
    const int written = gzwrite(gz.get(), buffer, static_cast<unsigned>(got));
    if (written > 0) total += static_cast<uint64_t>(written);
    if (written < 0 || static_cast<size_t>(written) != got) break;
    if (got < kPiece) break;
    remaining -= got;
  }
  // gzclose writes what zlib still holds and the trailer: a failure there
  // loses data as surely as a failed gzwrite.
  const int closed = gz.Close();
  return total == size && closed == Z_OK ? 1 : 0;
}

// The source's bytes in pieces, with the next two always at hand when the
// file still holds them (to tell whether another member begins).
class Input {
 public:
  explicit Input(KivUtils::Stream& in) : in_(in), buffer_(kPiece) {}
  // Reads until at least n bytes (n <= 2) are held or the file ends. False
  // on a failed read.
  bool Ensure(size_t n) {
    while (end_ - at_ < n && !eof_) {
      if (at_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
      }
      size_t got = 0;
      if (!in_.Read(buffer_.data() + end_, buffer_.size() - end_, got)) return false;
      if (got == 0) eof_ = true;
      end_ += got;
    }
    return true;
  }
  // Reads the next piece when nothing is held. False on a failed read.
  bool Refill() { return end_ > at_ || Ensure(1); }
  bool AtMagic() const { return end_ - at_ >= 2 && buffer_[at_] == 0x1f && buffer_[at_ + 1] == 0x8b; }
  unsigned char* data() { return buffer_.data() + at_; }
  size_t held() const { return end_ - at_; }
  void Consume(size_t n) { at_ += n; }

 private:
  KivUtils::Stream& in_;
  std::vector<unsigned char> buffer_;
  size_t at_ = 0, end_ = 0;
  bool eof_ = false;
};

// Ends an inflate stream when the scope ends.
struct Inflater {
  z_stream z{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

// Decodes member after member with inflate (not zlib's gzread, which takes
// a member cut off just after a 64 KiB boundary of its output for a complete
// one and drops what inflate still holds).
int32_t DecompressFile(const wchar_t* source, const wchar_t* destination) {
  if (!source || !destination) return 0;
  KivUtils::Stream in = KivUtils::FileStream::OpenForRead(source);
  if (!in || in.GetSize() == 0) return 0;
  KivUtils::Stream out = KivUtils::FileStream::Create(destination);
  if (!out) return 0;

  Input input(in);
  if (!input.Ensure(2)) return 0;
  if (!input.AtMagic()) {
    // Not gzip data: copied unchanged.
    while (input.held() > 0) {
      if (!out.Write(input.data(), input.held())) return 0;
      input.Consume(input.held());
      if (!input.Refill()) return 0;
    }
    return 1;
  }

  Inflater inflater;
  z_stream& z = inflater.z;
  if (inflateInit2(&z, 15 + 16) != Z_OK) return 0;
  inflater.ready = true;
  std::vector<unsigned char> output(kPiece);
  for (;;) {
    // One member, to its trailer.
    for (;;) {
      // Once the file has ended inflate is still called with no input: it
      // gives out what it holds, then finds the member cut short.
      if (!input.Refill()) return 0;
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(input.held());
      z.next_out = output.data();
      z.avail_out = kPiece;
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t consumed = input.held() - z.avail_in;
      const size_t produced = kPiece - z.avail_out;
      input.Consume(consumed);
      if (produced > 0 && !out.Write(output.data(), produced)) return 0;
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK && (consumed > 0 || produced > 0)) continue;
      // Corrupt data (Z_DATA_ERROR), no memory, or no progress: the member
      // is cut short (Z_BUF_ERROR once the file has ended).
      if (rc != Z_BUF_ERROR || (consumed == 0 && produced == 0)) return 0;
    }
    // Another member begins only with the magic bytes; anything else after
    // the last member is ignored.
    if (!input.Ensure(2)) return 0;
    if (!input.AtMagic()) return 1;
    if (inflateReset(&z) != Z_OK) return 0;
  }
}

}  // namespace

extern "C" {

int32_t HBZFileCompressGZIP(HBZFileHandle source, HBZFileHandle destination) noexcept {
  try {
    return CompressFile(source, destination);
  } catch (...) {
    return 0;
  }
}

int32_t HBZFileDeCompressGZIP(const wchar_t* source, const wchar_t* destination) noexcept {
  try {
    return DecompressFile(source, destination);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
