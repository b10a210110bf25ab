# The CLIP text encoder (the three CLIP sizes, shared with the vision towers'
# transformer pieces), the CLIP vision tower, and the classic conditioners
# over the text encoder.
dv_add_component(NAME dv_clip_te
  SOURCES
    ${DV_DIR}/src/model/te/clip.cpp
    ${DV_DIR}/src/model/te/clip_vision.cpp
  DEPS dv_blocks)

# The encoder's parity against tests/reference/clip_text_ref.py (numpy) over
# the fixture writer's reduced CLIP files; full sizes on data-less maps.
runtime_test_sources(dv_tests LIBS dv_clip_te dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_clip_text_model.cpp)

# The vision tower against tests/reference/clip_vision_ref.py (numpy) over
# the fixture writer's reduced CLIP-H towers; full sizes on data-less maps.
runtime_test_sources(dv_tests LIBS dv_clip_te dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_clip_vision.cpp)

# The conditioner interface and records, the token weighting, and the CLIP
# conditioner of the Stable Diffusion families.
dv_add_component(NAME dv_conditioner
  SOURCES
    ${DV_DIR}/src/conditioning/conditioner.cpp
    ${DV_DIR}/src/conditioning/conditioner_clip.cpp
  DEPS dv_clip_te dv_hf_tokenizer dv_tokenizers dv_model_loader)

# The conditioners over a T5 encoder: SD3, the T5-only families and Flux.
dv_add_component(NAME dv_conditioner_t5
  SOURCES
    ${DV_DIR}/src/conditioning/conditioner_t5.cpp
  DEPS dv_conditioner dv_llm_te)

# Records and token weights against plain loops and
# tests/reference/token_weights_ref.py (numpy).
runtime_test_sources(dv_tests LIBS dv_conditioner dv_test_support SOURCES
  ${DV_DIR}/tests/test_conditioner_records.cpp)

# Tokenizing, conditioning against tests/reference/clip_condition_ref.py
# (numpy) and textual inversion over the fixture writer's files.
runtime_test_sources(dv_tests LIBS dv_conditioner dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_clip_conditioner.cpp)

# The Anima conditioner: a Qwen3 context beside weighted T5 ids.
dv_add_component(NAME dv_conditioner_anima
  SOURCES
    ${DV_DIR}/src/conditioning/conditioner_anima.cpp
  DEPS dv_conditioner dv_llm_te)

# SD3, T5-only and Flux conditioning against tests/reference/
# t5_condition_ref.py (numpy) over the fixture writer's encoders; the byte
# tensors against known values.
runtime_test_sources(dv_tests LIBS dv_conditioner_t5 dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_t5_conditioners.cpp)

# Anima's two token views and its context over the fixture writer's Qwen3.
runtime_test_sources(dv_tests LIBS dv_conditioner_anima dv_fixtures dv_model_loader dv_test_support SOURCES
  ${DV_DIR}/tests/test_anima_conditioner.cpp)
