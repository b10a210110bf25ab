# Voice activity over a 10-minute recording: Silero offline per chunk beside
# its chunk graph's computation alone, MarbleNet beside its STFT alone, and
# the resident peak of each. The models come from the audio weight writer
# of the test support, so the program exists only with the tests.
if(TARGET runtime_test_audio_weights)
  add_executable(bench_vad ${CMAKE_CURRENT_SOURCE_DIR}/bench_vad.cpp)
  target_link_libraries(bench_vad PRIVATE audio_models_vad runtime_test_audio_weights benchmark::benchmark Threads::Threads)
endif()
