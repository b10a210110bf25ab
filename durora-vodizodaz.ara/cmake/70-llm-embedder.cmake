# The language-model embedder: the conditioner of every language-model
# family, with the families' prompt templates and text roads as one data
# file.
dv_add_component(NAME dv_llm_embedder
  SOURCES
    ${DV_DIR}/src/model/te/llm_templates.cpp
    ${DV_DIR}/src/model/te/llm_embedder.cpp
    ${DV_DIR}/src/model/te/llm_embedder_vision.cpp
  DEPS dv_llm_te dv_conditioner dv_hf_tokenizer dv_tokenizers dv_support)

# Tokenization, prompt encoding, the stage rules and the roads against the
# numpy decoder (tests/reference/llm_decoder_ref.py) over the fixture
# writer's tiny models, with the committed Qwen2 tokenizer data.
runtime_test_sources(dv_tests LIBS dv_llm_embedder dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_llm_embedder.cpp)
runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} dv_tests:test_llm_embedder)
