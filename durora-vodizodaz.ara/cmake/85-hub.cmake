# Published checkpoints from the model hub (tests labelled hub, skipped when
# the hub refuses the model): the text encoders against their numpy
# references, and the real SD 1.5 picture.
#
# text_encoder_dump loads a text-encoder checkpoint as the worker does and
# prints the ids and hidden states of prompts; tests/hub_text_encoders.py
# fetches the checkpoint, runs it and compares.
if(RUNTIME_BUILD_TESTS)
  add_executable(text_encoder_dump ${DV_DIR}/tests/text_encoder_dump_main.cpp)
  runtime_test_code(text_encoder_dump)
  target_include_directories(text_encoder_dump PRIVATE ${DV_DIR}/tests/support)
  target_link_libraries(text_encoder_dump PRIVATE dv_conditioner dv_llm_te dv_model_loader dv_test_support runtime_closest)
endif()

# About 5 s on two cores once the checkpoint is in the client's cache.
runtime_add_hub_test(NAME dv_hub_t5_small_encoder
  COMMAND ${RUNTIME_HUB_PYTHON} ${DV_DIR}/tests/hub_text_encoders.py t5 google-t5/t5-small
          $<TARGET_FILE:text_encoder_dump>
  TIMEOUT 600)
# FLAN-T5's gated GELU feed-forward, on the same vocabulary.
runtime_add_hub_test(NAME dv_hub_flan_t5_small_encoder
  COMMAND ${RUNTIME_HUB_PYTHON} ${DV_DIR}/tests/hub_text_encoders.py t5 google/flan-t5-small
          $<TARGET_FILE:text_encoder_dump>
  TIMEOUT 600)

# CLIP-L, the SD 1.x encoder, through the SD 1.x conditioner; the hub
# refused it when this was written (the test then skips). The same
# comparison runs without the hub on a small random CLIP in the published
# files' layout, so that it is known good when the model is served.
runtime_add_hub_test(NAME dv_hub_clip_vit_large_patch14_text
  COMMAND ${RUNTIME_HUB_PYTHON} ${DV_DIR}/tests/hub_text_encoders.py clip openai/clip-vit-large-patch14
          $<TARGET_FILE:text_encoder_dump>
  TIMEOUT 900)
runtime_python_test(NAME dv_clip_text_checkpoint_layout SCRIPT ${DV_DIR}/tests/hub_text_encoders.py
  ARGS clip-random $<TARGET_FILE:text_encoder_dump>
  TIMEOUT 120)

# The real picture: SD 1.5's single-file checkpoint through the library,
# 256 x 256 in 20 steps, twice. Minutes on the CPU after a 4 GB download, so
# it carries the label manual, which scripts/test leaves out (ctest -L
# manual runs it); the hub refused the checkpoint when this was written.
runtime_add_hub_test(NAME dv_hub_sd15_picture
  COMMAND ${RUNTIME_HUB_PYTHON} ${DV_DIR}/tests/hub_sd15_picture.py $<TARGET_FILE:sd1_generate>
          ${CMAKE_CURRENT_BINARY_DIR}/sd15
  TIMEOUT 3600)
if(RUNTIME_BUILD_TESTS)
  set_tests_properties(dv_hub_sd15_picture PROPERTIES LABELS "hub;slow;manual")
endif()

# wav2vec2_states writes the hidden states of a Wav2Vec2 checkpoint for a WAV
# (the only way to run the speech encoder on a checkpoint outside the
# engine's speech-to-video road); tests/hub_wav2vec2.py holds every state of
# the published base model within 2e-3 of the numpy encoder configured from
# the checkpoint's config.json, and checks the command's usage and refusals
# without the hub.
if(RUNTIME_BUILD_TESTS)
  add_executable(wav2vec2_states ${DV_DIR}/tests/wav2vec2_states_main.cpp)
  runtime_test_code(wav2vec2_states)
  target_link_libraries(wav2vec2_states PRIVATE dv_wav2vec2 dv_generation dv_model_loader dv_test_support)
endif()
# About 20 s on two cores once the checkpoint (380 MB) is in the client's cache.
runtime_add_hub_test(NAME dv_hub_wav2vec2_base_960h
  COMMAND ${RUNTIME_HUB_PYTHON} ${DV_DIR}/tests/hub_wav2vec2.py hub facebook/wav2vec2-base-960h
          $<TARGET_FILE:wav2vec2_states>
  TIMEOUT 900)
runtime_python_test(NAME dv_wav2vec2_states_cli SCRIPT ${DV_DIR}/tests/hub_wav2vec2.py
  ARGS cli $<TARGET_FILE:wav2vec2_states>
  TIMEOUT 60)
