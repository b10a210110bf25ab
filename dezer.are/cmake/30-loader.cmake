# Metadata getters with overrides, model parameters and the model loader:
# files, splits, shards and the tensor index; weight tensor creation and
# placement, and weight data loading through mappings, reads and uploads.
dezer_add_component(NAME dezer_loader COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-loader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-loader-kv.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-params.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-loader-tensors.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-loader-data.cpp
  DEPS dezer_hparams dezer_arch dade_gguf dade_backend dade_backend_reg dade_ops_basic dade_ops_model runtime_regex)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv.cpp
  LIBS dezer_loader dezer_test_support)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_loader.cpp
  LIBS dezer_loader dezer_test_support
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}" RUNTIME_GGUF_REFERENCE="${RUNTIME_GGUF_REFERENCE}")
