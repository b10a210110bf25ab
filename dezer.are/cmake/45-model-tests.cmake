# Loading a model end to end on the CPU and on fake GPU-like devices, with
# the ROdIV class and the loading tests' hooks installed in the factory.
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_arch STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/rodiv_test_arch.cpp)
  target_link_libraries(dezer_test_arch PUBLIC dezer_models)
endif()

runtime_add_test(NAME test_rodiv_model_load
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_model_load.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_arch_hparams.cpp
  LIBS dezer_rodiv dezer_test_arch dezer_test_support runtime_test_model runtime_test_fake_gpu)

runtime_add_test(NAME test_rodiv_hparams
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_hparams.cpp
  LIBS dezer_hparams dezer_test_support)

runtime_add_test(NAME test_rodiv_create_tensor
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_create_tensor.cpp
  LIBS dezer_rodiv dezer_test_support runtime_test_model runtime_test_fake_gpu)
