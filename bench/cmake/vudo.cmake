# The clef decision model's annotated batch against a qwen35 prompt of the
# same stack weights, rates and the graph's share in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_vudo ${CMAKE_CURRENT_SOURCE_DIR}/bench_vudo.cpp)
  target_link_libraries(bench_vudo PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
