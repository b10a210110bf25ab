# The recurrent memory: per-sequence state cells with rollback snapshots,
# and its section of saved state.
dezer_add_component(NAME dezer_memory_recurrent
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-memory-recurrent.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-memory-recurrent-state.cpp
  DEPS dezer_kv_cache dezer_batch)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_memory_recurrent.cpp
  LIBS dezer_memory_recurrent runtime_test_memory dezer_test_arch dezer_test_batch dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_memory_recurrent_state.cpp
  LIBS dezer_memory_recurrent runtime_test_memory dezer_test_io dezer_test_arch dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_memory_recurrent_graph.cpp
  LIBS dezer_memory_recurrent dezer_graph_attn runtime_test_memory dezer_test_arch dezer_test_support dade_cpu)
