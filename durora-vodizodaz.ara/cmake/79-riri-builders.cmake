# The factory of the Riri-3B runner in the model builders' table (after the
# builders' own fragment has made their library).
target_link_libraries(dv_model_builders PUBLIC dv_riri)
# Every image version's transformer and conditioner have factories in this
# build. In dv_tests.
runtime_test_sources(dv_tests LIBS dv_model_builders dv_engine dv_test_support SOURCES
  ${DV_DIR}/tests/test_image_factories.cpp)
