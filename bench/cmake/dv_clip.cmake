# The CLIP text encoder: one 77-token chunk through a full-size CLIP-L beside
# the tensor library's products of the same shapes.
add_executable(bench_dv_clip ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_clip.cpp)
target_link_libraries(bench_dv_clip PRIVATE bench_cpu_graph dv_clip_te benchmark::benchmark)
