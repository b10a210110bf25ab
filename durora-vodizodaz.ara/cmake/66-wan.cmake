# WAN's video transformer: its configuration (block counts and the
# conditioning kind detected, the widths from the variant table unless a
# caller gives a configuration), the attention, VACE and head blocks, the
# speech-to-video audio modules, the model and the runner with its host-built
# rotary table.
set(DV_WAN_DIR ${DV_DIR}/src/model/diffusion/wan)
dv_add_component(NAME dv_wan
  SOURCES
    ${DV_WAN_DIR}/wan.cpp
    ${DV_WAN_DIR}/wan_runner.cpp
  DEPS dv_blocks dv_pipeline dv_support)
# Detection and the variant table on name-only maps, the full-size
# declaration on a data-less map; the pieces and a miniature through the
# configuration seam against tests/reference/wan_reference.py (numpy),
# alone and inside the engine's sampling pass; the runner's refusals. In
# dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_wan dv_model_builders dv_engine dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_wan.cpp)
runtime_test_entry_properties(dv_model_tests:test_wan PROPERTIES TIMEOUT 120)
