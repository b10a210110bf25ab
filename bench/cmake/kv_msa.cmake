# The position-space pair: the position mask of a long context against a
# memset of the mask's bytes.
add_executable(bench_kv_msa ${CMAKE_CURRENT_SOURCE_DIR}/bench_kv_msa.cpp)
target_link_libraries(bench_kv_msa PRIVATE dezer_kv_cache_dsa dezer_models dezer_test_batch benchmark::benchmark
                                           dezer_rodiv)
