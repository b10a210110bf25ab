# One WAN transformer block with flash and with chunked attention, in the
# same run, against the rate of its own weight products.
if(TARGET dv_wan)
  add_executable(bench_dv_wan ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_wan.cpp)
  target_link_libraries(bench_dv_wan PRIVATE bench_cpu_graph dv_wan benchmark::benchmark)
endif()
