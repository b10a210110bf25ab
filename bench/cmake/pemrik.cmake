# The audio program's build of the tensor library: i2_s and i8_s products
# beside a plain read of the weights and a q8_0 product, and the fast
# image-to-column beside the shared one.
add_executable(bench_pemrik ${CMAKE_CURRENT_SOURCE_DIR}/bench_pemrik.cpp)
target_link_libraries(bench_pemrik PRIVATE dade_pemrik benchmark::benchmark Threads::Threads)
