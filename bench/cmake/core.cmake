# Row conversions between float and the 16-bit float formats.
add_executable(bench_core ${CMAKE_CURRENT_SOURCE_DIR}/bench_core.cpp)
target_link_libraries(bench_core PRIVATE dade_core benchmark::benchmark)
