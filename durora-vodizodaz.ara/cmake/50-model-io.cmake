# Weight-file readers and writers: the storage records and the ordered tensor
# catalogue every reader fills, the GGUF and safetensors readers, the
# safetensors index reader, the GGUF and safetensors writers, and the model
# version detection over a catalogue. JSON is nlohmann-json.
set(DV_MODEL_IO_DIR ${DV_DIR}/src/model_io)
dv_add_component(NAME dv_model_io COLD
  SOURCES
    ${DV_MODEL_IO_DIR}/tensor_storage.cpp
    ${DV_MODEL_IO_DIR}/gguf_reader_ext.cpp
    ${DV_MODEL_IO_DIR}/gguf_io.cpp
    ${DV_MODEL_IO_DIR}/safetensors_io.cpp
    ${DV_MODEL_IO_DIR}/safetensors_index.cpp
    ${DV_MODEL_IO_DIR}/weight_writer.cpp
    ${DV_MODEL_IO_DIR}/gguf_writer.cpp
    ${DV_MODEL_IO_DIR}/safetensors_writer.cpp
    ${DV_DIR}/src/model_version_detect.cpp
  DEPS dv_pipeline dv_core)
# The JSON library (runtime_json) stays private: the readers' headers do not
# include it.
target_link_libraries(dv_model_io PRIVATE runtime_json)
target_link_libraries(dv_model_io PUBLIC runtime_atomic_write)

# The shared Python writers of GGUF and safetensors cases and their
# manifests (tests/reference at the top of the tree).
runtime_test_sources(dv_tests LIBS dv_model_io runtime_json
  DEFINITIONS DV_GGUF_REFERENCE="${RUNTIME_GGUF_REFERENCE}"
              DV_SAFETENSORS_REFERENCE="${RUNTIME_SAFETENSORS_REFERENCE}"
  SOURCES
    ${DV_DIR}/tests/test_model_io_storage.cpp
    ${DV_DIR}/tests/test_model_io_gguf.cpp
    ${DV_DIR}/tests/test_model_io_safetensors.cpp
    ${DV_DIR}/tests/test_model_io_writers.cpp
    ${DV_DIR}/tests/test_model_version_detect.cpp)
