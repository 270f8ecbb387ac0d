// A program for the KivLibrary tests, run as a child with the environment
// and current folder the test chooses. It names the file libkivutils was
// loaded from (as the loader recorded it), changes to the folder given as
// its first operand, loads kivtest_module beside libkivutils (or, with
// "main" as the second operand, beside this program) and prints what the
// module answered and where it came from:
//   kivutils <name>
//   answer <n>
//   path <path>
#include <kiv/kiv.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
void InThisProgram() {}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&KivUtils::String::CreateRegEx), &info) || !info.dli_fname) return 3;
  std::printf("kivutils %s\n", info.dli_fname);
  if (chdir(argv[1]) != 0) return 4;
  const bool besideMain = argc > 2 && std::strcmp(argv[2], "main") == 0;
  KivLibrary lib(L"kivtest_module", true, besideMain ? reinterpret_cast<const void*>(&InThisProgram) : nullptr);
  if (!lib.Load()) {
    std::printf("answer none\n");
    return 0;
  }
  auto answer = reinterpret_cast<int (*)()>(lib.Resolve("KivTestModuleAnswer"));
  std::printf("answer %d\npath %s\n", answer ? answer() : -1, KivPlatform::ToNarrow(lib.GetPath().view()).c_str());
  return 0;
}
