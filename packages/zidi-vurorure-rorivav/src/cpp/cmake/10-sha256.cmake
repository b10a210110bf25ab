# SHA-256: a library of its own, so that programs outside the stage library
# (the desktop helper) can link it alone.
# The block compression is libcrypto's (Debian's libssl-dev).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_library(zorv_sha256 STATIC ${CMAKE_CURRENT_SOURCE_DIR}/sha256.cpp)
target_include_directories(zorv_sha256 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zorv_sha256 PRIVATE OpenSSL::Crypto)
runtime_library_code(zorv_sha256)

runtime_test_sources(corrow_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_sha256.cpp
  LIBS zorv_sha256)

if(RUNTIME_BUILD_TESTS)
  add_executable(sha256_lengths ${CMAKE_CURRENT_SOURCE_DIR}/tests/sha256_lengths.cpp)
  target_link_libraries(sha256_lengths PRIVATE zorv_sha256)
  runtime_test_code(sha256_lengths)
  runtime_python_test(NAME sha256_hashlib SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/sha256_hashlib.py
    ARGS $<TARGET_FILE:sha256_lengths>)
endif()
