# A generated Step-3.5 model of about 0.5B active parameters against a ROdIV
# model reading the same weight bytes per token, prompt and step rates in the
# same run.
if(TARGET runtime_test_model)
  add_executable(bench_step35 ${CMAKE_CURRENT_SOURCE_DIR}/bench_step35.cpp)
  target_link_libraries(bench_step35 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
