# GGUF container: reader, context interface and writer.
dade_add_component(NAME dade_gguf
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf-read.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf-write.cpp
  DEPS dade_core dade_backend)

runtime_add_test(NAME test_gguf
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_read.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_write.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_context.cpp
  LIBS dade_gguf)

# Peak heap of reads: replaces the global allocation functions, a program of its own.
runtime_add_test(NAME test_gguf_memory
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_memory.cpp
  LIBS dade_gguf)

# Tensors in backend buffers: a host buffer and a device-like buffer type of its own.
runtime_add_test(NAME test_gguf_backend
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_backend.cpp
  LIBS dade_gguf)

# Fuzz target of the buffer reader: a separate project built with clang++,
# libFuzzer and the sanitizers, run for a few seconds by the test gguf_fuzz.
# Every library of the tensor library is built there, so the build also shows
# that all of it compiles with clang. Without clang++ or its fuzzer runtime
# the test reports itself skipped.
if(RUNTIME_BUILD_TESTS AND NOT DADE_FUZZ_BUILD)
  set(gguf_fuzzer none)
  find_program(DADE_FUZZ_CXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
  find_program(DADE_FUZZ_CC NAMES clang clang-19 clang-18 clang-17 clang-16 clang-15 clang-14)
  if(DADE_FUZZ_CXX AND DADE_FUZZ_CC)
    set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz-probe)
    file(WRITE ${probe_dir}/probe.cpp
      "#include <stddef.h>\n#include <stdint.h>\n"
      "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
    execute_process(
      COMMAND ${DADE_FUZZ_CXX} -fsanitize=fuzzer,address,undefined ${probe_dir}/probe.cpp -o ${probe_dir}/probe
      RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(probe_rc EQUAL 0)
      get_filename_component(dade_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
      set(fuzz_args
        -DCMAKE_CXX_COMPILER=${DADE_FUZZ_CXX}
        -DCMAKE_C_COMPILER=${DADE_FUZZ_CC}
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DDADE_ROOT=${dade_root})
      if(CCACHE_PROGRAM)
        list(APPEND fuzz_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
      endif()
      include(ExternalProject)
      ExternalProject_Add(gguf_fuzz_build
        SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz
        BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz
        CMAKE_GENERATOR Ninja
        CMAKE_ARGS ${fuzz_args}
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target fuzz_targets
        BUILD_BYPRODUCTS <BINARY_DIR>/fuzz_gguf
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON)
      set(gguf_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz/fuzz_gguf)
      # the fuzz targets of variant builds of the reader land beside it
      set_property(GLOBAL PROPERTY DADE_GGUF_FUZZ_DIR ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz)
    else()
      message(STATUS "gguf fuzz target: ${DADE_FUZZ_CXX} cannot link libFuzzer with the sanitizers")
    endif()
  else()
    message(STATUS "gguf fuzz target: clang++ not found")
  endif()

  add_test(NAME gguf_fuzz
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/run_fuzz.sh ${gguf_fuzzer} $<TARGET_FILE:test_gguf>
            ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz-run 10)
  set_tests_properties(gguf_fuzz PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
