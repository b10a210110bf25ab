# Tensor library core: diagnostics, type table, context arena, tensor records,
# shape queries, operator names, element-wise binary constructors, graphs.
dade_add_component(NAME dade_core
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-threading.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-graph-reset.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-quants.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-quants-small.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-quants-k.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-quants-iq.cpp)

foreach(t types context shape ops graph)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_core_${t}.cpp)
    runtime_test_sources(dade_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_core_${t}.cpp
      LIBS dade_core)
  endif()
endforeach()
# The backtrace tests look for the program's own name in the trace.
runtime_add_test(NAME test_core_diag
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_core_diag.cpp
  LIBS dade_core)

# The core writes data of tensors that live in backend buffers through the
# backend layer (dade_set_zero, dade_graph_reset), while the backend layer is
# built on the core: link the two as a cycle once every fragment is read.
function(_dade_core_link_backend)
  if(TARGET dade_backend)
    target_link_libraries(dade_core INTERFACE dade_backend)
  endif()
endfunction()
cmake_language(DEFER CALL _dade_core_link_backend)
