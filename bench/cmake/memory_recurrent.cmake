# Recurrent memory: slot work per decode step, and whole-memory state save
# and restore against a memcpy of the same bytes.
add_executable(bench_memory_recurrent ${CMAKE_CURRENT_SOURCE_DIR}/bench_memory_recurrent.cpp)
target_link_libraries(bench_memory_recurrent PRIVATE dezer_memory_recurrent dezer_models dezer_test_batch dezer_test_io
                                                     benchmark::benchmark dezer_rodiv)
