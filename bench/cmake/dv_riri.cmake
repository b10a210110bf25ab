# Riri-3B's per-step host inputs for a 512 x 512 image against one trunk
# block at hidden 256, in the same run.
if(TARGET dv_riri)
  add_executable(bench_dv_riri ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_riri.cpp)
  target_link_libraries(bench_dv_riri PRIVATE bench_cpu_graph dv_riri benchmark::benchmark)
endif()
