# KV cache placement per decode step and mask fill throughput against a
# memset of the same bytes.
add_executable(bench_kv_cache ${CMAKE_CURRENT_SOURCE_DIR}/bench_kv_cache.cpp)
# The model library calls back into the entry library (device counts, load
# mode names); the group lets the static link resolve that cycle.
target_link_libraries(bench_kv_cache PRIVATE dezer_kv_cache dezer_test_arch dezer_test_batch benchmark::benchmark
                                             "$<LINK_GROUP:RESCAN,dezer_model,dezer_rodiv>")
