# KV cache placement per decode step and mask fill throughput against a
# memset of the same bytes.
add_executable(bench_kv_cache ${CMAKE_CURRENT_SOURCE_DIR}/bench_kv_cache.cpp)
target_link_libraries(bench_kv_cache PRIVATE dezer_kv_cache dezer_models dezer_test_batch benchmark::benchmark
                                             dezer_rodiv)
