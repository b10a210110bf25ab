# A generated EXAONE-MoE of about 0.5B active parameters against a ROdIV
# reading the same weight bytes per token, step and prompt rates in the
# same run.
if(TARGET runtime_test_model)
  add_executable(bench_exaone_moe ${CMAKE_CURRENT_SOURCE_DIR}/bench_exaone_moe.cpp)
  target_link_libraries(bench_exaone_moe PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model
                        bench_rodiv_model benchmark::benchmark Threads::Threads)
endif()
