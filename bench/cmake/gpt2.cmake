# A generated GPT-2 of about 0.4B parameters against a ROdIV model of the
# same weight bytes, prompt and step rates in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_gpt2 ${CMAKE_CURRENT_SOURCE_DIR}/bench_gpt2.cpp)
  target_link_libraries(bench_gpt2 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
