# One IDOL joint block: chunked attention beside flash attention, and the
# fused rotary application beside its plain-operator fallback; one octree
# decoder level against the F32 product rate of the same run.
if(TARGET dv_test_support)
  add_executable(bench_dv_idol ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_idol.cpp)
  target_link_libraries(bench_dv_idol PRIVATE bench_cpu_graph dv_idol dv_test_support benchmark::benchmark)
endif()
