# The backend weight store: one model's weights declared as records, queued
# and uploaded into one backend buffer.
audio_add_component(NAME audio_weight_store
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/core/weight_store.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/core/model_checks.cpp
  DEPS audio_core audio_assets_sources)

runtime_test_sources(audio_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_weight_store.cpp
  LIBS audio_weight_store audio_modules audio_test_support runtime_test_audio_weights)
