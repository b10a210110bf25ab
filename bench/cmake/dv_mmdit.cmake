# One SD3.5-large-shaped MMDiT joint block beside the Flux.2 double block of
# the same width, in the same run.
if(TARGET dv_mmdit)
  add_executable(bench_dv_mmdit ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_mmdit.cpp)
  target_link_libraries(bench_dv_mmdit PRIVATE bench_cpu_graph dv_mmdit dv_flux benchmark::benchmark)
endif()
