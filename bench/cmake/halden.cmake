# The image worker's build of the tensor library: the f16 product beside a
# plain read of its weights and beside an f32-weight product.
add_executable(bench_halden ${CMAKE_CURRENT_SOURCE_DIR}/bench_halden.cpp)
target_link_libraries(bench_halden PRIVATE dade_halden benchmark::benchmark Threads::Threads)
