# Log sink, formatting and text helpers, files, memory maps and memory locks
# over a thin operating-system layer; the writers and readers of saved state.
dezer_add_component(NAME dezer_base COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-impl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-os.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-mmap.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-state-io.cpp
  DEPS dade_gguf dade_backend)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_impl.cpp
  LIBS dezer_base dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_mmap.cpp
  LIBS dezer_base dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_state_io.cpp
  LIBS dezer_base dezer_test_support runtime_test_fake_gpu dade_backend_reg dade_cpu)
