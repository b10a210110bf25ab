# LoRA files merged into a model's weights (the code is part of the model
# manager's library): the fixture writer's LoRA files and the tests of the
# merge against numpy, of the list on the manager and of the file model.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_lora.cpp)
endif()

runtime_test_sources(dv_tests
  SOURCES ${DV_DIR}/tests/test_lora.cpp ${DV_DIR}/tests/test_lora_runtime.cpp
  LIBS dv_model_manager dv_fixtures dv_test_support runtime_test_gguf_halden runtime_test_fake_gpu_halden
  INCLUDES ${DV_DIR}/tests/support ${DV_DIR}/tests ${PROJECT_SOURCE_DIR}/dade/tests
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
