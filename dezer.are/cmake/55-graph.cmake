# Graph inputs and the graph result with its reuse rules; the adapter
# lookups graph builds read.
dezer_add_component(NAME dezer_graph
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-adapter.cpp
  DEPS dezer_batch dezer_base dezer_model dade_core dade_ops_basic dade_backend dade_backend_reg)

# The graph-building context: builders every architecture graph uses.
dezer_add_component(NAME dezer_graph_context
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-graph-context.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-graph-context-inputs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-moe-nodes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-graph.cpp
  DEPS dezer_graph dezer_kv_cache dezer_rodiv dade_ops_model dade_cpu_ops)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_graph_moe.cpp
  LIBS dezer_graph_context dezer_rodiv dezer_test_arch dezer_test_batch dezer_test_support dade_backend_reg)

runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_graph_result.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_graph_inputs.cpp
  LIBS dezer_graph dezer_test_batch dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_graph_context_inputs.cpp
  LIBS dezer_graph_context dezer_kv_cache dezer_rodiv dezer_test_arch dezer_test_batch dezer_test_support dade_backend_reg)
