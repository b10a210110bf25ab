# The LTX audio decoder path: its configuration read from the weights, the
# height-causal mel decoder, the anti-aliased vocoder, the bandwidth
# extension and the runner that builds them as one graph.
dv_add_component(NAME dv_ltx_audio_vae
  SOURCES
    ${DV_DIR}/src/model/vae/ltx_audio_config.cpp
    ${DV_DIR}/src/model/vae/ltx_audio_snake.cpp
    ${DV_DIR}/src/model/vae/arch/x86/ltx_audio_snake_avx2.cpp
    ${DV_DIR}/src/model/vae/ltx_audio_vocoder.cpp
    ${DV_DIR}/src/model/vae/ltx_audio_decoder.cpp
  DEPS dv_ltx_vae_helpers dv_blocks)

# The decoder, vocoder and extension against
# tests/reference/ltx_audio_reference.py (numpy), reading the fixture
# writer's LTX audio files; detection on name-and-shape maps.
runtime_test_sources(dv_tests LIBS dv_ltx_audio_vae dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_ltx_audio_vae.cpp)
# (30 to 45 s on two cores)
runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} dv_tests:test_ltx_audio_vae)

# The LTX audio decoder's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_ltx_audio.cpp)
endif()
