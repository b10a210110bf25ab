# The KL autoencoder's decode of a 32×32 latent at production width beside
# the F32 product rate, and its tiled decode beside the untiled one; the
# decode of a 64×64 latent beside its convolutions as im2col plus OpenBLAS's
# cblas_sgemm (the anchor only; nothing else links it). The runner's
# weights are kept by the tests' recording residency manager.
if(TARGET dv_test_support)
  if(OPENBLAS_FOUND)
    add_executable(bench_dv_kl_vae ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_kl_vae.cpp)
    target_link_libraries(bench_dv_kl_vae PRIVATE bench_cpu_graph dv_kl_vae dv_test_support benchmark::benchmark
                          PkgConfig::OPENBLAS)
  else()
    message(STATUS "bench_dv_kl_vae: OpenBLAS (libopenblas-dev) not found, benchmark not built")
  endif()
endif()
