# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain (the
# "posix" thread model, so that std::thread and std::mutex work), tests run
# through Wine. The dependencies built by scripts/windows-deps live under
# QUARN_WINDOWS_DEPS (by default the build folder's deps/).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)

if(NOT QUARN_WINDOWS_DEPS)
  if(DEFINED ENV{QUARN_WINDOWS_DEPS})
    set(QUARN_WINDOWS_DEPS "$ENV{QUARN_WINDOWS_DEPS}")
  else()
    set(QUARN_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps")
  endif()
endif()
set(QUARN_WINDOWS_DEPS "${QUARN_WINDOWS_DEPS}" CACHE PATH "Dependencies built for Windows by scripts/windows-deps")
# Try-compiles run in their own folders: hand them the same setting.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triplet} "${QUARN_WINDOWS_DEPS}/prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${QUARN_WINDOWS_DEPS}/prefix/lib/pkgconfig:/usr/${_triplet}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run under Wine (tests, and test discovery at build
# time). Debian's wine64 package keeps its loader out of PATH.
find_program(QUARN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUARN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUARN_WINE64}")
endif()
