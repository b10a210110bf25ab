# A generated Kimi Linear against a ROdIV reading about the same weight
# bytes per token, prompt and step rates in the same run, and the KDA
# recurrence alone at the model's shape.
if(TARGET runtime_test_model)
  add_executable(bench_kimi ${CMAKE_CURRENT_SOURCE_DIR}/bench_kimi.cpp)
  target_link_libraries(bench_kimi PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        dade_cpu benchmark::benchmark Threads::Threads)
endif()
