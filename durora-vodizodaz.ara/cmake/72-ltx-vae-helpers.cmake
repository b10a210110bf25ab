# Helpers of the LTX and MiniMax-H3 autoencoders: variant probes, the
# decoder's timestep shift and scale, replicate padding, the shared-filter
# transposed convolution, the Vulkan-safe repeat and the partial rotary
# embedding.
dv_add_component(NAME dv_ltx_vae_helpers
  SOURCES
    ${DV_DIR}/src/model/vae/ltx_vae.cpp
    ${DV_DIR}/src/model/vae/ltx_audio_vae.cpp
  DEPS dv_blocks)

runtime_test_sources(dv_tests LIBS dv_ltx_vae_helpers dv_test_support runtime_test_fake_gpu_halden SOURCES
  ${DV_DIR}/tests/test_ltx_vae_helpers.cpp)

# The rotary switch is read once per process: a run of its own with it set.
runtime_gtest_filter_test(NAME LtxHelpersNoViews.SwitchSet PROGRAM dv_tests FILTER LtxHelpersNoViews.*
  ENVIRONMENT ZORV_VAE_NO_ROPE_VIEWS=1 FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED"
  PASS_REGULAR_EXPRESSION "PASSED  \\] 1 test")
