# GTCRN and RNNoise on 60 s (offline and through a streaming session) beside
# one pass over their weight bytes, and one GTCRN frame beside its graph's
# computation alone. The models come from the audio weight writer of the
# test support, so the program exists only with the tests.
if(TARGET runtime_test_audio_weights)
  add_executable(bench_denoisers ${CMAKE_CURRENT_SOURCE_DIR}/bench_denoisers.cpp)
  target_link_libraries(bench_denoisers PRIVATE audio_models_gtcrn audio_models_rnnoise runtime_test_audio_weights
    audio_test_support
    benchmark::benchmark Threads::Threads)
endif()
