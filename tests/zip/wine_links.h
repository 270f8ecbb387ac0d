// Symbolic links for the Windows tests, which run under Wine: Wine cannot
// make a reparse point (CreateSymbolicLinkW does nothing there), but it
// starts Unix programs, so a Unix link is made by running ln. A Windows
// program under Wine opens such a link as what it leads to, however it asks.
#pragma once

#if defined(_WIN32)

#include "test_util.h"

#include <windows.h>

#include <filesystem>
#include <string>

namespace quarn::test {

inline bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The Unix path of a Windows path (empty when not under Wine).
inline std::string UnixPath(const std::filesystem::path& p) {
  using Convert = char*(CDECL*)(const wchar_t*);
  void* const found = reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  const auto convert = reinterpret_cast<Convert>(found);
  if (!convert) return {};
  char* unix = convert(std::filesystem::absolute(p).c_str());
  if (!unix) return {};
  std::string out = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
}

// A Unix symbolic link at link leading to target (a Unix path, relative to
// the link's folder or absolute). The target must exist: Wine gives no exit
// status of a Unix program (its handle cannot be waited for), so the link
// is looked for until it is seen.
inline bool UnixLink(const std::string& target, const std::filesystem::path& link) {
  const std::string linkPath = UnixPath(link);
  if (linkPath.empty()) return false;
  std::wstring command = L"ln -s \"" + Wide(U8Path(target)) + L"\" \"" + Wide(U8Path(linkPath)) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  for (int i = 0; i < 500; ++i) {
    if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    ::Sleep(10);
  }
  return false;
}

}  // namespace quarn::test

#endif
