# Varozi3-Nano's text stage at the released widths beside the tensor
# library's products of the same shapes (the runner's weights placed by the
# tests' recording residency manager).
if(TARGET dv_test_support)
  add_executable(bench_dv_varozi3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_varozi3.cpp)
  target_link_libraries(bench_dv_varozi3 PRIVATE bench_cpu_graph dv_varozi3 dv_test_support benchmark::benchmark)
endif()
