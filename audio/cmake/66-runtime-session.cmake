# The session base with its request helpers, and graph capacity selection.
audio_add_component(NAME audio_runtime_session COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/session_base.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/graph_capacity.cpp
  DEPS audio_runtime_records audio_runtime_core audio_text_chunking audio_debug)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_runtime_session.cpp
  LIBS audio_runtime_session audio_test_support)
