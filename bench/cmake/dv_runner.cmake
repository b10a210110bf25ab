# The image worker's runner: a 24-layer toy model in segments beside the same
# graph whole, the graph-cut cache's copy of a cut output beside memcpy, and
# the runner's own cost on a two-node graph beside its direct computation.
# The toy runner comes from the runtime's test support, so the program exists
# only with the tests.
if(TARGET dv_test_support)
  add_executable(bench_dv_runner ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_runner.cpp)
  target_link_libraries(bench_dv_runner PRIVATE dv_test_support dv_stage dv_image_entry benchmark::benchmark)
endif()
