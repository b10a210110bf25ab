# The conditioning cache in front of the text conditioner, the SenseNova
# U1.5 prompt conditioner, and the model builders: which runner classes a
# loaded model needs and their construction through a factory registry.
dv_add_component(NAME dv_conditioning_cache
  SOURCES
    ${DV_DIR}/src/conditioning/conditioning_cache.cpp
    ${DV_DIR}/src/conditioning/conditioner_sensenova.cpp
  DEPS dv_conditioner dv_tokenizers dv_core)

dv_add_component(NAME dv_model_builders
  SOURCES
    ${DV_DIR}/src/pipeline/model_builders.cpp
  DEPS dv_conditioning_cache dv_unet dv_llm_embedder dv_flux dv_kl_vae dv_wan_vae dv_vae dv_ip_adapter dv_backend
       dv_pipeline dv_model_loader)

# The cache's order, keys and ownership; SenseNova's query texts and limit.
runtime_test_sources(dv_tests LIBS dv_conditioning_cache dv_test_support SOURCES
  ${DV_DIR}/tests/test_conditioning_cache.cpp
  ${DV_DIR}/tests/test_sensenova_prompt.cpp)

# The builders' tables over recording factories; real constructors where a
# refusal or a latent scale is read.
runtime_test_sources(dv_tests LIBS dv_model_builders dv_engine dv_test_support SOURCES
  ${DV_DIR}/tests/test_model_builders.cpp)

# Initialisation's checks and the runner groups over small fixture files
# and counting factories.
runtime_test_sources(dv_tests LIBS dv_model_builders dv_engine dv_fixtures dv_test_support SOURCES
  ${DV_DIR}/tests/test_diffusion_engine_init.cpp)
