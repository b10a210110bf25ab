# A generated gpt-oss model of about 0.5B parameters against a ROdIV expert
# model of the same weight bytes, prompt and step rates in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_gpt_oss ${CMAKE_CURRENT_SOURCE_DIR}/bench_gpt_oss.cpp)
  target_link_libraries(bench_gpt_oss PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
