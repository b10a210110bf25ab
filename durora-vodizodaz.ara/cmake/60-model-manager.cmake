# The model manager: every runner's parameter tensors under management
# (registration, validation against the model sources, params storage and
# source changes, compute staging, segment prefetch, device capacity and
# eviction) and its side of the residency interface the runners call; the
# LoRA files merged into the weights (the LoRA model is a runner of the
# manager's tensors, so both live in one library).
dv_add_component(NAME dv_model_manager COLD
  SOURCES
    ${DV_DIR}/src/model_manager.cpp
    ${DV_DIR}/src/model_manager_storage.cpp
    ${DV_DIR}/src/model_manager_files.cpp
    ${DV_DIR}/src/model_manager_capacity.cpp
    ${DV_DIR}/src/model_manager_prefetch.cpp
    ${DV_DIR}/src/model_manager_staging.cpp
    ${DV_DIR}/src/model_manager_lora.cpp
    ${DV_DIR}/src/model/adapter/lora.cpp
    ${DV_DIR}/src/model/adapter/lora_ops.cpp
    ${DV_DIR}/src/model/adapter/lora_runtime.cpp
    ${DV_DIR}/src/model/adapter/lora_rows.cpp
    ${DV_DIR}/src/model/adapter/arch/x86/lora_rows_avx2.cpp
  DEPS dv_model_loader dv_model_io dv_pipeline dv_core dv_runner dv_support)
# The fused run-time LoRA node runs in every step of a generation: -O2.
set_source_files_properties(${DV_DIR}/src/model/adapter/lora_rows.cpp
  ${DV_DIR}/src/model/adapter/arch/x86/lora_rows_avx2.cpp PROPERTIES COMPILE_OPTIONS -O2)

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_model_manager_register.cpp
    ${DV_DIR}/tests/test_model_manager_residency.cpp
    ${DV_DIR}/tests/test_model_manager_storage.cpp
    ${DV_DIR}/tests/test_model_manager_sources.cpp
    ${DV_DIR}/tests/test_model_manager_staging.cpp
    ${DV_DIR}/tests/test_model_manager_prefetch.cpp
    ${DV_DIR}/tests/test_model_manager_capacity.cpp
    ${DV_DIR}/tests/test_model_manager_segments.cpp
  LIBS dv_model_manager dv_test_support runtime_test_gguf_halden runtime_test_fake_gpu_halden
  INCLUDES ${DV_DIR}/tests/support)
