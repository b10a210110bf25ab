# The whole song road on the tiny song set with the full-size autoencoder:
# 32 semantic tokens from plan to audio as a real-time factor at one and
# four threads. The set comes from the audio weight writer of the test
# support, so the program exists only with the tests.
if(TARGET runtime_test_audio_weights)
  add_executable(bench_doz2_song_road ${CMAKE_CURRENT_SOURCE_DIR}/bench_doz2_song_road.cpp)
  target_link_libraries(bench_doz2_song_road PRIVATE audio_models_doz2_song runtime_test_audio_weights
    dade_pemrik benchmark::benchmark Threads::Threads)
  target_compile_definitions(bench_doz2_song_road PRIVATE
    AUDIO_QWEN2_MERGES="${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party/qwen2_merges.txt")
endif()
