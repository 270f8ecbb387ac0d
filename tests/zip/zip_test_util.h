// Helpers of the ZIP tests: archives over memory, reading entry streams.
#pragma once

#include "test_util.h"
#include "zip_builder.h"

#include <quarn/zipfile.h>

#include <kiv/stream.h>
#include <kiv/string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quarn::test {

// Opens an archive over bytes that the caller keeps alive.
inline ZipFile OpenBytes(const Bytes& bytes, bool lowerCaseNames = false, ZipFile::OpenMode mode = ZipFile::ReadOnly) {
  return ZipFile::Open(KivUtils::MemStream::OpenOnRef(bytes.data(), bytes.size()), mode, lowerCaseNames);
}

// Reads a stream to its end in pieces of `piece` bytes; result receives the
// first failure (or S_OK).
inline Bytes ReadAll(KivUtils::Stream& s, HRESULT* result = nullptr, ULONG piece = 4096) {
  Bytes out;
  std::vector<uint8_t> buf(piece);
  HRESULT hr = S_OK;
  for (;;) {
    ULONG got = 0;
    hr = s->Read(buf.data(), piece, &got);
    if (FAILED(hr)) break;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    if (got == 0) break;
  }
  if (result) *result = FAILED(hr) ? hr : S_OK;
  return out;
}

// The entry's content through OpenFile; fails the test when it cannot be read.
inline Bytes EntryBytes(const ZipFile& zip, const wchar_t* name) {
  KivUtils::Stream s = zip.OpenFile(name);
  EXPECT_TRUE(s) << "cannot open " << KivPlatform::ToNarrow(name);
  if (!s) return {};
  HRESULT hr = S_OK;
  Bytes b = ReadAll(s, &hr);
  EXPECT_EQ(hr, S_OK);
  return b;
}

inline std::vector<std::wstring> Names(const ZipFile& zip, const wchar_t* pattern = nullptr) {
  std::vector<std::wstring> out;
  for (const auto& n : zip.GetFileNames(pattern)) out.push_back(n.str());
  return out;
}

inline std::wstring W(const std::string& utf8) { return KivPlatform::ToWide(utf8); }

// A read-only stream over bytes whose reads fail with `code` when they cover
// the byte at `failAt` (STG_E_ACCESSDENIED unless told); clones share the
// bytes and the failure point. The bytes must outlive the stream.
class FailingStream final : public KivUtils::StreamBase {
 public:
  FailingStream(const Bytes& bytes, uint64_t failAt, HRESULT code = STG_E_ACCESSDENIED, uint64_t pos = 0)
      : bytes_(bytes), failAt_(failAt), code_(code), pos_(pos) {}
  HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (pos_ <= failAt_ && pos_ + cb > failAt_) return code_;
    const uint64_t n = pos_ >= bytes_.size() ? 0 : std::min<uint64_t>(cb, bytes_.size() - pos_);
    std::memcpy(pv, bytes_.data() + pos_, size_t(n));
    pos_ += n;
    if (read) *read = ULONG(n);
    return n < cb ? S_FALSE : S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* where) override {
    const int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? int64_t(pos_) : int64_t(bytes_.size());
    pos_ = uint64_t(base + move.QuadPart);
    if (where) where->QuadPart = pos_;
    return S_OK;
  }
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    const HRESULT hr = StreamBase::Stat(st, flags);
    if (SUCCEEDED(hr)) st->cbSize.QuadPart = bytes_.size();
    return hr;
  }
  HRESULT Clone(IStream** out) override {
    *out = new FailingStream(bytes_, failAt_, code_, pos_);
    return S_OK;
  }

 private:
  const Bytes& bytes_;
  uint64_t failAt_;
  HRESULT code_;
  uint64_t pos_;
};

}  // namespace quarn::test
