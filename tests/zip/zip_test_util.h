// Helpers of the ZIP tests: archives over memory, reading entry streams.
#pragma once

#include "test_util.h"
#include "zip_builder.h"

#include <quarn/zipfile.h>

#include <kiv/stream.h>
#include <kiv/string.h>

#include <gtest/gtest.h>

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

}  // namespace quarn::test
