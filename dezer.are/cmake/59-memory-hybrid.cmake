# The hybrid memories: an attention cache (or a sliding-window pair) beside
# a recurrent memory, driven as one.
dezer_add_component(NAME dezer_memory_hybrid
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-memory-hybrid.cpp
  DEPS dezer_memory_recurrent dezer_kv_cache_iswa dezer_kv_cache)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_memory_hybrid.cpp
  LIBS dezer_memory_hybrid runtime_test_memory dezer_test_io dezer_test_arch dezer_test_support)

# The index-pool memories: a hybrid memory or a sliding-window pair with a
# pooled key cache beside it.
dezer_add_component(NAME dezer_memory_idx
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-memory-hybrid-idx.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-memory-idx-iswa.cpp
  DEPS dezer_memory_hybrid dezer_kv_cache_kpool dezer_kv_cache_iswa dezer_kv_cache)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_memory_idx.cpp
  LIBS dezer_memory_idx dezer_test_kpool runtime_test_memory dezer_test_io dezer_test_arch dezer_test_batch
       dezer_test_support)
