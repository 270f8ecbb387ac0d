// Uses the installed headers and libraries: the version query of libquarn
// and a memory stream of the host layer (libkivutils).
#include <quarn/quarn.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  std::printf("Quarn %s\n", QuarnVersionString());
  if (std::strcmp(QuarnVersionString(), QUARN_VERSION_STRING) != 0) {
    std::fprintf(stderr, "header and library disagree on the version\n");
    return 1;
  }
  std::vector<uint8_t> bytes;
  KivUtils::Stream stream = KivUtils::MemStream::CreateOnRef(bytes);
  const char text[] = "hello";
  if (!stream || !stream.Write(text, 5) || bytes.size() != 5) {
    std::fprintf(stderr, "memory stream failed\n");
    return 1;
  }
  return 0;
}
