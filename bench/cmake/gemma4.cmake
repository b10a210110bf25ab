# A generated Gemma 4 model of about 0.5B parameters: a 512-token prompt
# pruned against unpruned, and decode steps against a ROdIV model of about
# the same weight bytes, in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_gemma4 ${CMAKE_CURRENT_SOURCE_DIR}/bench_gemma4.cpp)
  target_link_libraries(bench_gemma4 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
