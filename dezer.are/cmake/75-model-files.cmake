# Folded weights, the model saver and training, each against files written by the kit
# or by numpy, in a program of their own.
runtime_add_test(NAME test_rodiv_model_files
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_hadamard.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_saver.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_train.cpp
  LIBS dezer_models dezer_rodiv dezer_context dezer_batch_ext dezer_test_support runtime_test_model
       runtime_test_python GTest::gtest_main)
if(TARGET test_rodiv_model_files)
  target_compile_definitions(test_rodiv_model_files PRIVATE
    HADAMARD_FOLD_PY="${PROJECT_SOURCE_DIR}/tests/reference/hadamard_fold.py"
    RUNTIME_GGUF_REFERENCE="${RUNTIME_GGUF_REFERENCE}")
endif()
