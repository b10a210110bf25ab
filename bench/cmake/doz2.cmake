# The song front end: loading the full tiktoken vocabulary (151,643 lines,
# written by the audio weight writer of the test support from the committed
# Qwen2 rules) beside a plain read of the file, and one sampler step over
# the default model's 184,704 logits at top_k 100 beside one maximum search
# over them. The vocabulary writer is test support, so the program exists
# only with the tests.
if(TARGET runtime_test_audio_weights)
  add_executable(bench_doz2 ${CMAKE_CURRENT_SOURCE_DIR}/bench_doz2.cpp)
  target_compile_definitions(bench_doz2 PRIVATE
    BENCH_QWEN2_MERGES="${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party/qwen2_merges.txt")
  target_link_libraries(bench_doz2 PRIVATE audio_models_doz2 runtime_test_audio_weights benchmark::benchmark
    Threads::Threads)
endif()
