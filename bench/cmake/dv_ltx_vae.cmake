# The LTX video autoencoder's streamed temporal decode beside its one-graph
# decode (time and peak compute memory, at 9 and 17 latent frames). The
# runner's weights are kept by the tests' recording residency manager, its
# catalogue drawn by the fixture writer's LTX records.
if(TARGET dv_test_support AND TARGET dv_fixtures)
  add_executable(bench_dv_ltx_vae ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_ltx_vae.cpp)
  target_include_directories(bench_dv_ltx_vae PRIVATE ${CMAKE_SOURCE_DIR}/durora-vodizodaz.ara/tests/support)
  target_link_libraries(bench_dv_ltx_vae PRIVATE bench_cpu_graph dv_ltx_vae dv_fixtures dv_test_support
                        benchmark::benchmark)
endif()
