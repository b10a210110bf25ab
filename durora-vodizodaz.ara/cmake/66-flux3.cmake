# The FLUX.3 transformer: configuration detection and the stage overlay,
# the block tree with its segment blocks, the whole-model and stage passes,
# and the runner of both roads with its position ids and rotary table.
set(DV_FLUX3_DIR ${DV_DIR}/src/model/diffusion/flux)
dv_add_component(NAME dv_flux3
  SOURCES
    ${DV_FLUX3_DIR}/flux3_config.cpp
    ${DV_FLUX3_DIR}/flux3.cpp
    ${DV_FLUX3_DIR}/flux3_runner.cpp
  DEPS dv_flux dv_blocks dv_pipeline dv_support)

# Detection on catalogues; the position ids; the model, its stages and its
# hop against tests/reference/flux3_reference.py (numpy) on seeded weights
# files the tests write.
runtime_test_sources(dv_model_tests
  LIBS dv_flux3 dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_flux3.cpp)
runtime_test_entry_properties(dv_model_tests:test_flux3 PROPERTIES TIMEOUT 120)

# The transformer's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_flux3.cpp)
endif()
