# Backend assignment: the per-module assignment texts (backend, params
# backend, split mode, flash-attention and direct-convolution modes) and the
# backend manager that creates and caches each module's backends.
dv_add_component(NAME dv_backend COLD
  SOURCES
    ${DV_DIR}/src/core/backend_assignment.cpp
    ${DV_DIR}/src/core/backend_manager.cpp
  DEPS dv_graph)

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_backend_assignment.cpp
    ${DV_DIR}/tests/test_backend_manager.cpp
  LIBS dv_backend runtime_test_fake_gpu_halden)

# The default device without any GPU, and DV_VK_DEVICE: each needs a
# registry of its own (no mock MTL devices, or a fake Vulkan registry), so
# these tests live in a program of their own, one process per test.
runtime_add_test(NAME test_backend_manager_default EACH_CASE
  SOURCES ${DV_DIR}/tests/test_backend_manager_default.cpp
  LIBS dv_backend runtime_test_fake_gpu_halden)
if(TARGET test_backend_manager_default)
  target_include_directories(test_backend_manager_default PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(test_backend_manager_default PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
endif()
