# The image worker's int8 product with group rotation beside its F16
# product of the same shape.
add_executable(bench_halden_int8 ${CMAKE_CURRENT_SOURCE_DIR}/bench_halden_int8.cpp)
target_link_libraries(bench_halden_int8 PRIVATE dade_halden benchmark::benchmark Threads::Threads)
