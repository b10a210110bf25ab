# FlashSR's CPU path beside its graph path on one second of 16 kHz input.
# The model comes from the audio weight writer of the test support, so the
# program exists only with the tests.
if(TARGET runtime_test_audio_weights)
  add_executable(bench_flashsr ${CMAKE_CURRENT_SOURCE_DIR}/bench_flashsr.cpp)
  target_link_libraries(bench_flashsr PRIVATE audio_models_flashsr runtime_test_audio_weights audio_test_support
    benchmark::benchmark Threads::Threads)
endif()
