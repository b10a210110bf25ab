# The Engram inputs, the Engram block and the latent expert block of
# "hy_v4_flash" graphs (built into the architecture classes): on small
# tensors, on part files mounted for a model whose metadata the test sets,
# and in the kit's model through the inference context. A program of its
# own: it mounts parts in the process-wide Engram state and runs the
# gather's worker pool.
runtime_add_test(NAME test_hyf_inputs
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_blocks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_inputs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_inputs_model.cpp
  LIBS dezer_context dezer_models dezer_kv_cache dezer_test_hyf_engram dezer_test_arch dezer_test_batch
       dezer_test_support runtime_test_model dade_cpu dade_backend_reg)
