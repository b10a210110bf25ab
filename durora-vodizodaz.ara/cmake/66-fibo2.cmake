# The Fibo2 transformer of the fibo2-edit staged family: its configuration,
# the packed latent, the sequence and rotary table of a geometry, the block
# tree, the stage graph and the host side of a stage call.
set(DV_FIBO2_DIR ${DV_DIR}/src/model/diffusion/fibo2)
dv_add_component(NAME dv_fibo2
  SOURCES
    ${DV_FIBO2_DIR}/fibo2.cpp
    ${DV_FIBO2_DIR}/fibo2_stage.cpp
  DEPS dv_flux dv_blocks dv_support)

# Packing, sequence sizes and rotary tables against numpy
# (tests/reference/fibo2_reference.py); the stage graph against the numpy
# model on the fixture writer's miniature; production declarations on
# data-less catalogues.
runtime_test_sources(dv_model_tests
  LIBS dv_fibo2 dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_fibo2.cpp)

# The miniature's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_fibo2.cpp)
  target_link_libraries(dv_fixtures PUBLIC dv_fibo2)
endif()
