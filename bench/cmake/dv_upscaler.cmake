# ESRGAN x4 with 23 blocks on a 256 x 256 image beside the F32 product rate,
# and tiled (tiles of 128, a quarter overlap) beside untiled. The runner's
# weights are kept by the tests' recording residency manager.
if(TARGET dv_test_support)
  add_executable(bench_dv_upscaler ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_upscaler.cpp)
  target_link_libraries(bench_dv_upscaler PRIVATE bench_cpu_graph dv_upscaler dv_test_support benchmark::benchmark)
endif()
