# GLM-5-next's and Granite-hybrid's decode at 4k and 32k cells against a
# ROdIV decoder reading about as many weight bytes per token, with the KDA
# recurrence's and the pooled-key indexer's share of a step, and the fused
# selection mask against the plain one.
if(TARGET runtime_test_model AND TARGET runtime_test_memory)
  add_executable(bench_glm5_next ${CMAKE_CURRENT_SOURCE_DIR}/bench_glm5_next.cpp)
  target_link_libraries(bench_glm5_next PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        runtime_test_memory benchmark::benchmark Threads::Threads)
endif()
