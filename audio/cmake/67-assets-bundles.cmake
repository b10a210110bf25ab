# Resource bundles: a model's named files and tensor sources.
audio_add_component(NAME audio_assets_bundles COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/assets/resource_bundle.cpp
  DEPS audio_assets_sources audio_io_config audio_io_json)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_assets_resource_bundle.cpp
  LIBS audio_assets_bundles audio_test_support runtime_test_audio_weights)
