# The MiniMax-H3 chunk walk's overlap over sleeping fakes, and the host
# memory a tiny decoder's chunked decode holds. The runner's weights are
# kept by the tests' recording residency manager.
if(TARGET dv_test_support)
  add_executable(bench_dv_minimax_h3_vae ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_minimax_h3_vae.cpp)
  target_link_libraries(bench_dv_minimax_h3_vae PRIVATE bench_cpu_graph dv_minimax_h3_vae dv_test_support
                        benchmark::benchmark)
endif()
