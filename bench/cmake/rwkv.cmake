# A generated RWKV-7 against a ROdIV of about the same weight bytes, prompt
# and step rates in the same run, and the WKV-7 recurrence alone at the
# model's shape.
if(TARGET runtime_test_model)
  add_executable(bench_rwkv ${CMAKE_CURRENT_SOURCE_DIR}/bench_rwkv.cpp)
  target_link_libraries(bench_rwkv PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        dade_cpu benchmark::benchmark Threads::Threads)
endif()
