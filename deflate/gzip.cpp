// Whole-file gzip conversion over zlib's gzip file functions and the host's
// file streams. Data move in 64 KiB pieces through one buffer on the stack.
#include <quarn/deflate.h>

#include <kiv/encoding.h>
#include <kiv/stream.h>

#include <cstdint>
#include <cstring>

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

int32_t CompressFile(HBZFileHandle source, HBZFileHandle destination) {
  KivUtils::Stream in = KivUtils::FileStream::CreateEx(source, false, nullptr);
  KivUtils::Stream out = KivUtils::FileStream::CreateEx(destination, false, nullptr);
  const uint64_t size = in ? in.GetSize() : 0;
  if (!in || !out || size == 0) return 0;
  in.SeekToBegin();
  out.SeekToBegin();

  // From here the destination descriptor belongs to the gzip file, which
  // closes it.
  GzFile gz(gzdopen(destination, "w"));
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

int32_t DecompressFile(const wchar_t* source, const wchar_t* destination) {
  if (!source || !destination) return 0;
  {
    KivUtils::Stream in = KivUtils::FileStream::OpenForRead(source);
    if (!in || in.GetSize() == 0) return 0;
  }
  KivUtils::Stream out = KivUtils::FileStream::Create(destination);
  if (!out) return 0;

  using namespace KivUtils::DataEncoding;
  const KivStringT<char> narrow = AnsiEncode(source, SystemCodePage());
  GzFile gz(gzopen(narrow.c_str(), "r"));
  if (!gz) return 0;

  unsigned char buffer[kPiece];
  int32_t result = 0;
  for (int n = gzread(gz.get(), buffer, kPiece); n != -1; n = gzread(gz.get(), buffer, kPiece)) {
    if (!out.Write(buffer, static_cast<size_t>(n))) {
      result = 0;
      break;
    }
    if (static_cast<unsigned>(n) < kPiece) {
      // A member cut short reads like the end of the file, with zlib's
      // "unexpected end of file" (Z_BUF_ERROR) recorded: that is a failure.
      int err = Z_OK;
      gzerror(gz.get(), &err);
      result = gzeof(gz.get()) && err == Z_OK ? 1 : 0;
      break;
    }
  }
  return result;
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
