# The WAN autoencoder's stateful tiled decode beside its whole decode (time
# and peak compute memory), and its causal convolution beside the F32
# product rate. The runner's weights are kept by the tests' recording
# residency manager.
if(TARGET dv_test_support)
  add_executable(bench_dv_wan_vae ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_wan_vae.cpp)
  target_link_libraries(bench_dv_wan_vae PRIVATE bench_cpu_graph dv_wan_vae dv_test_support benchmark::benchmark)
endif()
