# Names of architectures, metadata keys and tensors; architecture capabilities.
dezer_add_component(NAME dezer_arch COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-arch.cpp
  DEPS dezer_base)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_arch.cpp
  LIBS dezer_arch dezer_test_support)
