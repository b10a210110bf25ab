# A generated Qwen3.5 hybrid against a Qwen3 of about the same weight bytes,
# prompt and step rates in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_qwen35 ${CMAKE_CURRENT_SOURCE_DIR}/bench_qwen35.cpp)
  target_link_libraries(bench_qwen35 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
