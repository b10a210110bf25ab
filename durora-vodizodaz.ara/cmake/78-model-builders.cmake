# The conditioning cache in front of the text conditioner, the SenseNova
# U1.5 prompt conditioner, and the model builders: which runner classes a
# loaded model needs and their construction through a factory registry.
dv_add_component(NAME dv_conditioning_cache
  SOURCES
    ${DV_DIR}/src/conditioning/conditioning_cache.cpp
    ${DV_DIR}/src/conditioning/conditioner_sensenova.cpp
  DEPS dv_conditioner dv_tokenizers dv_core)

dv_add_component(NAME dv_model_builders COLD
  SOURCES
    ${DV_DIR}/src/pipeline/model_builders.cpp
  DEPS dv_conditioning_cache dv_unet dv_llm_embedder dv_flux dv_conditioner_t5 dv_conditioner_anima dv_conditioner_ltxav dv_qwen_image_21 dv_qwen_image dv_kl_vae dv_wan_vae dv_minimax_h3_vae dv_vae dv_ip_adapter dv_control_net dv_backend
       dv_pipeline dv_model_loader dv_ltx_vae dv_ltx_audio_vae)

# The cache's order, keys and ownership; SenseNova's query texts and limit.
runtime_test_sources(dv_tests LIBS dv_conditioning_cache dv_test_support SOURCES
  ${DV_DIR}/tests/test_conditioning_cache.cpp
  ${DV_DIR}/tests/test_sensenova_prompt.cpp)

# The builders' tables over recording factories; real constructors where a
# refusal or a latent scale is read.
runtime_test_sources(dv_tests LIBS dv_model_builders dv_engine dv_fixtures dv_test_support SOURCES
  ${DV_DIR}/tests/test_model_builders.cpp)

# Initialisation's checks and the runner groups over small fixture files
# and counting factories.
runtime_test_sources(dv_tests LIBS dv_model_builders dv_engine dv_fixtures dv_test_support runtime_test_fake_gpu_halden
  SOURCES ${DV_DIR}/tests/test_diffusion_engine_init.cpp)

# The SD 1.x set, written once per test run, and the engine initialised on
# it with this build's runner classes.
runtime_test_sources(dv_fixtures SOURCES ${DV_DIR}/tests/support/halden_fixtures_sd1.cpp)
runtime_test_sources(dv_tests LIBS dv_model_builders dv_engine dv_fixtures dv_test_support SOURCES
  ${DV_DIR}/tests/test_engine_sd1_set.cpp)
set(DV_SD1_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixture-sd1)
runtime_fixture_set(NAME dv_fixture_sd1 FIXTURE dv_sd1 DIR ${DV_SD1_DIR} SETS sd1 sd1-split TIMEOUT 120)
runtime_gtest_filter_test(NAME dv_engine_sd1_set PROGRAM dv_tests FILTER EngineSd1Set.* FIXTURES_REQUIRED dv_sd1
  ENVIRONMENT DV_SD1_DIR=${DV_SD1_DIR} TIMEOUT 120 FAIL_ON_SKIP)

# The factory of the Z-Image runner.
target_link_libraries(dv_model_builders PUBLIC dv_z_image)

# The factories of the Ming-Image and LLaDA-Image conditioners.
target_link_libraries(dv_model_builders PUBLIC dv_conditioner_image_te)

# The factories of the tiny autoencoders, the Hunyuan video autoencoder and
# the MageVAE.
target_link_libraries(dv_model_builders PUBLIC dv_tiny_vae dv_hunyuan_vae dv_mage_vae)

# The factory of the FLUX.3 runner.
target_link_libraries(dv_model_builders PUBLIC dv_flux3)

# The factory of the SD3 transformer (MMDiT).
target_link_libraries(dv_model_builders PUBLIC dv_mmdit)

# The factory of the Z-Image L2P runner.
target_link_libraries(dv_model_builders PUBLIC dv_z_image_l2p)

# The factory of the MageFlow runner.
target_link_libraries(dv_model_builders PUBLIC dv_mage_flow)

# The factory of the SenseNova U1.5 runner.
target_link_libraries(dv_model_builders PUBLIC dv_sensenova)

# The factory of the LLaDA-Image runner.
target_link_libraries(dv_model_builders PUBLIC dv_llada_image)

# The factory of the PixelDiT runner.
target_link_libraries(dv_model_builders PUBLIC dv_pixeldit)

# The factory of the Ming-Image runner.
target_link_libraries(dv_model_builders PUBLIC dv_ming_image)

# The factory of the HiDream-O1 runner.
target_link_libraries(dv_model_builders PUBLIC dv_hidream_o1)
