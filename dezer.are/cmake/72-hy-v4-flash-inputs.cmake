# The Engram inputs, the Engram block and the latent expert block of
# "hy_v4_flash" graphs (built into the architecture classes), checked on
# small tensors and on part files mounted for a stand-in model. A program of
# its own: it mounts parts in the process-wide Engram state and runs the
# gather's worker pool.
runtime_add_test(NAME test_hyf_inputs
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_blocks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_hyf_inputs.cpp
  LIBS dezer_models dezer_kv_cache dezer_test_hyf_engram dezer_test_arch dezer_test_batch dezer_test_support dade_cpu
       dade_backend_reg)
