# Tests of the variant: its own decoders and tables, and the shared tests
# whose subject this build changes, compiled against dade_halden (the
# test-side flags below switch their expectations where the build differs:
# each names this build's expected tables or values).
set(HALDEN_TEST_INCLUDES ${HALDEN_DIR}/tests ${DADE_DIR}/tests)

# One executable, its test names prefixed "halden/". A test source joins it with
#   runtime_test_sources(halden_tests SOURCES ${HALDEN_DIR}/tests/test_x.cpp)
runtime_test_group(NAME halden_tests PREFIX "halden/" LIBS dade_halden)
runtime_test_sources(halden_tests INCLUDES ${HALDEN_TEST_INCLUDES}
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
              HALDEN_FP8_REFERENCE="${HALDEN_DIR}/tests/reference/fp8_reference.py"
              DADE_TEST_OP_TABLES="halden_op_tables.h" DADE_TEST_TYPE_ROWS="halden_type_rows.h"
              DADE_TEST_NAME_CHARS=159)

runtime_test_sources(halden_tests SOURCES ${HALDEN_DIR}/tests/test_halden_fp8.cpp)

# Shared tests whose subject this build changes: the type and operator
# tables, the name field.
runtime_test_sources(halden_tests SOURCES
  ${DADE_DIR}/tests/test_core_types.cpp
  ${DADE_DIR}/tests/test_core_ops.cpp
  ${DADE_DIR}/tests/test_core_context.cpp)
