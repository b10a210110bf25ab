# The Fibo2 stage call's host work on the hop at the published geometry
# beside memcpy of the same bytes.
add_executable(bench_dv_fibo2 ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_fibo2.cpp)
target_link_libraries(bench_dv_fibo2 PRIVATE dv_fibo2 benchmark::benchmark)
