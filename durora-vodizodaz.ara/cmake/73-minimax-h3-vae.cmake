# MiniMax-H3's video autoencoder: the causal 3-D convolutional encoder with
# its frame-wise group norms, the transformer decoder with its rotary grid
# cache, the chunked decode that streams finished frames, and the runner.
dv_add_component(NAME dv_minimax_h3_vae
  SOURCES
    ${DV_DIR}/src/model/vae/minimax_h3_vae/minimax_h3_vae.cpp
  DEPS dv_minimax_h3 dv_ltx_vae_helpers dv_blocks dv_vae)

# The chunk walk with fakes, the network against
# tests/reference/minimax_h3_vae_reference.py (numpy) over the fixture
# writer's tiny autoencoder, and the runner's roads.
runtime_test_sources(dv_tests LIBS dv_minimax_h3_vae dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_minimax_h3_vae.cpp)

# The autoencoder's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_minimax_h3_vae.cpp)
endif()

# The decoder's three switches are read once per process: the numpy decode
# again in a process of its own for each, with it set (empty counts as set).
if(RUNTIME_BUILD_TESTS)
  foreach(switch ZORV_VAE_NO_QKV_VIEWS ZORV_VAE_NO_ROPE_VIEWS ZORV_H3_NO_GLU)
    runtime_gtest_filter_test(NAME MiniMaxH3VaeSwitch.${switch} PROGRAM dv_tests
      FILTER MiniMaxH3VaeNetwork.DecodeEqualsNumpy ENVIRONMENT ${switch}= FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED"
      PASS_REGULAR_EXPRESSION "PASSED  \\] 1 test")
  endforeach()
endif()
