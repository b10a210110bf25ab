# Subtitles: word timestamps grouped into SubRip blocks.
audio_add_component(NAME audio_text_subtitles COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/text/subtitle.cpp
  DEPS audio_runtime_records)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_text_subtitles.cpp
  LIBS audio_text_subtitles)
