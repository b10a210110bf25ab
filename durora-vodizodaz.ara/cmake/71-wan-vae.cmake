# The WAN video autoencoder: the causal convolution with its frame cache and
# the WAN blocks, the encoder, decoder and model of its four configurations,
# and its runner with stateful temporal tiling and the latent conversions.
dv_add_component(NAME dv_wan_vae
  SOURCES
    ${DV_DIR}/src/model/vae/wan_vae_blocks.cpp
    ${DV_DIR}/src/model/vae/wan_vae.cpp
  DEPS dv_blocks dv_vae)

# The blocks and the whole model against tests/reference/wan_vae_reference.py
# (numpy), both reading the fixture writer's WAN files.
runtime_test_sources(dv_tests LIBS dv_wan_vae dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_wan_vae.cpp)

# The WAN autoencoder's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_wan.cpp)
endif()
