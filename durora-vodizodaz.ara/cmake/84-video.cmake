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
  target_link_libraries(dv_video_tool PRIVATE dv_image_entry ZLIB::ZLIB)
  runtime_python_test(NAME dv_video_tool_cli SCRIPT ${DV_DIR}/tests/dv_video_tool_cli.py
    ARGS $<TARGET_FILE:dv_video_tool> ${DV_SD1_DIR}
    FIXTURES_REQUIRED dv_sd1 TIMEOUT 120)
endif()
