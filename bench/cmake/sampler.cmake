# Host sampling over vocabulary-sized candidate arrays beside copying them.
add_executable(bench_sampler ${CMAKE_CURRENT_SOURCE_DIR}/bench_sampler.cpp)
target_link_libraries(bench_sampler PRIVATE dezer_sampler benchmark::benchmark)
