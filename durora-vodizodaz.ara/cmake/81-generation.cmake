# The request steps of a generation: resolution of a request into aligned
# sizes, guidance and a sampling plan, the reference-image presets, and the
# starting latents with their masks and extra channels. They reach the
# engine through its GenerationEngine interface; the engine's own latent
# geometry, first-stage calls and reference-image resolution join dv_engine.
set(DV_GENERATION_DIR ${DV_DIR}/src/pipeline)
dv_add_component(NAME dv_generation
  SOURCES
    ${DV_GENERATION_DIR}/request.cpp
    ${DV_GENERATION_DIR}/ref_image_presets.cpp
    ${DV_GENERATION_DIR}/image_latents.cpp
  DEPS dv_denoiser dv_support dv_pipeline dv_core)

target_sources(dv_engine PRIVATE ${DV_GENERATION_DIR}/diffusion_engine_latents.cpp)
target_link_libraries(dv_engine PUBLIC dv_generation dv_vae dv_backend_fit)

# The tests drive the steps through the recording fake engine of
# tests/support/fake_generation_engine.h; the latent channels are checked
# against reference/latents_reference.py (numpy).
runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/support/fake_generation_engine.cpp
    ${DV_DIR}/tests/test_request.cpp
    ${DV_DIR}/tests/test_ref_image_presets.cpp
    ${DV_DIR}/tests/test_image_latents.cpp
    ${DV_DIR}/tests/test_engine_latents.cpp
  LIBS dv_generation dv_engine)
