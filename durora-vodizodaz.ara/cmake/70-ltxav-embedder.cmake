# The LTX audio-video text embedder: a Gemma's states of every layer,
# normalised on the host and projected to the transformer's context.
dv_add_component(NAME dv_conditioner_ltxav
  SOURCES
    ${DV_DIR}/src/conditioning/conditioner_ltxav.cpp
  DEPS dv_llm_embedder dv_llm_te dv_conditioner dv_tokenizers)

# The mask rows, the normalisations and the interleave against
# tests/reference/ltxav_text_ref.py (numpy), the Gemma detection table, the
# projection layouts against plain loops and the load refusals, over the
# fixture writer's tiny Gemma models.
runtime_test_sources(dv_tests LIBS dv_conditioner_ltxav dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_ltxav_embedder.cpp)
