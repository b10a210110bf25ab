# The image-prompt adapter's projection runner: its form (plain projection
# or perceiver resampler) and sizes detected from the weight file, the
# parameters of the chosen form and its forward pass.
dv_add_component(NAME dv_ip_adapter
  SOURCES
    ${DV_DIR}/src/model/diffusion/ip_adapter.cpp
  DEPS dv_blocks dv_runner)

# Detection on catalogues, both forms against
# tests/reference/ip_adapter_ref.py (numpy) over the fixture writer's
# reduced adapters, and the engine's tokens over the reduced CLIP-H tower.
runtime_test_sources(dv_tests LIBS dv_ip_adapter dv_clip_te dv_engine dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_ip_adapter.cpp)
