# DeepFilterNet2 on 10 s of 48 kHz noise (real-time factor at one and at
# all threads), and the graph build for 202 frames beside that graph's
# computation alone. The model comes from the audio weight writer of the
# test support, so the program exists only with the tests.
if(TARGET runtime_test_audio_weights)
  add_executable(bench_deepfilternet2 ${CMAKE_CURRENT_SOURCE_DIR}/bench_deepfilternet2.cpp)
  target_link_libraries(bench_deepfilternet2 PRIVATE audio_models_deepfilternet2 runtime_test_audio_weights
    benchmark::benchmark Threads::Threads)
endif()
