# MOSS-Image's transformer: its configuration detection, its text and main
# blocks with the capped activations, and its runner with the four-axis
# rotary table and the sinusoidal timestep input.
set(DV_MOSS_IMAGE_DIR ${DV_DIR}/src/model/diffusion/moss_image)
dv_add_component(NAME dv_moss_image
  SOURCES
    ${DV_MOSS_IMAGE_DIR}/moss_image.cpp
    ${DV_MOSS_IMAGE_DIR}/moss_image_runner.cpp
  DEPS dv_blocks dv_pipeline dv_support)
# Detection, the position ids and timestep input, the activations, the
# model against tests/reference/moss_image_reference.py (numpy), the skip
# list and its cut marks, the runner's refusals and its factory in the
# builders' table; a whole checkpoint without its tokenizer file refused.
# In dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_moss_image dv_model_builders dv_engine dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_moss_image.cpp)
runtime_test_entry_properties(dv_model_tests:test_moss_image PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_moss_image.cpp)
endif()
# MOSS-Image over frames: a classic "load" of the tiny set is refused for
# the Qwen3.5 tokenizer file "load" cannot carry.
runtime_frame_test(NAME halden_moss_image_load WORKER halden WRITER fixture_writer
  SCRIPT ${CMAKE_SOURCE_DIR}/packages/zizor-runtime/src/cpp/tests/halden_tokenizer_file_load.py ARGS moss-image
  TIMEOUT 120)
