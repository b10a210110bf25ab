# Riri-3B's model: its configuration detection, its block tree (the trunk,
# the fixed text embedder, the pixel stage; the embedders, feed-forward
# and final layer are PixelDiT's) and its runner with the host position
# tables and the text mask.
set(DV_RIRI_DIR ${DV_DIR}/src/model/diffusion/riri)
dv_add_component(NAME dv_riri
  SOURCES
    ${DV_RIRI_DIR}/riri.cpp
    ${DV_RIRI_DIR}/riri_runner.cpp
  DEPS dv_pixeldit dv_blocks dv_pipeline dv_support)
# Detection on name-and-shape catalogues, the refusals, the host tables and
# the runner's refusals on a data-less map; the model against
# tests/reference/riri_reference.py (numpy) at reduced text sizes; the
# runner on the full text embedder against it (slow). In dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_riri dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_riri.cpp)
runtime_test_entry_properties(dv_model_tests:test_riri PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_riri.cpp)
endif()
# The runner over the family's full-size text embedder against numpy:
# slow, the embedder's 53 million weights run in the test and in numpy.
runtime_test_sources(dv_model_tests
  LIBS dv_riri dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_riri_full.cpp)
runtime_test_entry_properties(dv_model_tests:test_riri_full PROPERTIES
  LABELS slow COST ${RUNTIME_SLOW_TEST_COST} TIMEOUT 300)
