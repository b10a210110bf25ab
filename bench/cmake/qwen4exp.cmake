# The qwen4exp PLE row gather from E4M3 part files against plain positioned
# reads of the same rows, and a generated qwen4exp of about 0.5B parameters
# read per token against a ROdIV reading the same weight bytes, in the same
# run.
if(TARGET runtime_test_model)
  add_executable(bench_qwen4exp ${CMAKE_CURRENT_SOURCE_DIR}/bench_qwen4exp_ple.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/bench_qwen4exp_decode.cpp)
  target_link_libraries(bench_qwen4exp PRIVATE dezer_context dezer_models dezer_rodiv runtime_test_model
                        bench_rodiv_model benchmark::benchmark Threads::Threads)
endif()
