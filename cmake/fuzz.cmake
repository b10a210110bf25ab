# Fuzz targets: each is a separate project built with clang++, libFuzzer and
# the address and undefined-behaviour sanitizers, and run for a few seconds
# by a test of the main build, starting from seeds that a test of the main
# build writes. Without clang++ or its fuzzer runtime the test reports
# itself skipped.
#
#   runtime_add_fuzz_test(NAME <test> TARGET <fuzz target> SOURCE_DIR <project>
#                         SEED_TEST <gtest target> SEED_FILTER <gtest filter>
#                         SEED_ENV <variable naming the seed directory>
#                         [BUILD_TARGET <target of the fuzz project to build>]
#                         [DIR_PROPERTY <global property set to its build dir>]
#                         [PREBUILT_LIBS <libraries of this build the project may link>]
#                         [SHARED])
#
# The fuzz project gets the checkout root as DADE_ROOT and RUNTIME_ROOT, and
# FUZZ_PREBUILT_LIBS, "name=archive" of each PREBUILT_LIBS library: code the
# fuzzer does not instrument need not be compiled a second time.
# SHARED builds the project in one sub-build with the other SHARED ones
# (tests/fuzz/CMakeLists.txt, which adds each as a directory): a project of
# a few sources spent as much time configuring, the compilers checked again,
# as compiling. Their FUZZ_PREBUILT_LIBS is then that of all of them, which
# each project reads by name.

# The sub-build of a fuzz project, <name> in this build, built again (its
# own build decides what is stale) whenever this one is.
#   _runtime_fuzz_build(<name> <source dir> <binary dir> <cmake arguments> <prebuilt libraries>
#                       <projects of the shared build> <target> ... <fuzz target file> ...)
function(_runtime_fuzz_build NAME SOURCE_DIR BIN ARGS LIBS PROJECTS)
  set(targets)
  set(files)
  foreach(item ${ARGN})
    if(IS_ABSOLUTE ${item})
      list(APPEND files ${item})
    else()
      list(APPEND targets ${item})
    endif()
  endforeach()
  set(prebuilt)
  foreach(lib ${LIBS})
    list(APPEND prebuilt "${lib}=$<TARGET_FILE:${lib}>")
  endforeach()
  set(cache "-DFUZZ_PREBUILT_LIBS:STRING=${prebuilt}")
  if(PROJECTS)
    list(APPEND cache "-DFUZZ_PROJECTS:STRING=${PROJECTS}")
  endif()
  include(ExternalProject)
  ExternalProject_Add(${NAME}
    SOURCE_DIR ${SOURCE_DIR}
    BINARY_DIR ${BIN}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS ${ARGS}
    CMAKE_CACHE_ARGS ${cache}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${targets}
    BUILD_BYPRODUCTS ${files}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  # the libraries may be declared after the caller's fragment
  if(LIBS)
    # (a deferred call reads variables when it runs: its arguments are written out now)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL add_dependencies ${NAME} ${LIBS})")
  endif()
endfunction()

# The one sub-build of the SHARED fuzz projects, once every tree has named
# its own.
function(_runtime_fuzz_shared_build)
  get_property(args GLOBAL PROPERTY RUNTIME_FUZZ_SHARED_ARGS)
  get_property(targets GLOBAL PROPERTY RUNTIME_FUZZ_SHARED_TARGETS)
  get_property(projects GLOBAL PROPERTY RUNTIME_FUZZ_SHARED_PROJECTS)
  get_property(libs GLOBAL PROPERTY RUNTIME_FUZZ_SHARED_LIBS)
  get_property(files GLOBAL PROPERTY RUNTIME_FUZZ_SHARED_FILES)
  list(REMOVE_DUPLICATES libs)
  set(bin ${CMAKE_BINARY_DIR}/fuzz-projects-build)
  _runtime_fuzz_build(fuzz_projects_build ${PROJECT_SOURCE_DIR}/tests/fuzz ${bin} "${args}" "${libs}"
                      "${projects}" ${targets} ${files})
endfunction()

# A fuzz run takes its seconds whatever the machine: CTest starts these runs
# among the first tests (those of highest cost), so that none is left alone
# on a core at the end of a parallel test run.
set(RUNTIME_FUZZ_TEST_COST 1000)

function(runtime_add_fuzz_test)
  cmake_parse_arguments(F "SHARED" "NAME;TARGET;BUILD_TARGET;SOURCE_DIR;SEED_TEST;SEED_FILTER;SEED_ENV;SECONDS;DIR_PROPERTY"
                        "PREBUILT_LIBS" ${ARGN})
  # a sanitized main build has no plain archives to lend the fuzz projects,
  # which are sanitizer builds of their own
  if(NOT RUNTIME_BUILD_TESTS OR RUNTIME_SANITIZE OR RUNTIME_SANITIZE_THREAD)
    return()
  endif()
  if(NOT F_BUILD_TARGET)
    set(F_BUILD_TARGET ${F_TARGET})
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  get_property(probed GLOBAL PROPERTY RUNTIME_FUZZ_PROBED)
  if(NOT probed)
    set_property(GLOBAL PROPERTY RUNTIME_FUZZ_PROBED ON)
    set_property(GLOBAL PROPERTY RUNTIME_FUZZ_USABLE OFF)
    find_program(RUNTIME_FUZZ_CXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
    find_program(RUNTIME_FUZZ_CC NAMES clang clang-19 clang-18 clang-17 clang-16 clang-15 clang-14)
    if(RUNTIME_FUZZ_CXX AND RUNTIME_FUZZ_CC)
      set(probe_dir ${CMAKE_BINARY_DIR}/fuzz-probe)
      file(WRITE ${probe_dir}/probe.cpp
        "#include <stddef.h>\n#include <stdint.h>\n"
        "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
      execute_process(
        COMMAND ${RUNTIME_FUZZ_CXX} -fsanitize=fuzzer,address,undefined ${probe_dir}/probe.cpp -o ${probe_dir}/probe
        RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
      if(probe_rc EQUAL 0)
        set_property(GLOBAL PROPERTY RUNTIME_FUZZ_USABLE ON)
      else()
        message(STATUS "fuzz targets: ${RUNTIME_FUZZ_CXX} cannot link libFuzzer with the sanitizers")
      endif()
    else()
      message(STATUS "fuzz targets: clang++ not found")
    endif()
  endif()

  set(fuzzer "")
  get_property(usable GLOBAL PROPERTY RUNTIME_FUZZ_USABLE)
  if(usable)
    set(fuzz_args
      -DCMAKE_CXX_COMPILER=${RUNTIME_FUZZ_CXX}
      -DCMAKE_C_COMPILER=${RUNTIME_FUZZ_CC}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      # light optimisation, as sanitizer builds for fuzzing usually take: it
      # compiles a fifth faster, and the reports keep their line tables
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG"
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG"
      -DDADE_ROOT=${PROJECT_SOURCE_DIR}
      -DRUNTIME_ROOT=${PROJECT_SOURCE_DIR}
      # each fuzz project reads only one of the two roots
      --no-warn-unused-cli)
    if(CCACHE_PROGRAM)
      list(APPEND fuzz_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
    endif()
    if(F_SHARED)
      set(bin ${CMAKE_BINARY_DIR}/fuzz-projects-build)
      get_property(targets GLOBAL PROPERTY RUNTIME_FUZZ_SHARED_TARGETS)
      if(NOT targets)
        set_property(GLOBAL PROPERTY RUNTIME_FUZZ_SHARED_ARGS ${fuzz_args})
        cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _runtime_fuzz_shared_build)
      endif()
      set_property(GLOBAL APPEND PROPERTY RUNTIME_FUZZ_SHARED_TARGETS ${F_BUILD_TARGET})
      set_property(GLOBAL APPEND PROPERTY RUNTIME_FUZZ_SHARED_PROJECTS "${F_TARGET}=${F_SOURCE_DIR}")
      set_property(GLOBAL APPEND PROPERTY RUNTIME_FUZZ_SHARED_LIBS ${F_PREBUILT_LIBS})
      # (each project builds in a folder of its own there)
      set(bin ${bin}/${F_TARGET})
      set(fuzzer ${bin}/${F_TARGET})
      set_property(GLOBAL APPEND PROPERTY RUNTIME_FUZZ_SHARED_FILES ${fuzzer})
    else()
      set(bin ${CMAKE_CURRENT_BINARY_DIR}/${F_TARGET}-build)
      _runtime_fuzz_build(${F_TARGET}_build ${F_SOURCE_DIR} ${bin} "${fuzz_args}" "${F_PREBUILT_LIBS}" ""
                          ${F_BUILD_TARGET} ${bin}/${F_TARGET})
      set(fuzzer ${bin}/${F_TARGET})
    endif()
    if(F_DIR_PROPERTY)
      set_property(GLOBAL PROPERTY ${F_DIR_PROPERTY} ${bin})
    endif()
  endif()

  add_test(NAME ${F_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/dade/tests/fuzz/run_fuzz.sh "${fuzzer}" $<TARGET_FILE:${F_SEED_TEST}>
            ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-run ${F_SECONDS} ${F_SEED_FILTER} ${F_SEED_ENV})
  set_tests_properties(${F_NAME} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 COST ${RUNTIME_FUZZ_TEST_COST})
endfunction()
