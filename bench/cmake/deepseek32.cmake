# DeepSeek-V3.2's sparse decode at 4k and 32k cells against DeepSeek-V2 of
# the same weights, with the indexer's share of a step.
if(TARGET runtime_test_model AND TARGET runtime_test_memory)
  add_executable(bench_deepseek32 ${CMAKE_CURRENT_SOURCE_DIR}/bench_deepseek32.cpp)
  target_link_libraries(bench_deepseek32 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        runtime_test_memory benchmark::benchmark Threads::Threads)
endif()
