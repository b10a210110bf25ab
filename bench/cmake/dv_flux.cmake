# The Flux family's stream blocks: a Flux.2-shaped double and single block
# beside the F16 products of the same shapes.
add_executable(bench_dv_flux ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_flux.cpp)
target_link_libraries(bench_dv_flux PRIVATE dv_flux benchmark::benchmark)
