# The image-prompt adapter's projection runner: its form (plain projection
# or perceiver resampler) and sizes detected from the weight file, and the
# parameters of the chosen form.
dv_add_component(NAME dv_ip_adapter
  SOURCES
    ${DV_DIR}/src/model/diffusion/ip_adapter.cpp
  DEPS dv_blocks dv_runner)
