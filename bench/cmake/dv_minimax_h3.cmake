# One MiniMax-H3 block beside the tensor library's F32 products of its
# weight shapes, over 4 and over 64 modulation spans (the runner's weights
# placed by the tests' recording residency manager).
if(TARGET dv_test_support)
  add_executable(bench_dv_minimax_h3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_minimax_h3.cpp)
  target_link_libraries(bench_dv_minimax_h3 PRIVATE bench_cpu_graph dv_minimax_h3 dv_test_support benchmark::benchmark)
endif()
