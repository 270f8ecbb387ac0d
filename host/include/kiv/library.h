// KivLibrary: a shared library loaded at run time by name.
//
// The wide name "lwf_jp2" stands for liblwf_jp2.so (lwf_jp2.dll on Windows,
// where the anchor's folder is GetModuleFileNameW's for the module that holds
// it and the second step is LoadLibraryExW with
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the program's folder, System32 and the
// AddDllDirectory folders, never the current folder). With nextToCaller set,
// Load looks first in the folder of the module that holds the anchor address
// (by default libkivutils itself, which is installed beside libquarn), then
// through the dynamic loader's search path; it never looks in the current
// folder. The anchor's folder is always an absolute one that does not depend
// on the current folder: the name the loader opened when that is absolute,
// otherwise (a module found through a relative search path entry, a program
// started by a relative name) the kernel's name of the mapped file from
// /proc/self/maps. When neither gives one, the first step is skipped. (The
// loader's search path itself may hold relative entries, which it reads
// against the current folder; that is the environment's choice.) The library
// stays loaded until Unload or the destructor.
#pragma once

#include <kiv/export.h>
#include <kiv/string.h>

class KIV_API KivLibrary {
 public:
  KivLibrary(const wchar_t* name, bool nextToCaller, const void* anchor = nullptr);
  ~KivLibrary();
  KivLibrary(const KivLibrary&) = delete;
  KivLibrary& operator=(const KivLibrary&) = delete;

  bool Load();
  bool IsLoaded() const noexcept { return handle_ != nullptr; }
  void Unload() noexcept;
  // The address of an exported function, or null (also when not loaded).
  void* Resolve(const char* name) const noexcept;
  // The path the library was loaded from; empty when not loaded.
  const KivStringT<wchar_t>& GetPath() const noexcept { return path_; }

 private:
  KivStringT<wchar_t> name_;
  bool nextToCaller_;
  const void* anchor_;
  void* handle_ = nullptr;
  KivStringT<wchar_t> path_;
};
