# Folded weights, the model saver, tensor-split loading and the training
# epoch, each against files written by the kit or by numpy.
runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_hadamard.cpp
  LIBS dezer_models dezer_rodiv dezer_test_support runtime_test_model
  DEFINITIONS HADAMARD_FOLD_PY="${PROJECT_SOURCE_DIR}/tests/reference/hadamard_fold.py")
