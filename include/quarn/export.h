// Symbol export of libquarn. On ELF the library is built with hidden
// visibility and only what is marked QUARN_API is part of its interface; on
// Windows QUARN_API exports from quarn.dll while it is built and imports from
// it everywhere else.
#pragma once

#if defined(_WIN32)
#if defined(QUARN_BUILDING_LIBRARY)
#define QUARN_API __declspec(dllexport)
#else
#define QUARN_API __declspec(dllimport)
#endif
#else
#define QUARN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define QUARN_EXTERN_C extern "C"
#define QUARN_NOEXCEPT noexcept
#else
#define QUARN_EXTERN_C
#define QUARN_NOEXCEPT
#endif
