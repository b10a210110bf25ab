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

# The library context and the image road over the engine. An object library:
# `halden` takes these entry functions, its test build over a fake library
# takes that library's instead, and neither archive order can hide them.
add_library(dv_image_entry OBJECT
  ${DV_GENERATION_DIR}/image_generation.cpp
  ${DV_GENERATION_DIR}/image_api_context.cpp)
target_link_libraries(dv_image_entry PUBLIC dv_engine dv_generation dv_image_preprocess)
target_compile_options(dv_image_entry PRIVATE -ffp-contract=off)

runtime_test_sources(dv_tests LIBS dv_image_entry SOURCES ${DV_DIR}/tests/test_image_generation.cpp
  ${DV_DIR}/tests/test_image_api_context.cpp ${DV_DIR}/tests/test_lora_generation.cpp)
# Generation on the SD 1.x set that the fixture dv_sd1 writes.
runtime_gtest_filter_test(NAME dv_image_api_sd1 PROGRAM dv_tests FILTER ImageApiContext.Sd1* FIXTURES_REQUIRED dv_sd1
  ENVIRONMENT DV_SD1_DIR=${DV_SD1_DIR} TIMEOUT 120 FAIL_ON_SKIP)
# LoRA per request on the same set, in both apply modes.
runtime_gtest_filter_test(NAME dv_lora_generation_sd1 PROGRAM dv_tests FILTER LoraGeneration.Sd1*
  FIXTURES_REQUIRED dv_sd1 ENVIRONMENT DV_SD1_DIR=${DV_SD1_DIR} TIMEOUT 120 FAIL_ON_SKIP)
# And on the tiny Z-Image set, against the numpy pipeline on numpy-merged
# weights (a 36-layer Qwen3, the transformer, the KL decoder).
set(DV_Z_IMAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixture-z-image)
runtime_fixture_set(NAME dv_fixture_z_image FIXTURE dv_z_image DIR ${DV_Z_IMAGE_DIR} SETS z-image TIMEOUT 120)
runtime_gtest_filter_test(NAME dv_lora_generation_z_image PROGRAM dv_tests FILTER LoraGeneration.ZImage*
  FIXTURES_REQUIRED dv_z_image ENVIRONMENT DV_Z_IMAGE_DIR=${DV_Z_IMAGE_DIR} TIMEOUT 300 FAIL_ON_SKIP)

# The decisive check of the library interface: an SD 1.x picture through
# new_dv_ctx and generate_image against the numpy pipeline composed from the
# component references (reference/sd1_pipeline_reference.py).
if(RUNTIME_BUILD_TESTS)
  add_executable(sd1_generate ${DV_DIR}/tests/sd1_generate_main.cpp)
  runtime_test_code(sd1_generate)
  target_include_directories(sd1_generate PRIVATE ${DV_DIR}/tests/support)
  target_link_libraries(sd1_generate PRIVATE dv_image_entry runtime_closest)
endif()
# About 25 s on two cores: two numpy pipelines (CLIP-L, UNet, KL decoder).
runtime_python_test(NAME dv_sd1_picture SCRIPT ${DV_DIR}/tests/sd1_picture.py
  ARGS $<TARGET_FILE:sd1_generate> ${DV_SD1_DIR} ${DV_DIR}/src/tokenizers/third_party/clip_merges.txt ${CMAKE_CURRENT_BINARY_DIR}
  FIXTURES_REQUIRED dv_sd1 LABELS slow TIMEOUT 300 COST ${RUNTIME_SLOW_TEST_COST})
# The same caller's --lora FILE[:MULT].
runtime_python_test(NAME dv_sd1_generate_lora SCRIPT ${DV_DIR}/tests/sd1_generate_lora.py
  ARGS $<TARGET_FILE:sd1_generate> ${DV_SD1_DIR} ${CMAKE_CURRENT_BINARY_DIR}
  PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/reference
  FIXTURES_REQUIRED dv_sd1 TIMEOUT 120)

# Flux.1 through the library: the "flux1-set" files (full CLIP-L, a T5 of
# width 64, the Flux.1 transformer, the 16-channel KL autoencoder) each in
# its own path of new_dv_ctx, and a picture against the numpy pipeline
# (reference/flux1_pipeline_reference.py). The set is written once per run
# and removed after.
set(DV_FLUX1_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixture-flux1)
runtime_fixture_set(NAME dv_fixture_flux1 FIXTURE dv_flux1 DIR ${DV_FLUX1_DIR} SETS flux1-set TIMEOUT 120)
runtime_python_test(NAME dv_flux1_picture SCRIPT ${DV_DIR}/tests/flux1_picture.py
  ARGS $<TARGET_FILE:sd1_generate> ${DV_FLUX1_DIR} ${DV_DIR}/src/tokenizers/third_party ${DV_FLUX1_DIR}
  FIXTURES_REQUIRED dv_flux1 LABELS slow TIMEOUT 300 COST ${RUNTIME_SLOW_TEST_COST})
# The same road with a control network and the Canny edge map of a drawn
# square against the numpy pipeline with its numpy control network
# (reference/sd1_pipeline_reference.py); about 40 s on two cores.
runtime_python_test(NAME dv_sd1_control_picture SCRIPT ${DV_DIR}/tests/sd1_control_picture.py
  ARGS $<TARGET_FILE:sd1_generate> ${DV_SD1_DIR} ${DV_DIR}/src/tokenizers/third_party/clip_merges.txt ${CMAKE_CURRENT_BINARY_DIR}
  FIXTURES_REQUIRED dv_sd1 LABELS slow TIMEOUT 400 COST ${RUNTIME_SLOW_TEST_COST})
