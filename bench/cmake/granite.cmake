# Granite MoE against a ROdIV expert model of the same weight bytes, and
# Granite switch against Granite of the same base weights, decode rates in
# the same run, with the switch's graph-build share.
if(TARGET runtime_test_model)
  add_executable(bench_granite ${CMAKE_CURRENT_SOURCE_DIR}/bench_granite.cpp)
  target_link_libraries(bench_granite PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model bench_rodiv_model
                        benchmark::benchmark Threads::Threads)
endif()
