# MiniMax-H3's audio-video transformer: its configuration, the packed
# sequence layout (positions, segments, modulation spans, timesteps, the
# curve lookup and the rotary table), the attention and gated feed-forward
# with token pieces, the AdaLN blocks and token refiner, and the model with
# its graph steps.
set(DV_H3_DIR ${DV_DIR}/src/model/diffusion/minimax_h3)
dv_add_component(NAME dv_minimax_h3
  SOURCES
    ${DV_H3_DIR}/minimax_h3_layout.cpp
    ${DV_H3_DIR}/minimax_h3_layers.cpp
    ${DV_H3_DIR}/minimax_h3_blocks.cpp
    ${DV_H3_DIR}/minimax_h3.cpp
  DEPS dv_ltx_vae_helpers dv_blocks dv_support)

# The transformer's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_minimax_h3.cpp)
endif()

# The layout against the float32 numpy port, the blocks and layers against
# tests/reference/minimax_h3_reference.py over the fixture writer's tiny
# transformer.
runtime_test_sources(dv_tests LIBS dv_minimax_h3 dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_minimax_h3.cpp)

# The feed-forward's switch is read once per process: a run of its own with
# it set (empty, which counts as set).
runtime_gtest_filter_test(NAME MiniMaxH3NoGlu.SwitchSet PROGRAM dv_tests FILTER MiniMaxH3Blocks.FeedForward*
  ENVIRONMENT ZORV_H3_NO_GLU= FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED" PASS_REGULAR_EXPRESSION "PASSED  \\] 1 test")
