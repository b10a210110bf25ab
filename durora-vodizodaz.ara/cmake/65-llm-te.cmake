# The language-model text encoder: its configuration detected from the
# weights, the decoder layers of every architecture, and the text model with
# its runner; the T5 and UMT5 encoders.
dv_add_component(NAME dv_llm_te
  SOURCES
    ${DV_DIR}/src/model/te/llm_config.cpp
    ${DV_DIR}/src/model/te/llm_layers.cpp
    ${DV_DIR}/src/model/te/llm_experts.cpp
    ${DV_DIR}/src/model/te/llm_delta_net.cpp
    ${DV_DIR}/src/model/te/llm.cpp
    ${DV_DIR}/src/model/te/llm_splice.cpp
    ${DV_DIR}/src/model/te/llm_vision.cpp
    ${DV_DIR}/src/model/te/llm_vision_encode.cpp
    ${DV_DIR}/src/model/te/t5.cpp
  DEPS dv_blocks)

# Detection on name-and-shape catalogues; the runner's parity against
# tests/reference/llm_decoder_ref.py (numpy) over the fixture writer's files;
# the vision towers against tests/reference/llm_vision_ref.py.
runtime_test_sources(dv_tests LIBS dv_llm_te dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_llm_config.cpp
  ${DV_DIR}/tests/test_llm_runner.cpp
  ${DV_DIR}/tests/test_llm_vision.cpp
  ${DV_DIR}/tests/test_t5.cpp)
