# The engine's side of the LTX latent spatial upscale (the VAE's
# normalisation around the upsampler, the audio part split off and packed
# back), beside the engine it reads.
target_sources(dv_engine PRIVATE ${DV_DIR}/src/pipeline/ltx_latent_upscale.cpp)
target_link_libraries(dv_engine PUBLIC dv_ltx_latent_upscale_scope)
