# Image preprocessing of the request pipeline's control images: the Canny
# edge map.
dv_add_component(NAME dv_preprocessing
  SOURCES ${DV_DIR}/src/runtime/preprocessing/canny.cpp
  DEPS dv_support dv_core)

runtime_test_sources(dv_tests
  SOURCES ${DV_DIR}/tests/test_canny.cpp
  LIBS dv_preprocessing)
