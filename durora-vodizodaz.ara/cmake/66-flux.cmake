# The Flux family's transformer: configuration detection and the stage
# merge, its norms, modulation and attention projections, feed-forwards,
# embedders and last layer, the stream blocks, Chroma's approximator and
# Chroma Radiance's pixel decoder blocks, PuLID's identity cross-attention,
# SeFi-Image's dual timestep embedding, and the model with its passes.
set(DV_FLUX_DIR ${DV_DIR}/src/model/diffusion/flux)
dv_add_component(NAME dv_flux
  SOURCES
    ${DV_FLUX_DIR}/flux_config.cpp
    ${DV_FLUX_DIR}/flux_layers.cpp
    ${DV_FLUX_DIR}/flux_blocks.cpp
    ${DV_FLUX_DIR}/flux_chroma.cpp
    ${DV_FLUX_DIR}/pulid.cpp
    ${DV_FLUX_DIR}/flux.cpp
    ${DV_DIR}/src/model/diffusion/sefi_image/sefi_image.cpp
  DEPS dv_blocks dv_pipeline)

# Detection and the stage merge on name-and-shape catalogues; the model and
# its blocks against tests/reference/flux_reference.py (numpy), which reads
# the weights files the tests write.
runtime_test_sources(dv_tests LIBS dv_flux dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_flux_config.cpp)
runtime_test_sources(dv_tests LIBS dv_flux dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_flux_model.cpp
  ${DV_DIR}/tests/test_flux_blocks.cpp)

# The Flux family's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_flux.cpp)
endif()
