# The tiny image and video autoencoders with the grouped convolution, the
# Hunyuan video autoencoder and the MageVAE.
dv_add_component(NAME dv_tiny_vae
  SOURCES
    ${DV_DIR}/src/model/vae/tae.cpp
  DEPS dv_blocks dv_vae)

dv_add_component(NAME dv_hunyuan_vae
  SOURCES
    ${DV_DIR}/src/model/vae/hunyuan_vae.cpp
  DEPS dv_wan_vae dv_blocks dv_vae)

dv_add_component(NAME dv_mage_vae
  SOURCES
    ${DV_DIR}/src/model/vae/mage_vae.cpp
  DEPS dv_tiny_vae dv_blocks dv_vae)

# Their records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_tiny_vae.cpp)
endif()

# The tiny autoencoders and the grouped convolution against
# tests/reference/tiny_vae_reference.py (numpy) over the fixture writer's
# files; the decisive Z-Image picture through a TAESD file (the fixture
# dv_z_image of 81-generation.cmake) in an entry of its own.
runtime_test_sources(dv_tests LIBS dv_tiny_vae dv_model_builders dv_engine dv_pipeline dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_tiny_vae.cpp)
runtime_gtest_filter_test(NAME dv_tiny_vae_z_image PROGRAM dv_tests FILTER TinyVaeGeneration.*
  FIXTURES_REQUIRED dv_z_image ENVIRONMENT DV_Z_IMAGE_DIR=${CMAKE_CURRENT_BINARY_DIR}/fixture-z-image TIMEOUT 300
  FAIL_ON_SKIP)

# The Hunyuan autoencoder at small widths against
# tests/reference/hunyuan_vae_reference.py, its full table on a data-less
# map.
runtime_test_sources(dv_tests LIBS dv_hunyuan_vae dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_hunyuan_vae.cpp)

# The MageVAE at its production size (about 1.4e8 parameters) against
# tests/reference/magevae_reference.py: labelled slow.
runtime_test_sources(dv_model_tests LIBS dv_mage_vae dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_magevae.cpp)
runtime_test_entry_properties(dv_model_tests:test_magevae
  PROPERTIES LABELS slow COST ${RUNTIME_SLOW_TEST_COST} TIMEOUT 900)
