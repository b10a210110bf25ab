# The language-model text encoder: a 4-layer slice at width 2560, a T5-XXL
# block and a 32-expert layer, each beside the tensor library's products of
# the same shapes.
add_executable(bench_dv_llm_te ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_llm_te.cpp)
target_link_libraries(bench_dv_llm_te PRIVATE bench_cpu_graph dv_llm_te benchmark::benchmark)
