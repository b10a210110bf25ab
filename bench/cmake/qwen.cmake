# Generated Qwen3 and Qwen3-MoE models against ROdIV models of the same
# weight bytes (bytes read per token for the experts), prompt and step rates
# in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_qwen ${CMAKE_CURRENT_SOURCE_DIR}/bench_qwen.cpp)
  target_link_libraries(bench_qwen PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
