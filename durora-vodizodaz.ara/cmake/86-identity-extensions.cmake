# The identity extensions: the PhotoMaker identity encoder and extension and
# the PuLID extension, created by the model builders' extension builder; and
# the engine's side inputs of one request (the extensions reset and prepared,
# the driving audio encoded).
dv_add_component(NAME dv_identity_extensions COLD
  SOURCES
    ${DV_DIR}/src/extensions/photomaker_id_encoder.cpp
    ${DV_DIR}/src/extensions/photomaker_extension.cpp
    ${DV_DIR}/src/extensions/pulid_extension.cpp
  DEPS dv_clip_te dv_mmdit dv_conditioner dv_blocks dv_runner dv_core)
target_link_libraries(dv_model_builders PUBLIC dv_identity_extensions)
target_sources(dv_engine PRIVATE ${DV_DIR}/src/pipeline/diffusion_engine_extensions.cpp)

# The encoder's parameter lists and its reduced form against
# tests/reference/photomaker_reference.py (numpy); the extension over the
# reduced SDXL CLIP conditioner; PuLID's identity files; the extension
# builder and the engine's side inputs.
runtime_test_sources(dv_tests LIBS dv_identity_extensions dv_engine dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_photomaker.cpp)
runtime_test_sources(dv_tests LIBS dv_identity_extensions dv_engine dv_wav2vec2 dv_ip_adapter dv_clip_te dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_identity_extensions.cpp)
