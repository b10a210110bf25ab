# The Flux family's stream blocks: a Flux.2-shaped double and single block
# beside the F16 products of the same shapes; three chained stages of a
# Flux.2 klein-shaped model beside its classic compute (the runner's
# weights placed by the tests' recording residency manager).
if(TARGET dv_test_support)
  add_executable(bench_dv_flux ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_flux.cpp)
  target_link_libraries(bench_dv_flux PRIVATE bench_cpu_graph dv_flux dv_test_support benchmark::benchmark)
endif()
