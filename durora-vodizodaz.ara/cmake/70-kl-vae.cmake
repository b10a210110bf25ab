# The KL autoencoder: its block tree (encoder, decoder, quant convolutions,
# the 2×2 fold of the 32-channel families) and its runner with the latent
# conversions.
dv_add_component(NAME dv_kl_vae
  SOURCES
    ${DV_DIR}/src/model/vae/auto_encoder_kl.cpp
  DEPS dv_ae_blocks dv_vae)

# The whole models against tests/reference/kl_vae_reference.py (numpy),
# both reading the fixture writer's KL files.
runtime_test_sources(dv_tests LIBS dv_kl_vae dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_kl_vae.cpp)
