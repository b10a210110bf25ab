# The UNet: one SD 1.x level-0 step (residual block and spatial transformer
# at width 320) beside the F32 product of the same operations, flash
# attention on and off, with the step's peak compute memory.
add_executable(bench_dv_unet ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_unet.cpp)
target_link_libraries(bench_dv_unet PRIVATE bench_cpu_graph dv_unet benchmark::benchmark)
