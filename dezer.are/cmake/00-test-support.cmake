# What the language-model core's tests share: the tensor library's test
# helpers (log capture, death-test setup, recording backend fakes) and this
# tree's own (log capture of the layer's sink, the recording OS layer).
if(RUNTIME_BUILD_TESTS)
  add_library(dezer_test_support INTERFACE)
  target_include_directories(dezer_test_support INTERFACE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/dade/tests)
  target_link_libraries(dezer_test_support INTERFACE runtime_test_gguf runtime_test_vocab)
endif()
