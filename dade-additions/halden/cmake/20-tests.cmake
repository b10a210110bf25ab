# Tests of the variant: its own decoders, products, rules and files, and the
# shared tests whose subject this build changes, compiled against dade_halden
# (the test-side flags below switch their expectations where the build
# differs: each names this build's expected tables or values).
set(HALDEN_TEST_INCLUDES ${HALDEN_DIR}/tests ${DADE_DIR}/tests)

# One executable, its test names prefixed "halden/". A test source joins it with
#   runtime_test_sources(halden_tests SOURCES ${HALDEN_DIR}/tests/test_x.cpp)
# Its sources compile a few at a time as one unit over the tests' shared
# precompiled header (runtime_test_group, in the top-level CMakeLists.txt).
runtime_test_group(NAME halden_tests PREFIX "halden/" LIBS dade_halden)
# CTest runs each test source's cases in one process, the entry halden/halden_tests:<source
# name>; one case in a process of its own:
#   RUNTIME_TEST_EACH_CASE=1 ctest -R '^halden/Suite\.Case$'
# (_runtime_test_entries, in the top-level CMakeLists.txt).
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
dade_variant_gguf_builder(NAME runtime_test_gguf_halden VARIANT dade_halden)

runtime_test_sources(halden_tests SOURCES
  ${HALDEN_DIR}/tests/test_halden_fp8.cpp
  ${HALDEN_DIR}/tests/test_halden_products.cpp
  ${HALDEN_DIR}/tests/test_halden_dispatch.cpp
  ${HALDEN_DIR}/tests/test_halden_files.cpp
  ${HALDEN_DIR}/tests/test_halden_rope_apply.cpp
  ${HALDEN_DIR}/tests/test_halden_masks.cpp
  ${HALDEN_DIR}/tests/test_halden_prec.cpp
  ${HALDEN_DIR}/tests/test_halden_headroom.cpp
  ${HALDEN_DIR}/tests/test_halden_int8.cpp
  ${HALDEN_DIR}/tests/test_halden_fp8_copy.cpp
  ${HALDEN_DIR}/tests/test_halden_compat.cpp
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

# The bounded fuzz run of this build's GGUF reader (seeds written by this
# build's GGUF tests, type 44 among them).
dade_gguf_variant_fuzz_test(VARIANT halden SEED_TEST halden_tests)
