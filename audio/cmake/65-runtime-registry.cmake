# The model registry, and the default registry of the built-in loaders as a
# target of its own (the model families link the registry framework).
audio_add_component(NAME audio_runtime_registry COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/registry.cpp
  DEPS audio_runtime_records audio_io_config audio_model_spec_paths audio_debug)

audio_add_component(NAME audio_default_registry COLD
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/runtime/default_registry.cpp
  DEPS audio_runtime_registry)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_runtime_registry.cpp
  LIBS audio_default_registry audio_test_support)
