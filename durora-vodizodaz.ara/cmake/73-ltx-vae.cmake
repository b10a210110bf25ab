# The LTX video autoencoder: its edge-padded causal 3-D blocks, the encoder
# and decoder that read their block lists from the weight names, the root
# block with the per-channel latent statistics, and the runner with the
# one-graph compute and the streamed temporal decode.
dv_add_component(NAME dv_ltx_vae
  SOURCES
    ${DV_DIR}/src/model/vae/ltx_vae_blocks.cpp
    ${DV_DIR}/src/model/vae/ltx_vae_model.cpp
    ${DV_DIR}/src/model/vae/ltx_vae_runner.cpp
  DEPS dv_ltx_vae_helpers dv_ltxv dv_wan_vae dv_vae dv_blocks)

# The blocks, the detection and the model against
# tests/reference/ltx_vae_reference.py (numpy), reading the fixture writer's
# LTX files; the streamed decode against the one-graph decode; the engine's
# latent normalisations through the autoencoder's statistics.
runtime_test_sources(dv_tests LIBS dv_ltx_vae dv_engine dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_ltx_video_vae.cpp)

# The LTX autoencoder's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_ltx_vae.cpp)
endif()
