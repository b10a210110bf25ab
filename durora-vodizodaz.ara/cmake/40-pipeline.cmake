# Generation pipeline and library interface: the records a caller fills, their
# defaults, name tables and text forms, and the model versions.
set(DV_PIPELINE_DIR ${DV_DIR}/src/pipeline)
dv_add_component(NAME dv_pipeline COLD
  SOURCES
    ${DV_PIPELINE_DIR}/image_api.cpp
    ${DV_PIPELINE_DIR}/model_version.cpp
    ${DV_PIPELINE_DIR}/ltxv_positions.cpp
  DEPS dv_core)

runtime_test_sources(dv_tests LIBS dv_pipeline SOURCES
  ${DV_DIR}/tests/test_image_api.cpp)
