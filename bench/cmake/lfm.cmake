# A generated LFM2 and a generated Jamba, each against a ROdIV of about the
# same weight bytes, step and prompt rates in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_lfm ${CMAKE_CURRENT_SOURCE_DIR}/bench_lfm.cpp)
  target_link_libraries(bench_lfm PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
