# QUARN_SANITIZER: a comma-separated list of address, undefined and thread,
# compiled and linked into everything the build makes. thread cannot go with
# address (the two runtimes claim the same address space); a sanitizer
# failure ends the program rather than being reported and run past.
if(QUARN_SANITIZER)
  string(REPLACE "," ";" _quarn_sanitizers "${QUARN_SANITIZER}")
  foreach(_s IN LISTS _quarn_sanitizers)
    if(NOT _s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "QUARN_SANITIZER: unknown sanitizer '${_s}' (address, undefined, thread)")
    endif()
  endforeach()
  if("thread" IN_LIST _quarn_sanitizers AND "address" IN_LIST _quarn_sanitizers)
    message(FATAL_ERROR "QUARN_SANITIZER: thread and address cannot be combined")
  endif()
  add_compile_options(-fsanitize=${QUARN_SANITIZER} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUARN_SANITIZER})
endif()
