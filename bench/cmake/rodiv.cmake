# A generated ROdIV model of about 0.5B parameters decoded through the
# inference context: prompt and single-token rates beside the read-bandwidth
# bound. The model generator comes from the test tree.
if(TARGET runtime_test_model)
  add_executable(bench_rodiv ${CMAKE_CURRENT_SOURCE_DIR}/bench_rodiv.cpp)
  target_link_libraries(bench_rodiv PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
