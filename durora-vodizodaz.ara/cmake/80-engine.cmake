# The diffusion engine: the object behind one library context, its owned
# configuration, the choice of denoiser per model version and one sampling
# pass with guidance, masks, step caches, previews and cancellation.
set(DV_ENGINE_DIR ${DV_DIR}/src/pipeline)
dv_add_component(NAME dv_engine COLD
  SOURCES
    ${DV_ENGINE_DIR}/diffusion_engine.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_config.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_sample.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_backends.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_files.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_weights.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_road.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_lora.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_init.cpp
  DEPS dv_sampling dv_guidance dv_sample_cache dv_model_manager dv_backend dv_runner dv_denoiser dv_pipeline
       dv_core dv_probe dv_vae dv_ip_adapter dv_conditioning_cache dv_model_builders dv_backend_fit)

# The pass tests replay their loops in reference/engine_reference.py (numpy).
runtime_test_sources(dv_tests LIBS dv_engine SOURCES
  ${DV_DIR}/tests/test_diffusion_engine.cpp
  ${DV_DIR}/tests/test_diffusion_engine_pass.cpp)

# Backends, model files, registration and validation over the mock "MTL"
# registry and fake runners with declared parameter maps.
runtime_test_sources(dv_tests LIBS dv_engine dv_model_io runtime_test_fake_gpu_halden SOURCES
  ${DV_DIR}/tests/support/fake_engine_runners.cpp
  ${DV_DIR}/tests/test_diffusion_engine_backends.cpp
  ${DV_DIR}/tests/test_diffusion_engine_weights.cpp
  ${DV_DIR}/tests/test_diffusion_engine_files.cpp)

# The per-step element loops over the latent vectorise at -O3; each keeps
# its single-precision element rule.
set_source_files_properties(${DV_ENGINE_DIR}/diffusion_engine_sample.cpp PROPERTIES COMPILE_OPTIONS -O3)

# The configuration copy's ownership is checked under the address sanitizer
# in a program of its own: the copy's one source and its test compile with
# the sanitizer, the record defaults come from the plain dv_pipeline archive.
include(CheckLinkerFlag)
check_linker_flag(CXX -fsanitize=address DV_HAVE_ASAN)
if(RUNTIME_BUILD_TESTS AND DV_HAVE_ASAN)
  add_executable(dv_engine_config_asan_tests
    ${DV_DIR}/tests/test_engine_config_asan.cpp
    ${DV_ENGINE_DIR}/diffusion_engine_config.cpp)
  target_include_directories(dv_engine_config_asan_tests PRIVATE
    $<TARGET_PROPERTY:dv_engine,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(dv_engine_config_asan_tests PRIVATE
    $<TARGET_PROPERTY:dv_engine,INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(dv_engine_config_asan_tests PRIVATE -fsanitize=address -fno-omit-frame-pointer
                         -ffp-contract=off)
  target_link_options(dv_engine_config_asan_tests PRIVATE -fsanitize=address)
  # its test, like other test code, without optimisation or debug information
  # (its cases take hundredths of a second; at -O2 it compiled in twice the time)
  set_source_files_properties(${DV_DIR}/tests/test_engine_config_asan.cpp PROPERTIES
    COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O0;-g0>")
  target_link_libraries(dv_engine_config_asan_tests PRIVATE dv_pipeline GTest::gtest GTest::gtest_main
                        Threads::Threads)
  # a report ends the program with a failure (the sanitizer's default)
  gtest_discover_tests(dv_engine_config_asan_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endif()
