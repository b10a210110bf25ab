# Decoding through the CPU backend: tiny-node graphs and decode-shaped block
# graphs, quiet and with competing processes.
add_executable(bench_decode ${CMAKE_CURRENT_SOURCE_DIR}/bench_decode.cpp)
target_link_libraries(bench_decode PRIVATE dade_backend_reg dade_cpu_ops_attn dade_ops_model dade_ops_basic benchmark::benchmark)
