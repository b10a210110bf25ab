# Tensor data at load. dv_tensor_load holds what reading weights needs below
# the loader: the element conversions (8-bit floats, 64-bit values, whole-
# tensor type conversion) and the process-wide importance-matrix collector.
# The loading threads and the binding to mapped files are members of the
# model loader: their sources join dv_model_loader.
dv_add_component(NAME dv_tensor_load
  SOURCES
    ${DV_DIR}/src/model_io/element_convert.cpp
    ${DV_DIR}/src/runtime/imatrix/imatrix.cpp
  DEPS dv_core)

target_sources(dv_model_loader PRIVATE
  ${DV_DIR}/src/model_io/tensor_load.cpp
  ${DV_DIR}/src/model_io/tensor_bind.cpp
  ${DV_DIR}/src/model_loader_load.cpp
  ${DV_DIR}/src/model_loader_bind.cpp)
target_link_libraries(dv_model_loader PUBLIC dv_tensor_load dv_model_io dv_checkpoint dv_graph)

runtime_test_sources(dv_tests
  SOURCES ${DV_DIR}/tests/test_element_convert.cpp
  LIBS dv_tensor_load)

runtime_test_sources(dv_tests
  SOURCES ${DV_DIR}/tests/test_load_tensors.cpp
  LIBS dv_model_loader runtime_test_fake_gpu_halden runtime_json
  INCLUDES ${DV_DIR}/tests/support ${PROJECT_SOURCE_DIR}/dade/tests)
runtime_test_sources(dv_tests SOURCES ${DV_DIR}/tests/test_bind_mapped.cpp)
runtime_test_sources(dv_tests LIBS runtime_test_gguf_halden SOURCES ${DV_DIR}/tests/test_model_loader_load.cpp)
