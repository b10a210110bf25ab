# Meta backend (one device made of several, tensors split over them) and the
# graph copy used to compare two backends. Part of dade_backend itself: the
# backend layer's buffer wrappers call into the meta buffer, and the meta
# backend is built on those wrappers.
target_sources(dade_backend PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-meta.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-meta-split.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-meta-tensor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-meta-buffer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-meta-compute.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dade-backend-compare.cpp)

# Over several test devices that compute with the CPU backend.
if(TARGET dade_backend_reg)
  runtime_test_sources(dade_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_meta_device.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_meta_split.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_meta_buffer.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_meta_compute.cpp
    LIBS dade_backend_reg dade_ops_basic dade_ops_model)

  runtime_test_sources(dade_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_backend_compare.cpp
    LIBS dade_backend_reg dade_ops_basic)
endif()
