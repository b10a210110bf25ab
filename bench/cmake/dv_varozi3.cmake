# The Varozi3-Nano stage models: the text stage at the released widths
# beside the tensor library's products of the same shapes, and the audio
# decoder's chunked decode beside its whole decode. The runners' weights are
# placed by the tests' recording residency manager; the audio decoder's
# names and shapes come from the fixture writer's list.
if(TARGET dv_test_support AND TARGET dv_fixtures)
  add_executable(bench_dv_varozi3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_varozi3.cpp)
  target_link_libraries(bench_dv_varozi3 PRIVATE bench_cpu_graph dv_varozi3 dv_fixtures dv_test_support
                        benchmark::benchmark)
endif()
