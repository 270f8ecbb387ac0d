// KivLibrary on Windows: LoadLibraryExW by name, first beside the anchor
// module (by default kivutils.dll, which sits beside quarn.dll), then through
// the system's DLL search without the current folder.
#include <kiv/library.h>

#include "win32.h"

#include <string>

namespace {
// An address inside kivutils.dll, for finding its folder.
void InThisLibrary() {}

// The folder (with its final separator) of the module that holds address;
// empty when there is none.
std::wstring AnchorFolder(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return {};
  std::wstring name(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      const size_t slash = name.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring() : name.substr(0, slash + 1);
    }
    name.resize(name.size() * 2);
  }
  return {};
}
}  // namespace

bool KivLibrary::Load() {
  if (handle_) return true;
  try {
    const std::wstring& name = name_.str();
    // A bare name only: no path, no drive, so nothing is taken from the
    // current folder.
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos) return false;
    const std::wstring file = name + L".dll";
    if (nextToCaller_) {
      const void* anchor = anchor_ ? anchor_ : reinterpret_cast<const void*>(&InThisLibrary);
      const std::wstring folder = AnchorFolder(anchor);
      if (!folder.empty()) {
        const std::wstring path = folder + file;
        // The DLL's own folder for what it needs in turn, then the system's.
        HMODULE h = LoadLibraryExW(path.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (!h && GetLastError() == ERROR_INVALID_PARAMETER)  // a system without the search flags
          h = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (h) {
          handle_ = h;
          path_ = path;
          return true;
        }
      }
    }
    // The application's folder, System32 and AddDllDirectory folders; never
    // the current folder.
    if (HMODULE h = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
      handle_ = h;
      path_ = file;
      return true;
    }
  } catch (...) {
  }
  return false;
}

void KivLibrary::Unload() noexcept {
  if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
  path_.Empty();
}

void* KivLibrary::Resolve(const char* name) const noexcept {
  if (!handle_ || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}
