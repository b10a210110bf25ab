# The image worker's build of the tensor library: the f16 product beside a
# plain read of its weights and beside an f32-weight product, and the fused
# rotary application beside the image worker's plain-operator chain
# (dv_blocks) and a plain copy.
add_executable(bench_halden ${CMAKE_CURRENT_SOURCE_DIR}/bench_halden.cpp)
target_link_libraries(bench_halden PRIVATE dade_halden dv_blocks benchmark::benchmark Threads::Threads)
