# The PixArt transformer: the configuration detection and model arguments,
# the host position table, the block tree and its runner.
set(DV_PIXART_DIR ${DV_DIR}/src/model/diffusion/pixart)
dv_add_component(NAME dv_pixart
  SOURCES
    ${DV_PIXART_DIR}/pixart.cpp
    ${DV_PIXART_DIR}/pixart_runner.cpp
  DEPS dv_blocks dv_pipeline dv_support)
# The lookup, detection and model arguments on catalogues; the position
# table and the model against tests/reference/pixart_reference.py (numpy),
# which reads the files the tests write; the runner's refusals.
runtime_test_sources(dv_model_tests
  LIBS dv_pixart dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_pixart.cpp)
runtime_test_entry_properties(dv_model_tests:test_pixart PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_pixart.cpp)
endif()
