# The language-model encoder's vision tower: a 1024 x 1024 picture through a
# 32-block windowed tower of width 1280, beside the tensor library's products
# of the blocks' weight shapes.
add_executable(bench_dv_llm_vision ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_llm_vision.cpp)
target_link_libraries(bench_dv_llm_vision PRIVATE bench_cpu_graph dv_llm_te dv_test_support benchmark::benchmark)
