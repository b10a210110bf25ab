# Runtime records and the task vocabulary, the voice-model interfaces, named
# model assets and session option parsing.
audio_add_component(NAME audio_runtime_records COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/records.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/voice_model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/named_assets.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/options.cpp
  DEPS audio_core audio_io_files audio_assets_sources)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_runtime_records.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_runtime_options.cpp
  LIBS audio_runtime_records audio_test_support)
