# DeepSeek V4 memory: host plan work per decode step, and whole-memory state
# save and restore against a memcpy of the same bytes.
add_executable(bench_kv_dsv4 ${CMAKE_CURRENT_SOURCE_DIR}/bench_kv_dsv4.cpp)
target_link_libraries(bench_kv_dsv4 PRIVATE dezer_kv_cache_dsv4 dezer_models dezer_test_batch dezer_test_io
                                            dezer_test_arch benchmark::benchmark dezer_rodiv)
