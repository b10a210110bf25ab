# Helpers shared by the audio engine's tests: scratch directories and
# running the Python references.
if(RUNTIME_BUILD_TESTS)
  add_library(audio_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_test_util.cpp)
  target_include_directories(audio_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(audio_test_support PUBLIC GTest::gtest)
endif()
