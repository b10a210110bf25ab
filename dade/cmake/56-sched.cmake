# Multi-backend scheduler: assigns the nodes of a graph to backends, cuts it
# into splits with copies of the tensors that cross backends, places them
# with the graph allocator and computes the splits in order.
dade_add_component(NAME dade_backend_sched
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-sched.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-sched-split.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-sched-compute.cpp
  DEPS dade_backend)

# Over test backends: a queued accelerator with private memory and a
# synchronous CPU-type backend, both computing with the CPU executor.
runtime_test_sources(dade_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_sched_split.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_sched_alloc.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_sched_compute.cpp
  LIBS dade_backend_sched dade_cpu dade_ops_basic dade_ops_model)

# End to end with the CPU backend object.
if(TARGET dade_backend_reg)
  runtime_test_sources(dade_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_sched_cpu.cpp
    LIBS dade_backend_sched dade_backend_reg dade_ops_basic)
endif()
