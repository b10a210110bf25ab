# DeepSeek-V4's decode at 4k cells against a ROdIV decoder reading as many
# weight bytes per token, with the compressors' and the indexer's share of
# a step, and the fused hyper-connection switches against the plain graph.
if(TARGET runtime_test_model AND TARGET runtime_test_memory)
  add_executable(bench_deepseek4 ${CMAKE_CURRENT_SOURCE_DIR}/bench_deepseek4.cpp)
  target_link_libraries(bench_deepseek4 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        runtime_test_memory benchmark::benchmark Threads::Threads)
endif()
