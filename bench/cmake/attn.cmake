# Fused attention: decoding over an f16 cache (on a team of threads of its
# own and through the CPU backend) and tiled prefill.
add_executable(bench_attn ${CMAKE_CURRENT_SOURCE_DIR}/bench_attn.cpp)
target_link_libraries(bench_attn PRIVATE dade_backend_reg dade_cpu_ops_attn dade_ops_model benchmark::benchmark)
