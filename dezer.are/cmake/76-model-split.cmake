# The tensor-split rules of the meta device: the split states of named
# tensors worked out by hand, the refusals at load, and a model over two
# fake devices against the same model on the CPU.
runtime_add_test(NAME test_rodiv_split_rules
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_split_rules.cpp
  LIBS dezer_models dezer_rodiv dezer_context dezer_batch_ext dezer_test_support runtime_test_model
       runtime_test_fake_gpu GTest::gtest_main)
