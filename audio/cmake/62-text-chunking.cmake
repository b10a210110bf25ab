# Text chunking in four modes, with its option overrides.
audio_add_component(NAME audio_text_chunking
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/text/chunking.cpp
  DEPS audio_runtime_records audio_io_files)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_text_chunking.cpp
  LIBS audio_text_chunking audio_test_support)
