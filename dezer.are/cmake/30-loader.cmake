# Metadata getters with overrides, model parameters and the model loader:
# files, splits, shards and the tensor index.
dezer_add_component(NAME dezer_loader
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-loader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-loader-kv.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-model-params.cpp
  DEPS dezer_arch dade_gguf dade_backend)

runtime_add_test(NAME test_rodiv_kv
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_kv.cpp
  LIBS dezer_loader dezer_test_support)

runtime_add_test(NAME test_rodiv_loader
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_loader.cpp
  LIBS dezer_loader dezer_test_support)
if(RUNTIME_BUILD_TESTS)
  target_compile_definitions(test_rodiv_loader PRIVATE
    RUNTIME_PYTHON="${RUNTIME_PYTHON}" RUNTIME_GGUF_REFERENCE="${RUNTIME_GGUF_REFERENCE}")
endif()
