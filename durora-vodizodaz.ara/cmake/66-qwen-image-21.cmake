# Qwen Image 2.1's transformer: configuration detection and the stage
# overlay, the token layout with its segment masks and prefix keys, the
# timestep embedding and attention it shares with the Qwen image models,
# the block-causal model and its runner with the prefix cache.
set(DV_QWEN21_DIR ${DV_DIR}/src/model/diffusion/qwen_image_21)
dv_add_component(NAME dv_qwen_image_21
  SOURCES
    ${DV_QWEN21_DIR}/qwen_image_21_config.cpp
    ${DV_QWEN21_DIR}/qwen_image_21_layout.cpp
    ${DV_QWEN21_DIR}/qwen_image_21.cpp
    ${DV_QWEN21_DIR}/qwen_image_21_runner.cpp
  DEPS dv_flux dv_blocks dv_pipeline dv_support)

# Detection, the stage overlay, the layout and its masks on catalogues and
# against tests/reference/qwen_image_21_reference.py (numpy); the model,
# the timestep embedding, the prefix cache and the stage road on seeded
# weights files the tests write.
# In dv_model_tests (the tests write and load files and run a numpy
# reference per case).
runtime_test_sources(dv_model_tests
  LIBS dv_qwen_image_21 dv_engine dv_fixtures dv_model_loader runtime_test_fake_gpu_halden dv_test_support
  SOURCES ${DV_DIR}/tests/test_qwen_image_21.cpp)
runtime_test_entry_properties(dv_model_tests:test_qwen_image_21 PROPERTIES TIMEOUT 120)

# The transformer's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_qwen_image_21.cpp)
endif()
