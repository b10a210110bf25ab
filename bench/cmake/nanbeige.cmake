# A generated Nanbeige model (8 physical layers in 3 loops) against a ROdIV
# model of 24 layers of the same shape, prompt and step rates in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_nanbeige ${CMAKE_CURRENT_SOURCE_DIR}/bench_nanbeige.cpp)
  target_link_libraries(bench_nanbeige PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
