# The LTX audio-video transformer: configuration detection, the rotary
# tables of its positions, the layer with its modulation and attention, and
# the model block with its text-side blocks. The token positions of LTX
# video sit with the pipeline (dv_pipeline).
set(DV_LTXV_DIR ${DV_DIR}/src/model/diffusion/ltxv)
dv_add_component(NAME dv_ltxv
  SOURCES
    ${DV_LTXV_DIR}/ltxv_config.cpp
    ${DV_LTXV_DIR}/ltxv_rope.cpp
    ${DV_LTXV_DIR}/ltxv_blocks.cpp
    ${DV_LTXV_DIR}/ltxv_model.cpp
  DEPS dv_qwen_image_21 dv_blocks dv_pipeline dv_support)

# Detection on catalogues, the video positions and the blocks on the CPU
# against plain loops.
runtime_test_sources(dv_tests LIBS dv_ltxv dv_test_support SOURCES
  ${DV_DIR}/tests/test_ltxv.cpp)

# The transformer's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_ltx.cpp)
endif()
