# The runner: the base of every model runner (contexts, built-in constants,
# host data, runtime backends, residency), graph execution whole or in
# segments with the segment bindings and the segment weight pipeline, the
# layer split over several GPUs, the read-back of graph tensors, and the
# diffusion model runner base.
dv_add_component(NAME dv_runner
  SOURCES
    ${DV_DIR}/src/core/layer_split_partition.cpp
    ${DV_DIR}/src/core/segment_graph_bindings.cpp
    ${DV_DIR}/src/core/segment_weight_pipeline.cpp
    ${DV_DIR}/src/core/tensor_dade.cpp
    ${DV_DIR}/src/core/runner.cpp
    ${DV_DIR}/src/core/runner_memory.cpp
    ${DV_DIR}/src/core/graph_execution.cpp
    ${DV_DIR}/src/model/diffusion/model.cpp
  DEPS dv_graph)

# Test support shared by the runner's tests and those of the components
# built on it: the call-recording residency manager and the toy runner (the
# staged families' residency manager is the worker's own, dv_stage).
if(RUNTIME_BUILD_TESTS)
  add_library(dv_test_support STATIC
    ${DV_DIR}/tests/support/recording_residency.cpp
    ${DV_DIR}/tests/support/toy_runner.cpp)
  runtime_test_code(dv_test_support)
  target_include_directories(dv_test_support PUBLIC ${DV_DIR}/tests/support)
  target_link_libraries(dv_test_support PUBLIC dv_runner runtime_test_python)
endif()

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_host_cache.cpp
    ${DV_DIR}/tests/test_layer_split.cpp
    ${DV_DIR}/tests/test_segment_bindings.cpp
    ${DV_DIR}/tests/test_weight_pipeline.cpp
    ${DV_DIR}/tests/test_runner_base.cpp
    ${DV_DIR}/tests/test_runner_memory.cpp
    ${DV_DIR}/tests/test_runner_execution.cpp
    ${DV_DIR}/tests/test_diffusion_runner.cpp
  LIBS dv_runner dv_test_support dv_stage runtime_test_fake_gpu_halden)
