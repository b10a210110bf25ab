# MiniMax-01's decode at 8k cells against a ROdIV of the same weight bytes,
# and MiniMax-M3's 4k prompt with MSA against dense attention on the same
# model.
if(TARGET runtime_test_model AND TARGET runtime_test_memory)
  add_executable(bench_minimax ${CMAKE_CURRENT_SOURCE_DIR}/bench_minimax.cpp)
  target_link_libraries(bench_minimax PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        runtime_test_memory benchmark::benchmark Threads::Threads)
endif()
