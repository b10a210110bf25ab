# Tensor data at load: the element conversions (8-bit floats, 64-bit values,
# whole-tensor type conversion) in dv_tensor_load.
dv_add_component(NAME dv_tensor_load
  SOURCES ${DV_DIR}/src/model_io/element_convert.cpp
  DEPS dv_core)

runtime_test_sources(dv_tests
  SOURCES ${DV_DIR}/tests/test_element_convert.cpp
  LIBS dv_tensor_load)
