# The library's entry points: backend start-up, capability and name queries,
# the model loads and the split-file names.
dezer_add_component(NAME dezer_rodiv
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv.cpp
  DEPS dezer_model dezer_loader dezer_chat dade_backend_reg)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_entry.cpp
  LIBS dezer_rodiv dezer_test_support)
