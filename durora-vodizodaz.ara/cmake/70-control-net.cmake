# The control network of the UNet families: its layout per version with the
# file's widths, the hint block, the encoder copy with its zero
# convolutions, and the runner that keeps the encoded control image for the
# rest of a sampling run.
dv_add_component(NAME dv_control_net
  SOURCES
    ${DV_DIR}/src/model/diffusion/control_net.cpp
  DEPS dv_unet dv_blocks dv_runner)

# The tree per version on maps without data, full-size output lists, and
# the reduced networks of the fixture writer against
# tests/reference/unet_reference.py (numpy).
runtime_test_sources(dv_tests LIBS dv_control_net dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_control_net.cpp)
