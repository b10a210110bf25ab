# The Qwen Image 2.1 runner: a step that reads the recorded prefix beside an
# uncached step of the same model (the runner's weights placed by the
# tests' recording residency manager).
if(TARGET dv_test_support)
  add_executable(bench_dv_qwen_image_21 ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_qwen_image_21.cpp)
  target_link_libraries(bench_dv_qwen_image_21 PRIVATE bench_cpu_graph dv_qwen_image_21 dv_test_support benchmark::benchmark)
endif()
