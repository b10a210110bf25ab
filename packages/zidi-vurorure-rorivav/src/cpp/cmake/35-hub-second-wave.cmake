# Published models of the second wave, fetched from the model hub and
# converted once into the model cache (tests/reference/hub_models.py):
# all-MiniLM-L6-v2's sentence embeddings and bert-base-uncased's WordPiece
# ids over frames, Flan-T5-small's greedy answers through the library's
# encode and decode (frames carry no encoder prompt), and GPT-2's logits,
# greedy continuation and byte-level BPE ids over frames, each against numpy
# over the checkpoint's own safetensors. Label `hub`; skipped when the hub
# refuses.
runtime_add_hub_test(NAME corrow_hub_bert
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hub_bert.py
          $<TARGET_FILE:corrow> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hub_bert_tmp
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 300)
if(RUNTIME_BUILD_TESTS)
  add_executable(t5-greedy ${CMAKE_CURRENT_SOURCE_DIR}/tests/t5_greedy_tool.cpp)
  target_link_libraries(t5-greedy PRIVATE rodiv_stage_api)
endif()
runtime_add_hub_test(NAME corrow_hub_flan_t5
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hub_flan_t5.py
          $<TARGET_FILE:t5-greedy> $<TARGET_FILE:corrow> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hub_flan_t5_tmp
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 300)
# GPT-2: distilgpt2 (6 layers) in every run; the 124M openai-community/gpt2
# beside it only when asked for (ctest -L manual), for its larger download.
runtime_add_hub_test(NAME corrow_hub_gpt2
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hub_gpt2.py
          $<TARGET_FILE:corrow> $<TARGET_FILE:gguf_quantize> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hub_gpt2_tmp
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 300)
runtime_add_hub_test(NAME corrow_hub_gpt2_124m
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hub_gpt2.py
          $<TARGET_FILE:corrow> $<TARGET_FILE:gguf_quantize> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hub_gpt2_124m_tmp
          openai-community/gpt2
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 600)
if(TEST corrow_hub_gpt2_124m)
  set_tests_properties(corrow_hub_gpt2_124m PROPERTIES LABELS "hub;manual")
endif()
# The converter's GPT-2, BERT and T5 rows on small generated checkpoints,
# without the hub: every CI run checks them.
runtime_python_test(NAME corrow_converted_families SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_converted_families.py
  ARGS $<TARGET_FILE:corrow> $<TARGET_FILE:t5-greedy> ${CMAKE_CURRENT_BINARY_DIR}/corrow_converted_families_tmp
  PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/reference
  TIMEOUT 120)
# scripts/corrow-embed's main job on all-MiniLM-L6-v2, and its refusals.
runtime_add_hub_test(NAME corrow_hub_embed
  COMMAND ${RUNTIME_HUB_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/tests/test_corrow_embed.py $<TARGET_FILE:corrow>
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 300)
