// Opens the input as an archive, lists it, reads every entry to the end,
// seeks around in it from every origin, reads a clone, and reads through the
// random-access wrapper. Any input must end in a clean result: no crash, no
// hang, no allocation the input cannot back.
#include <quarn/zipfile.h>

#include <kiv/stream.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Reads at most `budget` bytes; entries may claim sizes the input cannot hold.
void Drain(KivUtils::Stream& s, uint64_t budget, ULONG piece = 4096) {
  std::vector<uint8_t> buffer(piece);
  while (budget > 0) {
    ULONG got = 0;
    if (FAILED(s->Read(buffer.data(), piece, &got)) || got == 0) return;
    budget = got < budget ? budget - got : 0;
  }
}

void SeekAround(KivUtils::Stream& s, uint64_t size) {
  const int64_t offsets[] = {0, 1, -1, 4095, static_cast<int64_t>(size / 2), static_cast<int64_t>(size),
                             static_cast<int64_t>(size) + 1, INT64_MIN, INT64_MAX};
  for (int64_t offset : offsets) {
    for (DWORD origin : {STREAM_SEEK_SET, STREAM_SEEK_CUR, STREAM_SEEK_END}) {
      LARGE_INTEGER move;
      move.QuadPart = offset;
      ULARGE_INTEGER at{};
      s->Seek(move, origin, &at);
      Drain(s, 100, 37);
    }
  }
}

void Walk(const ZipFile& zip, bool randomAccess) {
  const uint64_t budget = 1 << 20;
  for (const ZipEntryDetails& d : zip.GetEntryDetails()) {
    const ZipFileInfo& info = d.info;
    zip.DoesFileExist(info.name.c_str());
    if (randomAccess && info.uncompressedSize >= budget) continue;
    KivUtils::Stream s = zip.OpenFile(info.name.c_str(), randomAccess);
    if (!s) continue;
    Drain(s, budget);
    STATSTG st{};
    if (SUCCEEDED(s->Stat(&st, STATFLAG_DEFAULT))) std::free(st.pwcsName);
    if (info.uncompressedSize < budget) SeekAround(s, info.uncompressedSize);
    IStream* clone = nullptr;
    if (SUCCEEDED(s->Clone(&clone)) && clone) {
      KivUtils::Stream c(clone, false);
      Drain(c, 4096);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool lower = size > 0 && (data[size - 1] & 1);
  ZipFile zip = ZipFile::Open(KivUtils::MemStream::OpenOnRef(data, size), ZipFile::ReadOnly, lower);
  if (!zip) return 0;
  Walk(zip, false);
  Walk(zip, true);
  zip.GetFileNames(L".*\\.txt");
  zip.ForEachFileName([](KivStringViewT<wchar_t>) {});
  return 0;
}
