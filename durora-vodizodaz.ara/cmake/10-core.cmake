# The runtime core's host side: the host tensor and its arithmetic, shape
# operations, interpolation and random construction, the parallel executor,
# the log channel with its progress bars, and the string, file, argument
# and machine utilities. Everything later in the tree links dv_core.
set(DV_CORE_DIR ${DV_DIR}/src/core)
dv_add_component(NAME dv_core SOURCES
  ${DV_CORE_DIR}/api_types.cpp
  ${DV_CORE_DIR}/log.cpp
  ${DV_CORE_DIR}/tensor.cpp
  ${DV_CORE_DIR}/tensor_ops.cpp
  ${DV_CORE_DIR}/shape_ops.cpp
  ${DV_CORE_DIR}/interpolate.cpp
  ${DV_CORE_DIR}/rng.cpp
  ${DV_CORE_DIR}/parallel.cpp
  ${DV_CORE_DIR}/util.cpp
  ${DV_CORE_DIR}/mmap.cpp
  ${DV_CORE_DIR}/file_open.cpp
  ${DV_CORE_DIR}/system.cpp)
# The element loops vectorise at -O3 (with the overlap check that lets an
# operand be its own destination); every one keeps the element-at-a-time
# single-precision result, -ffp-contract=off included.
set_source_files_properties(${DV_CORE_DIR}/tensor_ops.cpp ${DV_CORE_DIR}/shape_ops.cpp
  ${DV_CORE_DIR}/interpolate.cpp PROPERTIES COMPILE_OPTIONS -O3)

set(DV_TEST_DIR ${DV_DIR}/tests)
runtime_test_sources(dv_tests INCLUDES ${DV_TEST_DIR}
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" DV_REFERENCE_DIR="${DV_TEST_DIR}/reference")
runtime_test_sources(dv_tests LIBS dv_core runtime_test_cpu_mask SOURCES
  ${DV_TEST_DIR}/test_tensor_basic.cpp
  ${DV_TEST_DIR}/test_log.cpp
  ${DV_TEST_DIR}/test_dv_util.cpp
  ${DV_TEST_DIR}/test_parallel.cpp
  ${DV_TEST_DIR}/test_tensor_ops.cpp
  ${DV_TEST_DIR}/test_rng.cpp
  ${DV_TEST_DIR}/test_shape_ops.cpp
  ${DV_TEST_DIR}/test_interpolate.cpp
  ${DV_TEST_DIR}/test_system.cpp)
