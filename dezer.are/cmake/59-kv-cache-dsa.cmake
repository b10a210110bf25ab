# The indexer caches: the main + indexer pair, its sliding-window form and
# the position-space pair with its position inputs.
dezer_add_component(NAME dezer_kv_cache_dsa
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-dsa.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-msa.cpp
  DEPS dezer_kv_cache_iswa dezer_kv_cache)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_dsa.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_msa.cpp
  LIBS dezer_kv_cache_dsa runtime_test_memory dezer_test_io dezer_test_arch dezer_test_support)

# The pooled key cache of pool-selecting indexer layers.
dezer_add_component(NAME dezer_kv_cache_kpool
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-kpool.cpp
  DEPS dezer_kv_cache)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_kpool.cpp
  LIBS dezer_kv_cache_kpool dezer_test_io dezer_test_arch dezer_test_support)
