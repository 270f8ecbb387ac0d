/*
 * Hands callers the version text and number compiled into the library.
 */
#include <quarn/version.h>

const char* QuarnVersionString(void) noexcept { return QUARN_VERSION_STRING; }
uint32_t QuarnVersionNumber(void) noexcept { return QUARN_VERSION_NUMBER; }
