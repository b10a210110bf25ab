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

# generate_video through dv_video_tool on the fixture writer's
# "lingbot-video" set (written once per test run): the frames, their size,
# their determinism and their seed.
set(DV_LINGBOT_SET_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixture-lingbot-video)
runtime_fixture_set(NAME dv_fixture_lingbot_video FIXTURE dv_lingbot_video DIR ${DV_LINGBOT_SET_DIR}
  SETS lingbot-video TIMEOUT 120)
runtime_python_test(NAME dv_video_tool_lingbot SCRIPT ${DV_DIR}/tests/dv_video_tool_lingbot.py
  ARGS $<TARGET_FILE:dv_video_tool> ${DV_LINGBOT_SET_DIR}
  PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/reference
  FIXTURES_REQUIRED dv_lingbot_video TIMEOUT 120)
