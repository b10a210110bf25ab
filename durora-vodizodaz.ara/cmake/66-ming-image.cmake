# Ming-Image: the Z-Image trunk over a query and a direct text condition,
# fused or split projections, and its runner.
dv_add_component(NAME dv_ming_image
  SOURCES ${DV_DIR}/src/model/diffusion/ming_image/ming_image.cpp
  DEPS dv_z_image dv_blocks dv_pipeline dv_support)
# Split or fused from the file, the unpadded position rows, both forms
# against tests/reference/ming_image_reference.py (numpy) and the runner's
# refusals; a whole reduced checkpoint through new_dv_ctx, refused for the
# text encoder's fixed sizes, and through the engine with the text encoder
# at its sizes, a picture of both forms against
# tests/reference/ming_image_pipeline_reference.py.
runtime_test_sources(dv_model_tests
  LIBS dv_ming_image dv_image_entry dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_ming_image.cpp)
runtime_test_entry_properties(dv_model_tests:test_ming_image PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_ming_image.cpp)
endif()
