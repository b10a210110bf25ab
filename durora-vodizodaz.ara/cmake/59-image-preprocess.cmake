# Rule-driven preprocessing of a request's input images: the rule grammar,
# per-image options and the crop, resize, pad and filter of each image.
dv_add_component(NAME dv_image_preprocess
  SOURCES ${DV_DIR}/src/runtime/image_preprocess.cpp
  DEPS dv_preprocessing dv_support dv_pipeline dv_core)

# The resampled pixels are checked against reference/interpolate_reference.py
# (numpy).
runtime_test_sources(dv_tests
  SOURCES ${DV_DIR}/tests/test_image_preprocess.cpp
  LIBS dv_image_preprocess)
