# Compute backend layer: backend objects and wrappers, tensor transfers,
# batched allocation and multi-buffers, CPU host buffers, tensor and graph
# allocators.
dade_add_component(NAME dade_backend
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-cpu-buffer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-alloc.cpp
  DEPS dade_core)

runtime_test_sources(dade_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_backend_wrappers.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_backend_transfer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_backend_cpu_buffer.cpp
  LIBS dade_backend)

runtime_test_sources(dade_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_alloc_batched.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_alloc_dyn.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_alloc_graph.cpp
  LIBS dade_backend)

# Replaces the C heap's malloc to make chosen allocations fail: a binary of its own.
runtime_add_test(NAME test_backend_oom REPLACES_ALLOCATOR
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_backend_oom.cpp
  LIBS dade_backend)
