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

# The full-size song autoencoder (about 380 MB in f16) is written once per
# test run into the build tree by the song fixture writer, never committed;
# the decode of it carries the `slow` label.
if(RUNTIME_BUILD_TESTS)
  set(DOZ2_FULL_VAE ${CMAKE_CURRENT_BINARY_DIR}/doz2-vae-f16.gguf)
  add_test(NAME oobleck_full_size_fixture COMMAND $<TARGET_FILE:song-fixture> vae ${DOZ2_FULL_VAE} full mixed f16)
  add_test(NAME oobleck_full_size_fixture_cleanup COMMAND ${CMAKE_COMMAND} -E rm -f ${DOZ2_FULL_VAE})
  add_test(NAME oobleck_full_size_decoder
    COMMAND $<TARGET_FILE:audio_tests> --gtest_filter=OobleckAudioVaeFullSize.*)
  set_tests_properties(oobleck_full_size_fixture PROPERTIES FIXTURES_SETUP doz2_full_vae LABELS slow TIMEOUT 600)
  set_tests_properties(oobleck_full_size_fixture_cleanup PROPERTIES FIXTURES_CLEANUP doz2_full_vae LABELS slow)
  set_tests_properties(oobleck_full_size_decoder PROPERTIES FIXTURES_REQUIRED doz2_full_vae LABELS slow TIMEOUT 600
    ENVIRONMENT DOZ2_FULL_VAE_GGUF=${DOZ2_FULL_VAE} SKIP_RETURN_CODE 77)
endif()
