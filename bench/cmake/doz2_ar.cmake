# The song language model's decode at full width (28 layers, hidden 2048,
# q8_0) beside a read of its weights, and one guided two-row step beside two
# single steps.
add_executable(bench_doz2_ar ${CMAKE_CURRENT_SOURCE_DIR}/bench_doz2_ar.cpp)
target_link_libraries(bench_doz2_ar PRIVATE audio_models_doz2_ar audio_modules audio_core dade_pemrik
  benchmark::benchmark Threads::Threads)
