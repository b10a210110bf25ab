# MiniMax-H3's stereo audio autoencoder: the strided Snake encoder, the
# causal attention projection, the BigVGAN vocoder and the runner.
dv_add_component(NAME dv_minimax_h3_audio_vae
  SOURCES
    ${DV_DIR}/src/model/vae/minimax_h3_audio_vae/minimax_h3_audio_vae.cpp
  DEPS dv_ltx_audio_vae dv_ltx_vae_helpers dv_blocks)

# The autoencoder's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_minimax_h3_audio.cpp)
  # the staged road's whole stage set, the audio decoder among its files
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_minimax_h3_clip.cpp)
endif()

# The full-size file (about 340 MB) written once per test run into the
# build tree and read by every test that needs it.
set(DV_H3_AVAE_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixture-minimax-h3-avae)
runtime_fixture_set(NAME dv_fixture_minimax_h3_avae FIXTURE dv_h3_avae DIR ${DV_H3_AVAE_DIR} SETS minimax-h3-avae
  LABELS slow TIMEOUT 120)

# The vocoder, encoder and projection against
# tests/reference/minimax_h3_audio_reference.py (numpy) over the full-size
# file; the projection's causality and the clamp.
runtime_test_sources(dv_tests LIBS dv_minimax_h3_audio_vae dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_minimax_h3_audio_vae.cpp)
runtime_test_entry_properties(dv_tests:test_minimax_h3_audio_vae PROPERTIES LABELS slow
  FIXTURES_REQUIRED dv_h3_avae ENVIRONMENT DV_H3_AVAE_DIR=${DV_H3_AVAE_DIR} COST ${RUNTIME_SLOW_TEST_COST} TIMEOUT 120)
