# A generated DeepSeek-V2 model of about 0.5B active parameters (absorbed
# latent attention, experts) against a ROdIV model of the same bytes read
# per token, decode rates in the same run, with the cache bytes per cell.
if(TARGET runtime_test_model)
  add_executable(bench_deepseek2 ${CMAKE_CURRENT_SOURCE_DIR}/bench_deepseek2.cpp)
  target_link_libraries(bench_deepseek2 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
