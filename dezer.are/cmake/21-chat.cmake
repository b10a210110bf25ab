# Built-in chat formats: names, recognition of a template's source text and
# the prompt writers, with the two C entry points.
dezer_add_component(NAME dezer_chat COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-chat.cpp
  DEPS dade_backend)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_chat.cpp
  LIBS dezer_chat dezer_test_support)
