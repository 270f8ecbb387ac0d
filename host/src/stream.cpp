// The Stream handle: counted access to an IStream with byte-count helpers.
#include <kiv/stream.h>

#include <cstdlib>
#include <utility>

namespace KivUtils {
namespace {

// IStream counts are 32 bits wide; larger requests go in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

}  // namespace

#if defined(_WIN32)
// Users of kivutils.dll import Stream::npos, which the DLL exports only where
// it is emitted: its address, taken here, makes sure it is.
[[maybe_unused]] extern const uint64_t* const kStreamNposAddress;
const uint64_t* const kStreamNposAddress = &Stream::npos;
#endif

Stream::Stream(IStream* s, bool addRef) noexcept : s_(s) {
  if (s_ && addRef) s_->AddRef();
}
Stream::Stream(const Stream& other) noexcept : s_(other.s_) {
  if (s_) s_->AddRef();
}
Stream::Stream(Stream&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
Stream& Stream::operator=(const Stream& other) noexcept {
  if (other.s_) other.s_->AddRef();
  IStream* old = std::exchange(s_, other.s_);
  if (old) old->Release();
  return *this;
}
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    IStream* old = std::exchange(s_, std::exchange(other.s_, nullptr));
    if (old) old->Release();
  }
  return *this;
}
Stream::~Stream() { Release(); }

void Stream::Attach(IStream* s) noexcept {
  IStream* old = std::exchange(s_, s);
  if (old && old != s) old->Release();
}
IStream* Stream::Detach() noexcept { return std::exchange(s_, nullptr); }
void Stream::Release() noexcept {
  if (IStream* old = std::exchange(s_, nullptr)) old->Release();
}

bool Stream::Read(void* buffer, size_t count) {
  size_t received = 0;
  return Read(buffer, count, received) && received == count;
}

bool Stream::Read(void* buffer, size_t count, size_t& received) {
  received = 0;
  if (!s_ || (!buffer && count)) return false;
  auto* p = static_cast<unsigned char*>(buffer);
  while (received < count) {
    const size_t want = count - received < kMaxPiece ? count - received : kMaxPiece;
    ULONG got = 0;
    const HRESULT hr = s_->Read(p + received, static_cast<ULONG>(want), &got);
    if (FAILED(hr)) return false;
    if (got > want) return false;  // a stream that claims more than it was given room for
    received += got;
    if (got < want) break;  // end of the stream
  }
  return true;
}

bool Stream::Write(const void* data, size_t count) {
  if (!s_ || (!data && count)) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < count) {
    const size_t want = count - done < kMaxPiece ? count - done : kMaxPiece;
    ULONG put = 0;
    const HRESULT hr = s_->Write(p + done, static_cast<ULONG>(want), &put);
    if (FAILED(hr) || put != want) return false;
    done += want;
  }
  return true;
}

uint64_t Stream::Seek(int64_t offset, int origin) {
  if (!s_) return npos;
  LARGE_INTEGER move;
  move.QuadPart = offset;
  ULARGE_INTEGER pos;
  pos.QuadPart = 0;
  if (FAILED(s_->Seek(move, static_cast<DWORD>(origin), &pos))) return npos;
  return pos.QuadPart;
}

bool Stream::SeekToBegin() { return Seek(0, STREAM_SEEK_SET) == 0; }

bool Stream::Skip(uint64_t count) {
  if (!s_) return false;
  if (count == 0) return true;
  if (count <= static_cast<uint64_t>(INT64_MAX) && Seek(static_cast<int64_t>(count), STREAM_SEEK_CUR) != npos)
    return true;
  // Not seekable: read and drop.
  unsigned char scratch[4096];
  while (count > 0) {
    const size_t want = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
    size_t got = 0;
    if (!Read(scratch, want, got) || got != want) return false;
    count -= got;
  }
  return true;
}

bool Stream::Truncate() {
  const uint64_t pos = GetPosition();
  if (pos == npos) return false;
  ULARGE_INTEGER size;
  size.QuadPart = pos;
  return SUCCEEDED(s_->SetSize(size));
}

uint64_t Stream::GetPosition() { return Seek(0, STREAM_SEEK_CUR); }

uint64_t Stream::GetSize() {
  if (!s_) return 0;
  STATSTG st{};
  if (SUCCEEDED(s_->Stat(&st, STATFLAG_NONAME))) {
    FreeStatName(st);
    return st.cbSize.QuadPart;
  }
  // No Stat: measure by seeking to the end and back.
  const uint64_t pos = GetPosition();
  if (pos == npos) return 0;
  const uint64_t end = Seek(0, STREAM_SEEK_END);
  Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET);
  return end == npos ? 0 : end;
}

bool Stream::CopyTo(Stream& destination, uint64_t* copied) {
  if (copied) *copied = 0;
  if (!s_ || !destination.s_) return false;
  ULARGE_INTEGER all, read, written;
  all.QuadPart = ~uint64_t{0};
  read.QuadPart = written.QuadPart = 0;
  const HRESULT hr = s_->CopyTo(destination.s_, all, &read, &written);
  if (copied) *copied = written.QuadPart;
  return SUCCEEDED(hr) && read.QuadPart == written.QuadPart;
}

Stream Stream::Clone() {
  if (!s_) return {};
  IStream* c = nullptr;
  if (FAILED(s_->Clone(&c)) || !c) return {};
  return Stream(c, false);
}

}  // namespace KivUtils
