# Included by a fuzz project (a build of its own, see cmake/fuzz.cmake): the
# code its fuzzer does not instrument linked from the main build's archive
# of a library (FUZZ_PREBUILT_LIBS, "name=archive") when the main build
# lends one and LLVM's linker is there, else compiled in the project.
#   fuzz_link_prebuilt(TARGET <target> LIB <library name> FALLBACK <source> ...)
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld FUZZ_HAVE_LLD)

function(fuzz_link_prebuilt)
  cmake_parse_arguments(F "" "TARGET;LIB" "FALLBACK" ${ARGN})
  set(archive)
  # (a build of several fuzz projects lends the archives of all of them)
  foreach(pair ${FUZZ_PREBUILT_LIBS})
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 name)
    if(name STREQUAL F_LIB)
      list(GET kv 1 archive)
    endif()
  endforeach()
  if(archive AND FUZZ_HAVE_LLD)
    target_link_libraries(${F_TARGET} PRIVATE ${archive})
    target_link_options(${F_TARGET} PRIVATE -fuse-ld=lld)
  else()
    target_sources(${F_TARGET} PRIVATE ${F_FALLBACK})
  endif()
endfunction()
