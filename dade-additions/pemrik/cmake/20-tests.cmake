# Tests of the variant: its own tables, types and kernels, and the shared
# tests whose subject the variant changes, compiled against dade_pemrik
# (the test-side flags below switch their expectations where the build
# differs: each names this build's expected tables or values).
set(PEMRIK_TEST_INCLUDES ${PEMRIK_DIR}/tests ${DADE_DIR}/tests)

# One executable, its test names prefixed "pemrik/": the shared tests run
# here under their own names as well. A test source joins it with
#   runtime_test_sources(pemrik_tests SOURCES ${PEMRIK_DIR}/tests/test_x.cpp)
# Its sources compile a few at a time as one unit over the tests' shared
# precompiled header (runtime_test_group, in the top-level CMakeLists.txt).
runtime_test_group(NAME pemrik_tests PREFIX "pemrik/" LIBS dade_pemrik)
# CTest runs each test source's cases in one process, the entry pemrik/pemrik_tests:<source
# name>; one case in a process of its own:
#   RUNTIME_TEST_EACH_CASE=1 ctest -R '^pemrik/Suite\.Case$'
# (_runtime_test_entries, in the top-level CMakeLists.txt).
function(pemrik_add_test NAME)
  cmake_parse_arguments(P "" "" "SOURCES" ${ARGN})
  runtime_test_sources(pemrik_tests SOURCES ${P_SOURCES})
endfunction()
runtime_test_sources(pemrik_tests INCLUDES ${PEMRIK_TEST_INCLUDES}
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" PEMRIK_REFERENCE_DIR="${PEMRIK_DIR}/tests/reference"
              DADE_TEST_OP_TABLES="pemrik_op_tables.h" DADE_TEST_TYPE_ROWS="pemrik_type_rows.h"
              DADE_TEST_FWHT_F32_ONLY DADE_TEST_CONV_EXPANDS_IN_KERNEL_TYPE DADE_TEST_MUL_MAT_PACK4
              DADE_TEST_GGUF_TRAILER_TYPES DADE_TEST_UNARY_NO_BF16)

pemrik_add_test(test_pemrik_tables SOURCES ${PEMRIK_DIR}/tests/test_pemrik_tables.cpp)
pemrik_add_test(test_pemrik_types SOURCES ${PEMRIK_DIR}/tests/test_pemrik_types.cpp)
pemrik_add_test(test_pemrik_kernels SOURCES ${PEMRIK_DIR}/tests/test_pemrik_kernels.cpp)
pemrik_add_test(test_pemrik_conv SOURCES ${PEMRIK_DIR}/tests/test_pemrik_conv.cpp)
pemrik_add_test(test_pemrik_dispatch SOURCES ${PEMRIK_DIR}/tests/test_pemrik_dispatch.cpp)

# The shared GGUF file builder built for this variant, and the files test
# (GGUF round trips confirmed by the Python reader, the fake accelerator).
dade_variant_gguf_builder(NAME runtime_test_gguf_pemrik VARIANT dade_pemrik)
runtime_test_sources(pemrik_tests SOURCES ${PEMRIK_DIR}/tests/test_pemrik_files.cpp
  LIBS runtime_test_gguf_pemrik
  DEFINITIONS PEMRIK_GGUF_READER="${CMAKE_SOURCE_DIR}/tests/reference/gguf_reader.py")

# Shared tests whose subject this build changes: the type and operator
# tables, the GGUF reader and writer (type ids 42 and 43).
pemrik_add_test(test_core_types_pemrik SOURCES ${DADE_DIR}/tests/test_core_types.cpp)
pemrik_add_test(test_core_ops_pemrik SOURCES ${DADE_DIR}/tests/test_core_ops.cpp)
pemrik_add_test(test_gguf_pemrik SOURCES
  ${DADE_DIR}/tests/test_gguf_read.cpp
  ${DADE_DIR}/tests/test_gguf_write.cpp
  ${DADE_DIR}/tests/test_gguf_context.cpp)
# ... the constructors it alters (hint setter, gated-linear members, the
# convolutions' expansion type) and the CPU kernels it alters (copies without
# f8_e4m3, the GELU and SiLU family's types, the Walsh-Hadamard transform's
# input).
foreach(t ops_basic_matmul ops_basic_glu ops_model_conv kernels_cpy kernels_unary kernels2_hadamard)
  pemrik_add_test(test_${t}_pemrik SOURCES ${DADE_DIR}/tests/test_${t}.cpp)
endforeach()
# The blocked float products this build computes on.
pemrik_add_test(test_blockmm_pemrik SOURCES ${DADE_DIR}/tests/test_blockmm.cpp)

# The bounded fuzz run of this build's GGUF reader (seeds written by this
# build's GGUF tests, i8_s and i2_s among them).
dade_gguf_variant_fuzz_test(VARIANT pemrik SEED_TEST pemrik_tests)

# The BLAS matrix backend against the CPU backend (a build with a CBLAS).
pemrik_add_test(test_pemrik_blas SOURCES ${PEMRIK_DIR}/tests/test_pemrik_blas.cpp)
