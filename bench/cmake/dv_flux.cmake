# The Flux family's stream blocks at real width beside the same products
# through OpenBLAS's cblas_sgemm (the anchor only; nothing else links it);
# a whole hidden-3072 stage beside its blocks alone; three chained stages
# of a Flux.2 klein-shaped model beside its classic compute (the runner's
# weights placed by the tests' recording residency manager).
if(TARGET dv_test_support)
  if(OPENBLAS_FOUND)
    add_executable(bench_dv_flux ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_flux.cpp)
    target_link_libraries(bench_dv_flux PRIVATE bench_cpu_graph dv_flux dv_flux3 dv_test_support benchmark::benchmark
                          PkgConfig::OPENBLAS)
  else()
    message(STATUS "bench_dv_flux: OpenBLAS (libopenblas-dev) not found, benchmark not built")
  endif()
endif()
