# The text stacks of Ming-Image and LLaDA-Image: LLaDA-Image's query
# former, text projection and SigVQ image tokenizer, Ming-Image's text
# encoder (a mixture-of-experts backbone, its heads and a dense connector),
# and the two families' conditioners over them.
dv_add_component(NAME dv_llada_image_te
  SOURCES
    ${DV_DIR}/src/model/te/llada_image_te.cpp
    ${DV_DIR}/src/model/te/llada_image_sigvq.cpp
  DEPS dv_blocks)

dv_add_component(NAME dv_ming_image_te
  SOURCES
    ${DV_DIR}/src/model/te/ming_image_te.cpp
  DEPS dv_llm_te)

dv_add_component(NAME dv_conditioner_image_te
  SOURCES
    ${DV_DIR}/src/conditioning/conditioner_ming_image.cpp
    ${DV_DIR}/src/conditioning/conditioner_llada_image.cpp
  DEPS dv_conditioner dv_llm_te dv_llada_image_te dv_ming_image_te dv_hf_tokenizer dv_tokenizers)

# The splice over small graphs against plain loops; the three LLaDA-Image
# networks, the Ming-Image encoder and both conditioners against numpy
# references (tests/reference/image_te_ref.py) over the fixture writer's
# reduced models; full sizes on name-and-shape maps.
runtime_test_sources(dv_fixtures SOURCES ${DV_DIR}/tests/support/halden_fixtures_image_te.cpp)
runtime_test_sources(dv_tests LIBS dv_conditioner_image_te dv_model_builders dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_llm_splice.cpp
  ${DV_DIR}/tests/test_llada_image_te.cpp
  ${DV_DIR}/tests/test_image_te_conditioners.cpp)
