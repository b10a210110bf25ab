# Spec override and discovery: the per-thread spec context and the package
# and contract lookups.
audio_add_component(NAME audio_model_spec_paths COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/model_spec/spec_paths.cpp
  DEPS audio_assets_sidecars audio_io_json)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_model_spec_paths.cpp
  LIBS audio_model_spec_paths audio_test_support runtime_test_gguf_pemrik)
# (the warning comes once per thread: the first on the test's thread)
runtime_test_alone(audio_tests "^SpecPaths\\.LegacyEmbeddedWarnsOncePerThread$")
