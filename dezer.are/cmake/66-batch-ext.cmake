# Extended batches made with a context's limits, and the conversion of the
# classic batch for decoding and encoding.
dezer_add_component(NAME dezer_batch_ext
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/rodiv-batch-ext-ctx.cpp
  DEPS dezer_context dezer_batch)

runtime_test_sources(dezer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_batch_ext_ctx.cpp
  LIBS dezer_batch_ext dezer_models dezer_rodiv dezer_test_support runtime_test_model)
