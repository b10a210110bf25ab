# A generated T5 encoding a 512-token prompt against a ROdIV prompt pass of
# about the same layer weight bytes, in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_t5 ${CMAKE_CURRENT_SOURCE_DIR}/bench_t5.cpp)
  target_link_libraries(bench_t5 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
