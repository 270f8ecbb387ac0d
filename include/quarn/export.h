// Symbol export of libquarn: the library is built with hidden visibility, and
// only what is marked QUARN_API is part of its interface.
#pragma once

#define QUARN_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define QUARN_EXTERN_C extern "C"
#define QUARN_NOEXCEPT noexcept
#else
#define QUARN_EXTERN_C
#define QUARN_NOEXCEPT
#endif
