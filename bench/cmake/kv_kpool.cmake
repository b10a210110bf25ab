# The pooled key context: the layout update and the indexer inputs of one
# decode, in a small and a large cache.
add_executable(bench_kv_kpool ${CMAKE_CURRENT_SOURCE_DIR}/bench_kv_kpool.cpp)
target_link_libraries(bench_kv_kpool PRIVATE dezer_kv_cache_kpool dezer_test_kpool dezer_models dezer_test_batch
                                             benchmark::benchmark dezer_rodiv)
