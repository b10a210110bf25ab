# The Oobleck audio autoencoder: configuration, weight binding (plain and
# weight-norm kernels) and the encode and decode graphs.
audio_add_component(NAME audio_codecs_oobleck
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/codecs/oobleck_audio_vae_weights.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/codecs/oobleck_audio_vae.cpp
  DEPS audio_modules audio_assets_sources audio_weight_store audio_runtime_records)

# Tests: a tiny autoencoder against the numpy Oobleck of oobleck_ref.py,
# graph reuse from the timing log, reads counted on an in-memory source.
runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/codecs/tests/test_oobleck_audio_vae.cpp
  LIBS audio_codecs_oobleck audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_CODECS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/framework/codecs/tests"
    QWEN_REFERENCE_DIR="${PROJECT_SOURCE_DIR}/tests/reference")
