# The latent attention and key-pool selection pieces that more than one
# architecture builds (hy_v4_flash's attention reads them).
target_sources(dezer_models PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/models/mla-kpool.cpp)

# The key-pool selection masks against a plain loop and the dense mask, and
# the attention of the layers over the index-cache memory.
runtime_add_test(NAME test_hyf_attention
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_attention.cpp
  LIBS dezer_context dezer_rodiv dezer_test_kpool dezer_test_arch dezer_test_batch dezer_test_support runtime_test_model dade_cpu)
