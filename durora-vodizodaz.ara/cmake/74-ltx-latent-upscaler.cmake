# The LTX latent upsampler: its detection from the weight names and shapes,
# the block tree of the three kinds (spatial x2, temporal x2, rational) and
# the classic road's runner over un-normalised latents.
dv_add_component(NAME dv_ltx_latent_upscaler
  SOURCES ${DV_DIR}/src/model/upscaler/ltx_latent_upscaler.cpp
  DEPS dv_blocks dv_runner dv_support)

# Detection and refusals on name-and-shape catalogues; the three kinds on
# seeded files against tests/reference/ltx_upsampler_reference.py (numpy);
# the upscale call's manager scope on every return path.
# A program of its own, linking only the upsampler and the loader: about a
# second on two cores.
runtime_add_test(NAME ltx_latent_upscaler_tests
  SOURCES ${DV_DIR}/tests/test_ltx_latent_upscaler.cpp ${DV_DIR}/tests/test_ltx_latent_upscale_scope.cpp
  LIBS dv_ltx_latent_upscaler dv_ltx_latent_upscale_scope dv_model_loader dv_test_support)
if(TARGET ltx_latent_upscaler_tests)
  target_include_directories(ltx_latent_upscaler_tests PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(ltx_latent_upscaler_tests PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
                             DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
endif()

# The video road's latent spatial upscale: the manager scope of one call
# (its own library, which the scope test links without the engine); the
# engine's side of it joins dv_engine in 80-ltx-latent-upscale.cmake.
dv_add_component(NAME dv_ltx_latent_upscale_scope
  SOURCES ${DV_DIR}/src/pipeline/ltx_latent_upscale_scope.cpp
  DEPS dv_ltx_latent_upscaler dv_model_manager)
