# The video road: host tensor fills in the core, the audio downmix and
# resampling and the audio-video latent packing in the request steps'
# library, and the road itself (latent preparation, stages, outputs and the
# engine seam) beside the image road in the library entry.
target_sources(dv_core PRIVATE ${DV_DIR}/src/core/tensor_fill.cpp)
target_sources(dv_generation PRIVATE
  ${DV_DIR}/src/runtime/audio_resample.cpp
  ${DV_DIR}/src/pipeline/av_latent_packing.cpp)
set_source_files_properties(${DV_DIR}/src/runtime/audio_resample.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
target_sources(dv_image_entry PRIVATE
  ${DV_DIR}/src/pipeline/video_latents.cpp
  ${DV_DIR}/src/pipeline/video_generation.cpp
  ${DV_DIR}/src/pipeline/video_engine.cpp)

# Against reference/audio_resample_reference.py (numpy) and known values;
# the packing against plain loops; the road's steps and branches on the
# recording fake engine of tests/support/fake_video_engine.h. A program of
# its own beside the library entry it drives.
runtime_add_test(NAME dv_video_tests
  SOURCES
    ${DV_DIR}/tests/support/fake_generation_engine.cpp
    ${DV_DIR}/tests/support/fake_video_engine.cpp
    ${DV_DIR}/tests/test_audio_resample.cpp
    ${DV_DIR}/tests/test_av_latent_packing.cpp
    ${DV_DIR}/tests/test_video_latents.cpp
    ${DV_DIR}/tests/test_video_generation.cpp
  LIBS dv_image_entry dv_generation dv_engine)
if(RUNTIME_BUILD_TESTS)
  target_include_directories(dv_video_tests PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(dv_video_tests PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
                             DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
endif()

# The test tree's caller of the video road: a model set's folder in, each
# frame a PNG and the sound a WAV out (scripts/halden-video-demo builds it);
# its calls and refusals on the fixture writer's SD 1.x set (fixture dv_sd1
# of the generation fragment), which generate_video refuses as a picture
# model.
if(RUNTIME_BUILD_TESTS)
  add_executable(dv_video_tool ${DV_DIR}/tests/dv_video_tool_main.cpp)
  runtime_test_code(dv_video_tool)
  target_include_directories(dv_video_tool PRIVATE ${DV_DIR}/tests)
  target_include_directories(dv_video_tool PRIVATE ${DV_DIR}/tests/support)
  target_link_libraries(dv_video_tool PRIVATE dv_image_entry ZLIB::ZLIB runtime_closest)
  runtime_python_test(NAME dv_video_tool_cli SCRIPT ${DV_DIR}/tests/dv_video_tool_cli.py
    ARGS $<TARGET_FILE:dv_video_tool> ${DV_SD1_DIR}
    FIXTURES_REQUIRED dv_sd1 TIMEOUT 120)
endif()

# The video road over fixture writer sets loaded as a caller loads them,
# with the WAN transformer and the motion modules built at the sets' sizes
# (tests/support/fixture_size_factories.h, through
# new_dv_ctx_with_factories): the AnimateDiff dispatch on the
# "sd1-animatediff" set in a program of its own, and the "wan-t2v" set's
# mutants through dv_video_tool_fixture_sizes (the tool built with that
# registry); the set's frames through dv_video_tool, the library's own road,
# against tests/reference/wan_t2v_pipeline_reference.py (numpy).
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_video_road.cpp)
endif()
runtime_add_test(NAME dv_video_set_tests
  SOURCES ${DV_DIR}/tests/test_video_sets.cpp
  LIBS dv_image_entry dv_fixtures dv_test_support)
runtime_test_entry_properties(dv_video_set_tests:test_video_sets PROPERTIES TIMEOUT 600)
if(RUNTIME_BUILD_TESTS)
  target_include_directories(dv_video_set_tests PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(dv_video_set_tests PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
                             DV_REFERENCE_DIR="${DV_DIR}/tests/reference")

  add_executable(dv_video_tool_fixture_sizes ${DV_DIR}/tests/dv_video_tool_main.cpp)
  runtime_test_code(dv_video_tool_fixture_sizes)
  target_include_directories(dv_video_tool_fixture_sizes PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(dv_video_tool_fixture_sizes PRIVATE DV_VIDEO_TOOL_FIXTURE_SIZES)
  target_link_libraries(dv_video_tool_fixture_sizes PRIVATE dv_image_entry dv_fixtures ZLIB::ZLIB runtime_closest)

  set(DV_WAN_T2V_SET_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixture-wan-t2v)
  runtime_fixture_set(NAME dv_fixture_wan_t2v FIXTURE dv_wan_t2v DIR ${DV_WAN_T2V_SET_DIR} SETS wan-t2v TIMEOUT 120)
  runtime_python_test(NAME dv_video_tool_wan SCRIPT ${DV_DIR}/tests/dv_video_tool_wan.py
    ARGS $<TARGET_FILE:dv_video_tool> ${DV_WAN_T2V_SET_DIR} ${DV_DIR}/src/tokenizers/third_party
         ${RUNTIME_PYTHON}
    PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/reference
    FIXTURES_REQUIRED dv_wan_t2v TIMEOUT 900)
  # The same set with one tensor of a file changed at a time: every run
  # answered with a status, none stopped by a signal.
  runtime_python_test(NAME dv_video_tool_mutants SCRIPT ${DV_DIR}/tests/dv_video_tool_mutants.py
    ARGS $<TARGET_FILE:dv_video_tool_fixture_sizes> ${DV_WAN_T2V_SET_DIR}
    FIXTURES_REQUIRED dv_wan_t2v TIMEOUT 300)
endif()
