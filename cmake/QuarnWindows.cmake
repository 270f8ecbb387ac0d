# The Windows build (cross-built with mingw-w64, see
# cmake/mingw-w64-x86_64.cmake): programs and DLLs share bin/, as Windows
# finds a program's DLLs in its own folder, and the runtime DLLs of the
# toolchain and zlib1.dll are put beside them.
set(_mingw_runtime_dlls libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll zlib1.dll)
set(QUARN_WINDOWS_RUNTIME_DLLS)
foreach(dll ${_mingw_runtime_dlls})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}")
    find_file(_path_${dll} ${dll} PATHS /usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin NO_DEFAULT_PATH)
    set(_path "${_path_${dll}}")
  endif()
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "Windows runtime ${dll} not found")
  endif()
  list(APPEND QUARN_WINDOWS_RUNTIME_DLLS "${_path}")
endforeach()
file(COPY ${QUARN_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(FILES ${QUARN_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})

# The Windows headers: Unicode calls, no min/max macros, Windows 7's API
# (ReplaceFileW, GetFileInformationByHandleEx, SetFileInformationByHandle).
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
