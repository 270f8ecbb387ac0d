// KivLibrary: dlopen by name, first beside the anchor module.
#include <kiv/library.h>

#include <dlfcn.h>

#include <string>

namespace {
// An address inside libkivutils, for finding its folder.
void InThisLibrary() {}
}  // namespace

KivLibrary::KivLibrary(const wchar_t* name, bool nextToCaller, const void* anchor)
    : name_(name), nextToCaller_(nextToCaller), anchor_(anchor) {}

KivLibrary::~KivLibrary() { Unload(); }

bool KivLibrary::Load() {
  if (handle_) return true;
  try {
    const std::string name = KivPlatform::ToNarrow(name_.view());
    // A bare name only: no path, so nothing is taken from the current folder.
    if (name.empty() || name.find('/') != std::string::npos) return false;
    const std::string file = "lib" + name + ".so";
    if (nextToCaller_) {
      Dl_info info{};
      const void* anchor = anchor_ ? anchor_ : reinterpret_cast<const void*>(&InThisLibrary);
      if (dladdr(const_cast<void*>(anchor), &info) && info.dli_fname) {
        std::string folder = info.dli_fname;
        const size_t slash = folder.rfind('/');
        if (slash != std::string::npos) {
          const std::string path = folder.substr(0, slash + 1) + file;
          if ((handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))) {
            path_ = KivPlatform::ToWide(path);
            return true;
          }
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
