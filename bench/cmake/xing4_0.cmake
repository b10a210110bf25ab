# A generated xing4_0 model (streams and latent attention) against a ROdIV
# model reading about the same weight bytes per token, prompt and step rates
# in the same run, and the fused stream nodes against the plain graph.
if(TARGET runtime_test_model)
  add_executable(bench_xing4_0 ${CMAKE_CURRENT_SOURCE_DIR}/bench_xing4_0.cpp)
  target_link_libraries(bench_xing4_0 PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
