# Weight-file readers and writers: the storage records and the ordered tensor
# catalogue every reader fills, the GGUF and safetensors readers, the
# safetensors index reader and the GGUF and safetensors writers.
set(DV_MODEL_IO_DIR ${DV_DIR}/src/model_io)
dv_add_component(NAME dv_model_io
  SOURCES
    ${DV_MODEL_IO_DIR}/tensor_storage.cpp
  DEPS dv_core)

runtime_test_sources(dv_tests LIBS dv_model_io SOURCES
  ${DV_DIR}/tests/test_model_io_storage.cpp)
