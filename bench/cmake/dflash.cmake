# A 16-position DFlash block draft of a 0.1B draft against 16 single-token
# steps of its 0.5B qwen3 target, in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_dflash ${CMAKE_CURRENT_SOURCE_DIR}/bench_dflash.cpp)
  target_link_libraries(bench_dflash PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
