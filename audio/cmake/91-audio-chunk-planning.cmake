# Chunk planning for long recordings: the fixed, speech-based (from segments
# or by running an offline voice-activity session) and quiet-energy
# planners, the slice, the chunk windows, copies and overlap-add, and the
# merging of per-chunk results.
audio_add_component(NAME audio_chunk_planning
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/chunk_planning.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/chunk_overlap.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/chunk_merge.cpp
  DEPS audio_runtime_records audio_runtime_session audio_debug)

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_chunk_planning.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_chunk_overlap.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_chunk_merge.cpp
  LIBS audio_chunk_planning audio_test_support)

# The session-driven speech plan on a generated Silero model.
runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_chunk_planning_vad.cpp
  LIBS audio_chunk_planning audio_models_vad audio_test_support runtime_test_audio_weights
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests)
