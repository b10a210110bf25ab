# SenseNova U1.5: the configuration detection, the language model with its
# two weight sets, the image embedding, embedders and pixel decoder, and the
# runner with its prompt prefix cache.
set(DV_SENSENOVA_DIR ${DV_DIR}/src/model/diffusion/sensenova)
dv_add_component(NAME dv_sensenova
  SOURCES
    ${DV_SENSENOVA_DIR}/sensenova_u1_blocks.cpp
    ${DV_SENSENOVA_DIR}/sensenova_u1_runner.cpp
  DEPS dv_llm_te dv_blocks dv_pipeline dv_support)
# Detection on catalogues; the prompt hash; the blocks and the runner's
# step against tests/reference/sensenova_reference.py (numpy) on the
# fixture writer's tiny set; the prefix cache's reuse and eviction.
runtime_test_sources(dv_model_tests
  LIBS dv_sensenova dv_fixtures dv_model_loader dv_test_support
  SOURCES ${DV_DIR}/tests/test_sensenova.cpp)
runtime_test_entry_properties(dv_model_tests:test_sensenova PROPERTIES TIMEOUT 120)
if(RUNTIME_BUILD_TESTS)
  target_sources(dv_fixtures PRIVATE ${DV_DIR}/tests/support/halden_fixtures_sensenova.cpp)
endif()

# The decisive check: the "sensenova" set through new_dv_ctx's model_path
# and generate_image (the library's caller sd1_generate) against the numpy
# pipeline (reference/sensenova_pipeline_reference.py), scripts/halden-demo
# --family sensenova, and over frames the refusal of a "load" naming the
# file. The set is written once per run and removed after.
set(DV_SENSENOVA_SET_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixture-sensenova)
runtime_fixture_set(NAME dv_fixture_sensenova FIXTURE dv_sensenova DIR ${DV_SENSENOVA_SET_DIR} SETS sensenova
  TIMEOUT 120)
runtime_python_test(NAME dv_sensenova_picture SCRIPT ${DV_DIR}/tests/sensenova_picture.py
  ARGS $<TARGET_FILE:sd1_generate> ${DV_SENSENOVA_SET_DIR} ${DV_DIR}/src/tokenizers/third_party $<TARGET_FILE:halden> ${CMAKE_SOURCE_DIR}/scripts/halden-demo ${CMAKE_BINARY_DIR} ${DV_SENSENOVA_SET_DIR}
  PYTHONPATH ${CMAKE_SOURCE_DIR}/tests/reference
  FIXTURES_REQUIRED dv_sensenova TIMEOUT 300)
