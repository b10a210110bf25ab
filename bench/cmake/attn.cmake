# Fused attention: decoding over an f16 cache and tiled prefill.
add_executable(bench_attn ${CMAKE_CURRENT_SOURCE_DIR}/bench_attn.cpp)
target_link_libraries(bench_attn PRIVATE dade_cpu_ops_attn dade_ops_model benchmark::benchmark)
