# Common settings of the project's shared libraries: hidden symbols unless
# marked for export, a versioned SONAME, no undefined symbols, and a run path
# that finds the sibling libraries in the library's own folder.
function(quarn_shared_library target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "${QUARN_LIB_RPATH}"
    # The same run path in the build tree: otherwise CMake pads the build
    # run path with empty entries (which the loader reads as the current
    # folder) to make room for the install-time rewrite.
    BUILD_WITH_INSTALL_RPATH ON)
  if(NOT QUARN_SANITIZER)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  if(WIN32)
    # quarn.dll and kivutils.dll with the import libraries quarn.lib and
    # kivutils.lib: the names Windows programs link against, no version in
    # the file name.
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
  endif()
endfunction()

# Programs of the project: the tool, tests and benchmarks.
function(quarn_program target)
  # bin/ and lib/ sit side by side in the build tree as where they are
  # installed, so the install run path serves both (and the build run path
  # gets no empty entries, which would be the current folder).
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${QUARN_BIN_RPATH}" BUILD_WITH_INSTALL_RPATH ON)
  target_link_libraries(${target} PRIVATE quarn_warnings)
endfunction()
