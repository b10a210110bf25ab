# The model loader: its sources, format detection and source catalogue, the
# weight-type rules, and the tensor-name conversion that gives every stored
# tensor its runtime name.
dv_add_component(NAME dv_model_loader
  SOURCES
    ${DV_DIR}/src/name_conversion.cpp
    ${DV_DIR}/src/name_conversion_families.cpp
  DEPS dv_pipeline dv_core)

runtime_test_sources(dv_tests LIBS dv_model_loader SOURCES
  ${DV_DIR}/tests/test_name_conversion.cpp)
