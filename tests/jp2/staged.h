// The check both JPEG 2000 test programs start with: libquarn and
// libkivutils are the copies in the program's own folder (see
// CMakeLists.txt), not the build's originals beside the real module.
#pragma once

#include <quarn/jp2.h>

#include <gtest/gtest.h>
#include <kiv/string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::jp2_test {

inline std::filesystem::path FileHolding(const void* address) {
#if defined(_WIN32)
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return {};
  wchar_t name[32768];
  const DWORD n = GetModuleFileNameW(module, name, 32768);
  if (n == 0 || n == 32768) return {};
  return std::filesystem::path(std::wstring(name, n));
#else
  Dl_info where{};
  if (!dladdr(address, &where) || !where.dli_fname) return {};
  return where.dli_fname;
#endif
}

// Taking the address of a libkivutils function also makes the program
// depend on libkivutils itself, so that it is found through the program's
// run path and not through libquarn's.
inline void ExpectStagedLibraries() {
  const auto toWide = static_cast<std::wstring (*)(std::string_view)>(&KivPlatform::ToWide);
  for (const void* address :
       {reinterpret_cast<const void*>(&CanSupportJP2IO), reinterpret_cast<const void*>(toWide)}) {
    const std::filesystem::path file = FileHolding(address);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(std::filesystem::equivalent(file.parent_path(), QUARN_JP2_STAGE_DIR))
        << file << " is not the staged copy";
  }
}

}  // namespace quarn::jp2_test
