# inkling2_loop's decode against the 0.5B ROdIV anchor reading about as many
# weight bytes per token, at the fusion level of the process.
if(TARGET runtime_test_model)
  add_executable(bench_inkling2 ${CMAKE_CURRENT_SOURCE_DIR}/bench_inkling2.cpp)
  target_link_libraries(bench_inkling2 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
