# A generated Hunyuan V4 flash model: decode reading tier-1 Engram parts
# against the model with its in-model table, and the graph build of a
# single-token step against its compute, in the same run.
if(TARGET runtime_test_model)
  add_executable(bench_hy_v4_flash ${CMAKE_CURRENT_SOURCE_DIR}/bench_hy_v4_flash.cpp)
  target_link_libraries(bench_hy_v4_flash PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
