# Loading a model end to end on the CPU and on fake GPU-like devices, with
# the ROdIV class and the loading tests' hooks installed in the factory.
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_arch STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/rodiv_test_arch.cpp)
  runtime_test_code(dezer_test_arch)
  target_link_libraries(dezer_test_arch PUBLIC dezer_models)
endif()

runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_model_load.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_arch_hparams.cpp
  LIBS dezer_rodiv dezer_test_arch dezer_test_support runtime_test_model runtime_test_fake_gpu)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_hparams.cpp
  LIBS dezer_hparams dezer_test_support)

# Its fixture class shares the suite name "Fixture" with the model-load
# tests': one program per fixture class.
runtime_add_test(NAME test_rodiv_create_tensor
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_create_tensor.cpp
  LIBS dezer_rodiv dezer_test_support runtime_test_model runtime_test_fake_gpu)
