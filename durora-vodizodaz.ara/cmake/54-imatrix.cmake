# Tests of the importance-matrix collector (its code is part of
# dv_tensor_load, beside the loader that reads it), with the independent
# numpy reader of its file.
runtime_test_sources(dv_tests
  SOURCES ${DV_DIR}/tests/test_imatrix.cpp
  LIBS dv_tensor_load)
