# The image worker's sampling pass: the engine's per-step host work around a
# runner that returns its input, beside one latent-sized copy.
add_executable(bench_dv_engine ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_engine.cpp)
target_link_libraries(bench_dv_engine PRIVATE dv_engine benchmark::benchmark)
