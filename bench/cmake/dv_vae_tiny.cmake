# The Hunyuan video autoencoder's temporal tiles beside its whole decode
# (time and peak resident memory), and the tiny image decoder beside the KL
# decoder on one latent. The runners' weights are kept by the tests'
# recording residency manager.
if(TARGET dv_test_support)
  add_executable(bench_dv_vae_tiny ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_vae_tiny.cpp)
  target_link_libraries(bench_dv_vae_tiny PRIVATE bench_cpu_graph dv_hunyuan_vae dv_tiny_vae dv_kl_vae dv_test_support
                        benchmark::benchmark)
endif()
