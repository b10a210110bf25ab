# Whole-cache state save and restore against a memcpy of the same bytes.
add_executable(bench_kv_state ${CMAKE_CURRENT_SOURCE_DIR}/bench_kv_state.cpp)
target_link_libraries(bench_kv_state PRIVATE dezer_kv_cache dezer_models dezer_test_batch dezer_test_io
                                             benchmark::benchmark dezer_rodiv)
