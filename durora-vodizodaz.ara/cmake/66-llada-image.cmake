# LLaDA-Image: the single-stream transformer of Z-Image blocks with its
# text-to-image and edit graphs, the configuration detection and the
# runner.
set(DV_LLADA_IMAGE_DIR ${DV_DIR}/src/model/diffusion/llada_image)
dv_add_component(NAME dv_llada_image
  SOURCES
    ${DV_LLADA_IMAGE_DIR}/llada_image.cpp
    ${DV_LLADA_IMAGE_DIR}/llada_image_runner.cpp
  DEPS dv_z_image dv_blocks dv_pipeline dv_support)
# Detection and refusals on catalogues, the position-id tables of both
# graphs, both graphs against tests/reference/llada_image_reference.py
# (numpy), which reads the files the test writes; a whole reduced
# checkpoint through new_dv_ctx, refused for the conditioner's fixed sizes,
# and through the engine with the conditioner built at its sizes, a picture
# against tests/reference/llada_image_pipeline_reference.py.
runtime_test_sources(dv_model_tests
  LIBS dv_llada_image dv_image_entry dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_llada_image.cpp)
runtime_test_entry_properties(dv_model_tests:test_llada_image PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_llada_image.cpp)
endif()
