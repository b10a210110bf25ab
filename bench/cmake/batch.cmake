# Batch validation and splitting per token, and the graph reuse check against
# rebuilding the graph.
add_executable(bench_batch ${CMAKE_CURRENT_SOURCE_DIR}/bench_batch.cpp)
target_link_libraries(bench_batch PRIVATE dezer_graph_context dezer_rodiv benchmark::benchmark)
