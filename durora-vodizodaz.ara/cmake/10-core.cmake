# The runtime core's host side: the host tensor and its arithmetic, shape
# operations, interpolation and random construction, the parallel executor,
# the log channel with its progress bars, and the string, file and argument
# utilities. Everything later in the tree links dv_core.
set(DV_CORE_DIR ${DV_DIR}/src/core)
dv_add_component(NAME dv_core SOURCES
  ${DV_CORE_DIR}/api_types.cpp
  ${DV_CORE_DIR}/log.cpp
  ${DV_CORE_DIR}/tensor.cpp
  ${DV_CORE_DIR}/parallel.cpp
  ${DV_CORE_DIR}/util.cpp)

set(DV_TEST_DIR ${DV_DIR}/tests)
runtime_test_sources(dv_tests INCLUDES ${DV_TEST_DIR}
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" DV_REFERENCE_DIR="${DV_TEST_DIR}/reference")
runtime_test_sources(dv_tests LIBS dv_core SOURCES
  ${DV_TEST_DIR}/test_tensor_basic.cpp
  ${DV_TEST_DIR}/test_log.cpp
  ${DV_TEST_DIR}/test_util.cpp)
