# The MoE expert cache: host-resident experts of the layers a device cannot
# hold, the most used ones kept in device slots and filled inside the
# scheduler's copy hook. Graph building calls it through the expert block, so
# the graph library links it (the two link each other).
dezer_add_component(NAME dezer_moe_cache
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-moe-cache.cpp
  DEPS dezer_graph_context dezer_kv_cache dezer_model dade_backend)
target_link_libraries(dezer_graph_context PUBLIC dezer_moe_cache)

runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_moe_cache_plan.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_moe_cache.cpp
  LIBS dezer_context dezer_moe_cache dezer_rodiv dezer_test_support runtime_test_model runtime_test_fake_gpu
  DEFINITIONS MOE_CACHE_LRU_PY="${PROJECT_SOURCE_DIR}/tests/reference/moe_cache_lru.py")
