# The model upscaler: the ESRGAN and MoSR networks, the upscaler context
# (its backends, weight manager, pool and tiled upscale) and the library's
# upscaler entry points; the image road's high-resolution pass loads one for
# its "Model" upscaler. The speech-to-video audio window joins the pipeline
# records' library.
dv_add_component(NAME dv_upscaler
  SOURCES
    ${DV_DIR}/src/model/upscaler/esrgan.cpp
    ${DV_DIR}/src/model/upscaler/mosr.cpp
    ${DV_DIR}/src/upscaler.cpp
  DEPS dv_blocks dv_model_manager dv_model_loader dv_backend dv_tiling dv_support dv_pipeline dv_core)
target_link_libraries(dv_image_entry PUBLIC dv_upscaler)

target_sources(dv_pipeline PRIVATE ${DV_DIR}/src/pipeline/s2v_audio_window.cpp)
runtime_test_sources(dv_tests LIBS dv_pipeline SOURCES ${DV_DIR}/tests/test_s2v_audio_window.cpp)

if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_upscaler.cpp)
endif()

# The networks, the context and the entry points on the fixture writer's
# upscaler sets against tests/reference/upscaler_reference.py (numpy).
runtime_test_sources(dv_model_tests LIBS dv_upscaler dv_fixtures dv_test_support
  SOURCES ${DV_DIR}/tests/test_upscaler.cpp)
runtime_test_entry_properties(dv_model_tests:test_upscaler PROPERTIES TIMEOUT 300)

# The decisive check: the tiny Z-Image set with a "Model" high-resolution
# pass on a seeded ESRGAN x2 file, through new_dv_ctx and generate_image,
# against the numpy pipeline with a numpy RRDB network.
runtime_test_sources(dv_tests LIBS dv_image_entry dv_fixtures dv_test_support SOURCES ${DV_DIR}/tests/test_hires_model_upscaler.cpp)
runtime_gtest_filter_test(NAME dv_hires_model_upscaler_z_image PROGRAM dv_tests FILTER HiresModelUpscaler.ZImage*
  FIXTURES_REQUIRED dv_z_image ENVIRONMENT DV_Z_IMAGE_DIR=${DV_Z_IMAGE_DIR} TIMEOUT 600 FAIL_ON_SKIP)
