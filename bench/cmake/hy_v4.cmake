# A generated Hunyuan V4 model of about 0.5B active parameters: the graph
# build of a single-token step against its compute, and a split over two
# stages against the whole model, in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_hy_v4 ${CMAKE_CURRENT_SOURCE_DIR}/bench_hy_v4.cpp)
  target_link_libraries(bench_hy_v4 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
