# The model loader: its sources, format detection and source catalogue, the
# weight-type rules, and the tensor-name conversion that gives every stored
# tensor its runtime name. Tensor loading and memory-map binding add their
# own sources to the loader's class.
set(DV_MODEL_LOADER_COLD_SOURCES
  ${DV_DIR}/src/name_conversion.cpp
  ${DV_DIR}/src/name_conversion_families.cpp
  ${DV_DIR}/src/name_conversion_flux.cpp
  ${DV_DIR}/src/name_conversion_sd3.cpp
  ${DV_DIR}/src/name_conversion_unet.cpp
  ${DV_DIR}/src/name_conversion_controlnet.cpp
  ${DV_DIR}/src/name_conversion_pmid.cpp
  ${DV_DIR}/src/name_conversion_pixart.cpp
  ${DV_DIR}/src/name_conversion_hunyuan.cpp
  ${DV_DIR}/src/name_conversion_text.cpp
  ${DV_DIR}/src/name_conversion_dits.cpp
  ${DV_DIR}/src/name_conversion_vae.cpp
  ${DV_DIR}/src/weight_type_rules.cpp
  ${DV_DIR}/src/model_loader.cpp
  ${DV_DIR}/src/model_loader_files.cpp
  ${DV_DIR}/src/model_loader_torch.cpp)
dv_add_component(NAME dv_model_loader
  SOURCES
    ${DV_MODEL_LOADER_COLD_SOURCES}
    ${DV_DIR}/src/model_loader_file_load.cpp
  DEPS dv_model_io dv_pipeline dv_core)
target_link_libraries(dv_model_loader PRIVATE runtime_json runtime_regex)
# The loading of tensors keeps -O2 (its one-thread read is timed against
# memcpy); format detection, the source catalogue, the type rules and the
# name conversion run once per file and compile at -O1.
runtime_library_cold_sources(dv_model_loader SOURCES ${DV_MODEL_LOADER_COLD_SOURCES})

# Safetensors fixtures come from the shared Python writer, GGUF fixtures from
# the shared GGUF builder built for this tree's tensor library.
runtime_test_sources(dv_tests LIBS dv_model_loader runtime_test_gguf_halden
  DEFINITIONS RUNTIME_SAFETENSORS_REFERENCE="${RUNTIME_SAFETENSORS_REFERENCE}"
  SOURCES
    ${DV_DIR}/tests/test_name_conversion.cpp
    ${DV_DIR}/tests/test_name_conversion_families.cpp
    ${DV_DIR}/tests/test_type_rules.cpp
    ${DV_DIR}/tests/test_model_loader.cpp)

# Weight paths that are not regular files (a FIFO, a device, a folder, a
# symbolic-link loop): every reader and the loader refuse them at once.
runtime_test_sources(dv_tests LIBS dv_model_loader SOURCES ${DV_DIR}/tests/test_named_weight_files.cpp)
