# PixelDiT: its configuration detection, the patch-level blocks, the pixel
# blocks and the LQ path, the model with its position tables, and the
# runner.
set(DV_PID_DIR ${DV_DIR}/src/model/diffusion/pid)
dv_add_component(NAME dv_pixeldit
  SOURCES
    ${DV_PID_DIR}/pid_config.cpp
    ${DV_PID_DIR}/pid_blocks.cpp
    ${DV_PID_DIR}/pid.cpp
    ${DV_PID_DIR}/pid_runner.cpp
  DEPS dv_mmdit dv_blocks dv_pipeline dv_support)
# Detection on catalogues, the position tables, a block's identity and the
# gate against sigma; a miniature model (its widths over the configuration)
# against tests/reference/pixeldit_reference.py (numpy).
runtime_test_sources(dv_model_tests
  LIBS dv_pixeldit dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_pixeldit.cpp)
runtime_test_entry_properties(dv_model_tests:test_pixeldit PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_pixeldit.cpp)
endif()
