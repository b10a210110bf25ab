# Row encoders: f32 values to half, bfloat16 and block-quantised rows, over
# the audio program's build of the tensor library.
audio_add_component(NAME audio_assets_rows
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/row_encoders.cpp
  DEPS dade_pemrik)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_row_encoders.cpp
  LIBS audio_assets_rows audio_test_support)
