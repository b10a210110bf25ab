# Whisper-style features of a WAV file against a numpy reading of the
# feature definition with the published whisper-tiny front-end
# configuration, fetched from the model hub (label `hub`, skipped when the
# hub refuses).
if(RUNTIME_BUILD_TESTS)
  add_executable(whisper-features ${CMAKE_CURRENT_SOURCE_DIR}/tests/whisper_features_tool.cpp)
  target_link_libraries(whisper-features PRIVATE audio_dsp)
endif()
runtime_add_hub_test(NAME audio_hub_whisper_features
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/hub_whisper_features.py
          $<TARGET_FILE:whisper-features> ${CMAKE_CURRENT_BINARY_DIR}/audio_hub_whisper_features_tmp
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 120)
