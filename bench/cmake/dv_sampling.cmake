# The image worker's sampling: one Euler and one DPM++ 2M step over a 16M
# latent beside memcpy of its bytes per tensor pass, on 1, 2 or all threads,
# RES 2S and DPM++ 2M SDE steps against a STREAM triad over the same bytes
# on 1, 2 and 8 threads, and the Philox and MT19937 normals per second.
add_executable(bench_dv_sampling ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_sampling.cpp)
target_link_libraries(bench_dv_sampling PRIVATE dv_sampling benchmark::benchmark)
