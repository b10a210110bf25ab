# A rank-16 LoRA merged into 57 F16 weights of 3072 x 3072 beside the same
# products through the matrix product alone (the tests' recording residency
# manager keeps the LoRA runner's weights), and a rank-16 run-time LoRA on a
# stack of width-256 linear layers beside the same stack without it.
if(TARGET dv_test_support)
  add_executable(bench_dv_lora ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_lora.cpp)
  target_link_libraries(bench_dv_lora PRIVATE dv_model_manager dv_test_support benchmark::benchmark)
endif()

