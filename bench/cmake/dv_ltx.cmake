# The LTX-2.5 transformer stage: one block at hidden 1024 from a hop beside
# the tensor library's F32 products of the same shapes, the graph's
# construction time and the position tables of a 6,144-token clip. The
# runner's weights are placed by the tests' recording residency manager.
if(TARGET dv_test_support)
  add_executable(bench_dv_ltx ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_ltx.cpp)
  target_link_libraries(bench_dv_ltx PRIVATE bench_cpu_graph dv_ltx25 dv_ltxav_runner dv_test_support benchmark::benchmark)
endif()
