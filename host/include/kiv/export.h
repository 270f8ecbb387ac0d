// Symbol export of libkivutils. On ELF the library is built with hidden
// visibility and only what is marked KIV_API is part of its interface; on
// Windows KIV_API exports from kivutils.dll while it is built and imports
// from it everywhere else.
#pragma once

#if defined(_WIN32)
#if defined(KIV_BUILDING_LIBRARY)
#define KIV_API __declspec(dllexport)
#else
#define KIV_API __declspec(dllimport)
#endif
#else
#define KIV_API __attribute__((visibility("default")))
#endif
