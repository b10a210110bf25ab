# A generated Mamba2 against a ROdIV of about the same weight bytes, prompt
# and step rates in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_mamba ${CMAKE_CURRENT_SOURCE_DIR}/bench_mamba.cpp)
  target_link_libraries(bench_mamba PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
