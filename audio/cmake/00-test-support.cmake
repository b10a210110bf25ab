# Helpers shared by the audio engine's tests: scratch directories and
# running the Python references.
if(RUNTIME_BUILD_TESTS)
  add_library(audio_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_test_util.cpp)
  target_include_directories(audio_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(audio_test_support PUBLIC GTest::gtest PRIVATE runtime_test_python)
  runtime_test_code(audio_test_support)
endif()

# The audio weight writer of the shared test support: seeded tensors as
# safetensors files, GGUF packages with "pemrik.*" keys and sharded indexes,
# voice-activity model directories (Silero, MarbleNet) and song model
# directories (the doz2 sidecars and vocabulary), the song autoencoder's
# tensors and the speech enhancers' weight files.
if(RUNTIME_BUILD_TESTS)
  add_library(runtime_test_audio_weights STATIC ${PROJECT_SOURCE_DIR}/tests/support/audio_weights.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/audio_vad_models.cpp ${PROJECT_SOURCE_DIR}/tests/support/audio_song_models.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/audio_song_weights.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/audio_enhance_models.cpp)
  target_include_directories(runtime_test_audio_weights PUBLIC ${PROJECT_SOURCE_DIR}/tests/support ${AUDIO_INCLUDE_DIRS})
  target_link_libraries(runtime_test_audio_weights PUBLIC runtime_test_gguf_pemrik audio_io_weights)
  runtime_test_code(runtime_test_audio_weights)
endif()
