// KivLibrary's life on every platform; loading and resolving are the
// platform's (posix/library.cpp, windows/library.cpp).
#include <kiv/library.h>

KivLibrary::KivLibrary(const wchar_t* name, bool nextToCaller, const void* anchor)
    : name_(name), nextToCaller_(nextToCaller), anchor_(anchor) {}

KivLibrary::~KivLibrary() { Unload(); }
