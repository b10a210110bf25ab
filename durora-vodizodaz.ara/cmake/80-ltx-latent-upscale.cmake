# The engine's side of the LTX latent spatial upscale (the VAE's
# normalisation around the upsampler, the audio part split off and packed
# back), beside the engine it reads.
target_sources(dv_engine PRIVATE ${DV_DIR}/src/pipeline/ltx_latent_upscale.cpp)
target_link_libraries(dv_engine PUBLIC dv_ltx_latent_upscale_scope)

# The engine's side on the fixture writer's LTX autoencoder and a seeded
# upsampler file from tests/reference/ltx_upsampler_reference.py (numpy):
# a packed latent keeps its audio, a plain one stays plain, the manager
# keeps nothing. A program of its own, about a second.
runtime_add_test(NAME ltx_latent_upscale_engine_tests
  SOURCES ${DV_DIR}/tests/test_ltx_latent_upscale_engine.cpp
  LIBS dv_engine dv_ltx_vae dv_fixtures dv_model_loader dv_test_support)
if(TARGET ltx_latent_upscale_engine_tests)
  target_include_directories(ltx_latent_upscale_engine_tests PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(ltx_latent_upscale_engine_tests PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
                             DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
endif()
