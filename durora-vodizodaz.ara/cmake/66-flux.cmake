# The Flux family's transformer: configuration detection and the stage
# merge, its norms, modulation and attention projections, feed-forwards,
# embedders and last layer, the stream blocks, Chroma's approximator and
# Chroma Radiance's pixel decoder blocks, PuLID's identity cross-attention,
# SeFi-Image's dual timestep embedding, and the model with its passes.
set(DV_FLUX_DIR ${DV_DIR}/src/model/diffusion/flux)
dv_add_component(NAME dv_flux
  SOURCES
    ${DV_FLUX_DIR}/flux_config.cpp
    ${DV_FLUX_DIR}/flux_layers.cpp
    ${DV_FLUX_DIR}/flux_blocks.cpp
    ${DV_FLUX_DIR}/flux_chroma.cpp
    ${DV_FLUX_DIR}/pulid.cpp
    ${DV_FLUX_DIR}/flux.cpp
    ${DV_FLUX_DIR}/flux_runner.cpp
    ${DV_DIR}/src/model/diffusion/sefi_image/sefi_image.cpp
  DEPS dv_blocks dv_pipeline dv_support)

# Detection and the stage merge on name-and-shape catalogues; the model and
# its blocks against tests/reference/flux_reference.py (numpy), which reads
# the weights files the tests write.
runtime_test_sources(dv_tests LIBS dv_flux dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_flux_config.cpp)
runtime_test_sources(dv_tests LIBS dv_flux dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_flux_model.cpp
  ${DV_DIR}/tests/test_flux_blocks.cpp
  ${DV_DIR}/tests/test_flux_runner.cpp)

# The Flux family's records in halden's fixture writer.
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_flux.cpp)
endif()

# Chroma at the approximator's fixed width: a program of its own, labelled
# slow (two files of half a gigabyte of seeded weights written and loaded,
# the approximator against a plain loop, the whole pass against numpy;
# about 20 s on two cores).
if(RUNTIME_BUILD_TESTS)
  add_executable(dv_flux_slow_tests ${DV_DIR}/tests/test_flux_slow.cpp)
  runtime_test_code(dv_flux_slow_tests)
  target_include_directories(dv_flux_slow_tests PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(dv_flux_slow_tests PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
  target_link_libraries(dv_flux_slow_tests PRIVATE dv_flux dv_fixtures dv_model_loader dv_test_support
    GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME dv_flux_chroma_approximator_slow COMMAND dv_flux_slow_tests)
  set_tests_properties(dv_flux_chroma_approximator_slow PROPERTIES LABELS slow COST ${RUNTIME_SLOW_TEST_COST} TIMEOUT 300)
endif()
