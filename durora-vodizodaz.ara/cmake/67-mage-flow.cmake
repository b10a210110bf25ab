# MageFlow: the Qwen Image transformer at its fixed size with the host's
# bfloat16 timestep projection and its own position ids, and its runner.
dv_add_component(NAME dv_mage_flow
  SOURCES ${DV_DIR}/src/model/diffusion/mage_flow/mage_flow.cpp
  DEPS dv_qwen_image dv_blocks dv_pipeline dv_support)
# The projection against tests/reference/mageflow_reference.py's bfloat16
# emulation, the position ids as a table, the fixed configuration's
# declared tensors on a name-only map, and a miniature through the
# configuration seam against the same reference over the Qwen Image one.
runtime_test_sources(dv_model_tests
  LIBS dv_mage_flow dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_mage_flow.cpp)
runtime_test_entry_properties(dv_model_tests:test_mage_flow PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_mage_flow.cpp)
endif()
