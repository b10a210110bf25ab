# Basic operator constructors (unary, gated linear units, reductions,
# normalisation, matrix products, layout, rows and soft-max) and the graph
# listing, dot dump and fusion test.
dade_add_component(NAME dade_ops_basic
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-unary.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-reduce.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-norm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-matmul.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-layout.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-ops-rows.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-graph-print.cpp
  DEPS dade_core)

foreach(t ops_basic_unary ops_basic_glu ops_basic_reduce ops_basic_norm ops_basic_matmul
          ops_basic_layout ops_basic_rows graph_print)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_${t}.cpp)
    runtime_test_sources(dade_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_${t}.cpp
      LIBS dade_ops_basic)
  endif()
endforeach()
