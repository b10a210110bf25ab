# LingBot-Video's transformer: its configuration detection and weight
# checks, its block tree with the mixture-of-experts layers, and its runner
# (the timestep embedder is Qwen Image 2.1's).
set(DV_LINGBOT_DIR ${DV_DIR}/src/model/diffusion/lingbot_video)
dv_add_component(NAME dv_lingbot_video
  SOURCES
    ${DV_LINGBOT_DIR}/lingbot_video.cpp
    ${DV_LINGBOT_DIR}/lingbot_video_runner.cpp
  DEPS dv_qwen_image_21 dv_blocks dv_pipeline dv_support)
# Detection, the position ids and rotary table, the miniature against
# tests/reference/lingbot_video_reference.py (numpy), the inputs and weights
# refused. In dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_lingbot_video dv_model_builders dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_lingbot_video.cpp)
runtime_test_entry_properties(dv_model_tests:test_lingbot_video PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_lingbot_video.cpp)
endif()
