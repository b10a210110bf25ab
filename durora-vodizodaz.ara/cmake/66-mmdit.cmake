# The SD3 transformer (MMDiT and MMDiT-X): its blocks, the configuration
# detection, the model and its runner. The shared timestep embedder is
# compiled once, in dv_z_image.
set(DV_MMDIT_DIR ${DV_DIR}/src/model/diffusion/mmdit)
dv_add_component(NAME dv_mmdit
  SOURCES
    ${DV_MMDIT_DIR}/mmdit_blocks.cpp
    ${DV_MMDIT_DIR}/mmdit.cpp
    ${DV_MMDIT_DIR}/mmdit_runner.cpp
  DEPS dv_z_image dv_blocks dv_pipeline dv_support)
# Detection on name-and-shape catalogues, the blocks' tensors, the per-axis
# rotary table and the model against tests/reference/mmdit_reference.py
# (numpy), which reads the files the tests write.
runtime_test_sources(dv_model_tests
  LIBS dv_mmdit dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_mmdit.cpp)
runtime_test_entry_properties(dv_model_tests:test_mmdit PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_sd3.cpp)
endif()

# SD3 through the library: the "sd3" set (one checkpoint of 0.4 GB) as
# new_dv_ctx's model_path, a picture against the numpy pipeline
# (reference/sd3_pipeline_reference.py), scripts/halden-demo --family sd3,
# and over frames the refusal of a "load" naming the checkpoint. The set is
# written once per run and removed after; about 15 s on two cores.
set(DV_SD3_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixture-sd3)
runtime_fixture_set(NAME dv_fixture_sd3 FIXTURE dv_sd3 DIR ${DV_SD3_DIR} SETS sd3 TIMEOUT 120)
runtime_python_test(NAME dv_sd3_picture SCRIPT ${DV_DIR}/tests/sd3_picture.py
  ARGS $<TARGET_FILE:sd1_generate> ${DV_SD3_DIR} ${DV_DIR}/src/tokenizers/third_party/clip_merges.txt $<TARGET_FILE:halden> ${CMAKE_SOURCE_DIR}/scripts/halden-demo ${CMAKE_BINARY_DIR} ${DV_SD3_DIR}
  PYTHONPATH ${CMAKE_SOURCE_DIR}/tests/reference
  FIXTURES_REQUIRED dv_sd3 TIMEOUT 300)

# One evaluation of a Flux-family, SD3 or Z-Image transformer file as halden loads
# it, for the peer script tests/diffusers_peer.py (not run in CI); its
# --help and option refusals are rows of scripts/tests/test_cli_contract.py.
if(RUNTIME_BUILD_TESTS)
  add_executable(dit_step ${DV_DIR}/tests/dit_step_main.cpp)
  runtime_test_code(dit_step)
  target_link_libraries(dit_step PRIVATE dv_flux dv_mmdit dv_z_image dv_model_loader dv_test_support runtime_closest)
endif()
