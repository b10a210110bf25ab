# The indexer caches: the main + indexer pair, its sliding-window form and
# the position-space pair with its position inputs.
dezer_add_component(NAME dezer_kv_cache_dsa
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-dsa.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-msa.cpp
  DEPS dezer_kv_cache_iswa dezer_kv_cache)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_dsa.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_msa.cpp
  LIBS dezer_kv_cache_dsa dezer_test_kpool runtime_test_memory dezer_test_io dezer_test_arch dezer_test_support)

# The pooled key cache of pool-selecting indexer layers, its per-batch
# context and the indexer inputs it fills.
dezer_add_component(NAME dezer_kv_cache_kpool
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-kpool.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-kv-cache-kpool-inputs.cpp
  DEPS dezer_kv_cache)

# The pooled key harness: a host pooled-key layer over a pooled key context.
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_kpool STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/rodiv_test_kpool.cpp)
  runtime_test_code(dezer_test_kpool)
  target_include_directories(dezer_test_kpool PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(dezer_test_kpool PUBLIC dezer_kv_cache_kpool dade_backend)
endif()

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_kpool.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv_kpool_context.cpp
  LIBS dezer_kv_cache_kpool dezer_test_kpool dezer_test_io dezer_test_arch dezer_test_batch dezer_test_support)
