# Chunk planning for long recordings: the speech-based planner.
audio_add_component(NAME audio_chunk_planning
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/chunk_planning.cpp
  DEPS audio_runtime_records)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_chunk_planning.cpp
  LIBS audio_chunk_planning)
