# Hunyuan video's transformer: the token refiner and ByT5 mapper, the
# configuration read from the names and shapes of the weights, the block
# tree of Flux double- and single-stream blocks over 3-D patches, and the
# runner with its host-built rotary table (the vision projector and the
# patch convolution are WAN's).
set(DV_HUNYUAN_VIDEO_DIR ${DV_DIR}/src/model/diffusion/hunyuan_video)
dv_add_component(NAME dv_hunyuan_video
  SOURCES
    ${DV_HUNYUAN_VIDEO_DIR}/hunyuan_video.cpp
    ${DV_HUNYUAN_VIDEO_DIR}/hunyuan_video_runner.cpp
  DEPS dv_wan dv_flux dv_blocks dv_pipeline dv_support)
# Detection on name-and-shape maps in both orders and the refused widths;
# miniatures through the configuration seam against
# tests/reference/hunyuan_video_reference.py (numpy), alone and inside the
# engine's sampling pass; the runner's refusals. In dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_hunyuan_video dv_model_builders dv_engine dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_hunyuan_video.cpp)
runtime_test_entry_properties(dv_model_tests:test_hunyuan_video PROPERTIES TIMEOUT 120)
