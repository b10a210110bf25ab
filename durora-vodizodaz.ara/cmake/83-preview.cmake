# Previews while a picture samples: the projection tables (written by
# scripts/fit-preview-tables), the projection routine and the engine's
# preview points, in the engine's library.
target_sources(dv_engine PRIVATE
  ${DV_DIR}/src/pipeline/preview.cpp
  ${DV_DIR}/src/pipeline/preview_tables.cpp
  ${DV_DIR}/src/pipeline/diffusion_engine_preview.cpp)

# Against tests/reference/preview_reference.py (numpy): every family's
# projection, the dispatch and its refusals; through the library on the
# tiny Z-Image set (the fixture dv_z_image of 81-generation.cmake) in an
# entry of its own.
runtime_test_sources(dv_tests LIBS dv_image_entry dv_engine dv_test_support SOURCES ${DV_DIR}/tests/test_preview.cpp)
if(RUNTIME_BUILD_TESTS)
  runtime_gtest_filter_test(NAME dv_preview_z_image PROGRAM dv_tests FILTER PreviewGeneration.*
    FIXTURES_REQUIRED dv_z_image ENVIRONMENT DV_Z_IMAGE_DIR=${CMAKE_CURRENT_BINARY_DIR}/fixture-z-image TIMEOUT 300
    FAIL_ON_SKIP)

  # The test-tree caller that writes every preview as a PNG, and its
  # options' refusals, over the same set.
  add_executable(dv_generate ${DV_DIR}/tests/dv_generate_main.cpp)
  runtime_test_code(dv_generate)
  target_link_libraries(dv_generate PRIVATE dv_image_entry ZLIB::ZLIB)
  runtime_python_test(NAME dv_generate_previews SCRIPT ${DV_DIR}/tests/dv_generate_previews.py
    ARGS $<TARGET_FILE:dv_generate> ${CMAKE_CURRENT_BINARY_DIR}/fixture-z-image
    PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/reference
    FIXTURES_REQUIRED dv_z_image TIMEOUT 300)
endif()
