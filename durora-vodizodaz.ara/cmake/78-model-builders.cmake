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
