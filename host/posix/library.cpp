// KivLibrary: dlopen by name, first beside the anchor module.
#include <kiv/library.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// An address inside libkivutils, for finding its folder.
void InThisLibrary() {}

// The folder (with its final '/') of name, or empty when name has none.
std::string FolderOf(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash ? std::string(name, slash + 1) : std::string();
}

// The folder of the file mapped at address, as the kernel names that file in
// /proc/self/maps: absolute and independent of the current folder. Empty when
// the mapping has no such name (no /proc, an anonymous mapping) or when the
// name is ambiguous: the kernel writes a newline in a name as "\012" and
// leaves a backslash as it is, so a name with a backslash is not taken.
std::string MappedFolder(const void* address) {
  struct Lines {
    FILE* file = std::fopen("/proc/self/maps", "re");
    char* buffer = nullptr;
    size_t capacity = 0;
    ~Lines() {
      std::free(buffer);
      if (file) std::fclose(file);
    }
  } maps;
  if (!maps.file) return {};
  const auto at = reinterpret_cast<uintptr_t>(address);
  ssize_t length;
  while ((length = getline(&maps.buffer, &maps.capacity, maps.file)) > 0) {
    char* line = maps.buffer;
    unsigned long start = 0, end = 0;
    int name = 0;
    // start-end perms offset major:minor inode name
    if (std::sscanf(line, "%lx-%lx %*s %*x %*x:%*x %*u %n", &start, &end, &name) < 2 || name == 0) continue;
    if (at < start || at >= end) continue;
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    const char* path = line + name;
    if (path[0] != '/' || std::strchr(path, '\\')) return {};
    return FolderOf(path);
  }
  return {};
}

// The absolute folder of the module that holds anchor, or empty when there
// is none to be had. An absolute name is the one the loader opened, so its
// folder is the one of load time. A relative name (found through a relative
// search path entry, or the main program's argv[0]) would be resolved against
// whatever the current folder is now, so it is not used; the loader's own
// absolute origin is no way out either, as dlinfo(RTLD_DI_ORIGIN) reads it
// unchecked and crashes for the main program and for a module loaded while the
// current folder could not be named. The kernel's name of the mapped file
// (whose first page is at dli_fbase) serves instead.
std::string AnchorFolder(const void* anchor) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!dladdr1(anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return {};
  if (map->l_name && map->l_name[0] == '/') return FolderOf(map->l_name);
  return info.dli_fbase ? MappedFolder(info.dli_fbase) : std::string();
}
}  // namespace

bool KivLibrary::Load() {
  if (handle_) return true;
  try {
    const std::string name = KivPlatform::ToNarrow(name_.view());
    // A bare name only: no path, so nothing is taken from the current folder.
    if (name.empty() || name.find('/') != std::string::npos) return false;
    const std::string file = "lib" + name + ".so";
    if (nextToCaller_) {
      const void* anchor = anchor_ ? anchor_ : reinterpret_cast<const void*>(&InThisLibrary);
      const std::string folder = AnchorFolder(anchor);
      if (!folder.empty()) {
        const std::string path = folder + file;
        if ((handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))) {
          path_ = KivPlatform::ToWide(path);
          return true;
        }
      }
    }
    if ((handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))) {
      path_ = KivPlatform::ToWide(file);
      return true;
    }
  } catch (...) {
  }
  return false;
}

void KivLibrary::Unload() noexcept {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  path_.Empty();
}

void* KivLibrary::Resolve(const char* name) const noexcept {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}
