# Attention over every kind of sequence memory: the inputs that carry cache
# rows and masks into a graph, the attention builders, the recurrent and
# hybrid inputs; and the sliding-window cache pair they attend through.
dezer_add_component(NAME dezer_kv_cache_iswa
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-iswa.cpp
  DEPS dezer_kv_cache)

dezer_add_component(NAME dezer_graph_attn
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-graph-attn-inputs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-graph-attn.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-graph-rs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-graph-dsv4.cpp
  DEPS dezer_graph_context dezer_kv_cache_iswa dezer_kv_cache dade_ops_model dade_backend_sched)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_graph_attn.cpp
  LIBS dezer_graph_attn dezer_kv_cache_dsa dezer_test_arch dezer_test_batch dezer_test_support dade_backend_reg runtime_test_fake_gpu)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_iswa.cpp
  LIBS dezer_kv_cache_iswa dezer_test_io dezer_test_arch dezer_test_batch dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_graph_attn_inputs.cpp
  LIBS dezer_graph_attn dezer_test_arch dezer_test_batch dezer_test_support dade_backend_reg runtime_test_fake_gpu)

# Which memory a model's context gets, and its construction.
dezer_add_component(NAME dezer_model_memory
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-memory.cpp
  DEPS dezer_kv_cache_iswa dezer_kv_cache_dsa dezer_kv_cache_dsv4 dezer_memory_hybrid dezer_memory_idx dezer_model dezer_context)
target_link_libraries(dezer_model PUBLIC dezer_model_memory)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_model_memory.cpp
  LIBS dezer_model_memory dezer_test_arch dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_graph_mem.cpp
  LIBS dezer_graph_attn dezer_test_arch dezer_test_batch dezer_test_support dade_backend_reg)
