# The DeepSeek V4 memory: the compressor windows with their rollback
# snapshots and the per-micro-batch compression plans.
dezer_add_component(NAME dezer_kv_cache_dsv4
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-dsv4.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-dsv4-plan.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-dsv4-mem.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-dsv4-ctx.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-dsv4-io.cpp
  DEPS dezer_graph_attn dezer_kv_cache_iswa dezer_kv_cache dezer_batch)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_dsv4_state.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_dsv4_plan.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_dsv4.cpp
  LIBS dezer_kv_cache_dsv4 dezer_models runtime_test_memory runtime_test_model dezer_test_context dezer_test_io dezer_test_arch dezer_test_batch dezer_test_support dade_backend_reg runtime_test_fake_gpu)
