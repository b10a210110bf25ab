# Tests of the variant: its own decoders, products, rules and files, and the
# shared tests whose subject this build changes, compiled against dade_halden
# (the test-side flags below switch their expectations where the build
# differs: each names this build's expected tables or values).
set(HALDEN_TEST_INCLUDES ${HALDEN_DIR}/tests ${DADE_DIR}/tests)

# One executable, its test names prefixed "halden/". A test source joins it with
#   runtime_test_sources(halden_tests SOURCES ${HALDEN_DIR}/tests/test_x.cpp)
runtime_test_group(NAME halden_tests PREFIX "halden/" LIBS dade_halden)
runtime_test_sources(halden_tests INCLUDES ${HALDEN_TEST_INCLUDES}
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
              HALDEN_FP8_REFERENCE="${HALDEN_DIR}/tests/reference/fp8_reference.py"
              HALDEN_REFERENCE_DIR="${HALDEN_DIR}/tests/reference"
              HALDEN_GGUF_READER="${CMAKE_SOURCE_DIR}/tests/reference/gguf_reader.py"
              DADE_TEST_OP_TABLES="halden_op_tables.h" DADE_TEST_TYPE_ROWS="halden_type_rows.h"
              DADE_TEST_NAME_CHARS=159 DADE_TEST_TYPE_COUNT=45 DADE_TEST_GGUF_FP8_TYPES
              DADE_TEST_F16_DOT_F16 DADE_TEST_F8_E4M3_READ_ONLY DADE_TEST_F8_E4M3_SIGNED_NAN)

# The shared GGUF file builder and the fake GPU-like device
# (runtime_test_fake_gpu_halden, tests/CMakeLists.txt) built for this variant.
if(RUNTIME_BUILD_TESTS)
  add_library(runtime_test_gguf_halden STATIC ${CMAKE_SOURCE_DIR}/tests/support/gguf_builder.cpp)
  target_include_directories(runtime_test_gguf_halden PUBLIC ${CMAKE_SOURCE_DIR}/tests/support ${DADE_DIR}/tests)
  target_link_libraries(runtime_test_gguf_halden PUBLIC dade_halden GTest::gtest)
  runtime_test_code(runtime_test_gguf_halden)
endif()

runtime_test_sources(halden_tests SOURCES
  ${HALDEN_DIR}/tests/test_halden_fp8.cpp
  ${HALDEN_DIR}/tests/test_halden_products.cpp
  ${HALDEN_DIR}/tests/test_halden_dispatch.cpp
  ${HALDEN_DIR}/tests/test_halden_files.cpp
  LIBS runtime_test_gguf_halden runtime_test_fake_gpu_halden)

# Shared tests whose subject this build changes: the type and operator
# tables, the name field, the GGUF reader, writer and context (type 44,
# 159-character names), the CPU products and support answers, the tiled
# road, copies and quantisers.
runtime_test_sources(halden_tests SOURCES
  ${DADE_DIR}/tests/test_core_types.cpp
  ${DADE_DIR}/tests/test_core_ops.cpp
  ${DADE_DIR}/tests/test_core_context.cpp
  ${DADE_DIR}/tests/test_gguf_read.cpp
  ${DADE_DIR}/tests/test_gguf_write.cpp
  ${DADE_DIR}/tests/test_gguf_context.cpp
  ${DADE_DIR}/tests/test_cpu_matmul.cpp
  ${DADE_DIR}/tests/test_cpu_backend.cpp
  ${DADE_DIR}/tests/test_tiled_unpack.cpp
  ${DADE_DIR}/tests/test_tiled_kernel.cpp
  ${DADE_DIR}/tests/test_tiled_matmul.cpp
  ${DADE_DIR}/tests/test_kernels_cpy.cpp
  ${DADE_DIR}/tests/test_quants_chunk.cpp)

# The bounded fuzz run of this build's GGUF reader (target built with the
# shared one, seeds written by this build's GGUF tests, type 44 among them).
get_property(HALDEN_GGUF_FUZZ_DIR GLOBAL PROPERTY DADE_GGUF_FUZZ_DIR)
if(RUNTIME_BUILD_TESTS)
  set(halden_fuzzer none)
  if(HALDEN_GGUF_FUZZ_DIR)
    set(halden_fuzzer ${HALDEN_GGUF_FUZZ_DIR}/fuzz_gguf_halden)
  endif()
  add_test(NAME gguf_fuzz_halden
    COMMAND ${DADE_DIR}/tests/fuzz/run_fuzz.sh ${halden_fuzzer} $<TARGET_FILE:halden_tests>
            ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz-run 10)
  set_tests_properties(gguf_fuzz_halden PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
