# Graph plumbing of the runner: cut markers and graph layout, segment plans
# with their building, validation and cache, the compute workspace and the
# runner's output caches.
dv_add_component(NAME dv_graph
  SOURCES
    ${DV_DIR}/src/core/dade_extend_backend.cpp
    ${DV_DIR}/src/core/dade_extend.cpp
    ${DV_DIR}/src/core/graph_cut.cpp
    ${DV_DIR}/src/core/segment_plan.cpp
    ${DV_DIR}/src/core/segment_plan_build.cpp
    ${DV_DIR}/src/core/plan_cache.cpp
    ${DV_DIR}/src/core/runner_cache.cpp
    ${DV_DIR}/src/core/compute_workspace.cpp
  DEPS dv_core)

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_graph_cut.cpp
    ${DV_DIR}/tests/test_segment_plan.cpp
    ${DV_DIR}/tests/test_plan_cache.cpp
    ${DV_DIR}/tests/test_runner_cache.cpp
    ${DV_DIR}/tests/test_backend_naming.cpp
    ${DV_DIR}/tests/test_compute_workspace.cpp
    ${DV_DIR}/tests/test_graph_helpers.cpp
  LIBS dv_graph runtime_test_fake_gpu_halden
  INCLUDES ${DV_DIR}/tests ${PROJECT_SOURCE_DIR}/dade/tests)
# (the device list is logged once per process: the first time)
runtime_test_alone(dv_tests "^BackendNaming\\.DeviceListingOnce$")

# The CPU-fallback warnings are kept once per process: their test is a
# program of its own.
runtime_add_test(NAME test_workspace_fallback
  SOURCES ${DV_DIR}/tests/test_workspace_fallback.cpp
  LIBS dv_graph runtime_test_fake_gpu_halden)
if(TARGET test_workspace_fallback)
  target_include_directories(test_workspace_fallback PRIVATE ${DV_DIR}/tests ${PROJECT_SOURCE_DIR}/dade/tests)
  # the runtime tests' support header names the reference interpreter
  target_compile_definitions(test_workspace_fallback PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
endif()
