// Opens the input as an archive, lists it, and reads every entry forward,
// after a backward seek, and through the random-access wrapper. Any input
// must end in a clean result: no crash, no hang, no allocation the input
// cannot back.
#include <quarn/zipfile.h>

#include <kiv/stream.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Reads at most `budget` bytes; entries may claim sizes the input cannot hold.
void Drain(KivUtils::Stream& s, uint64_t budget) {
  std::vector<uint8_t> buffer(4096);
  while (budget > 0) {
    ULONG got = 0;
    if (FAILED(s->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got)) || got == 0) return;
    budget = got < budget ? budget - got : 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipFile zip = ZipFile::Open(KivUtils::MemStream::OpenOnRef(data, size), ZipFile::ReadOnly);
  if (!zip) return 0;
  const uint64_t budget = 1 << 20;
  for (const ZipFileInfo& info : zip.GetFileInfo()) {
    zip.DoesFileExist(info.name.c_str());
    KivUtils::Stream s = zip.OpenFile(info.name.c_str());
    if (s) {
      Drain(s, budget);
      LARGE_INTEGER back;
      back.QuadPart = 1;
      s->Seek(back, STREAM_SEEK_SET, nullptr);
      Drain(s, 4096);
    }
    if (info.uncompressedSize < budget) {
      KivUtils::Stream r = zip.OpenFile(info.name.c_str(), true);
      if (r) Drain(r, budget);
    }
  }
  zip.GetFileNames(L".*\\.txt");
  return 0;
}
