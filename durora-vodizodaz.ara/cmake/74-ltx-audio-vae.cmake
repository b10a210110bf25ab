# The LTX audio decoder path: its configuration read from the weights, the
# height-causal mel decoder, the anti-aliased vocoder, the bandwidth
# extension and the runner that builds them as one graph.
dv_add_component(NAME dv_ltx_audio_vae
  SOURCES
    ${DV_DIR}/src/model/vae/ltx_audio_config.cpp
    ${DV_DIR}/src/model/vae/ltx_audio_vocoder.cpp
    ${DV_DIR}/src/model/vae/ltx_audio_decoder.cpp
  DEPS dv_ltx_vae_helpers dv_blocks)
