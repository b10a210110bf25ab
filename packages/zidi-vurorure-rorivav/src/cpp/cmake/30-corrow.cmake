# `corrow`, the stage worker: frame channel and reader thread, field
# readers, n-gram id lists, top-K selection, the request loop and its
# handlers. The worker library holds everything but `main`, so tests drive
# the handlers in process too.
add_library(corrow_worker STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_json.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_frames.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_engram.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_topk.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_keepwarm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_reports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_verify.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_probe.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_loop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_init.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_run.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_batch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_handlers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_members.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_state_file.cpp)
target_include_directories(corrow_worker PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(corrow_worker PUBLIC rodiv_stage_api dade_backend_reg runtime_frame_io Threads::Threads)
target_link_libraries(corrow_worker PRIVATE runtime_json runtime_atomic_write runtime_closest)
runtime_library_code(corrow_worker)

add_executable(corrow ${CMAKE_CURRENT_SOURCE_DIR}/corrow_main.cpp)
target_link_libraries(corrow PRIVATE corrow_worker runtime_closest)

runtime_test_sources(corrow_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_corrow_json.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_corrow_engram.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_corrow_topk.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_corrow_frames.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_corrow_reports.cpp
  LIBS corrow_worker)

# The device probe and the keep-warm pulses on the fake GPU-like device: a
# program of its own, since the fake registries last for the process.
runtime_add_test(NAME test_corrow_devices
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_corrow_devices.cpp
  LIBS corrow_worker runtime_test_fake_gpu)

# Placement on a real stage over the fake GPU-like device: a program of its
# own, since every stage it creates offloads to the registered fake.
runtime_add_test(NAME test_corrow_placement
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_corrow_placement.cpp
  LIBS corrow_worker runtime_test_fake_gpu runtime_test_model runtime_test_python runtime_json)
if(TARGET test_corrow_placement)
  target_compile_definitions(test_corrow_placement PRIVATE
    LSA_PROFILE_PY="${PROJECT_SOURCE_DIR}/tests/reference/lsa_profile.py")
endif()

# Fuzz target of the request field readers and the n-gram id lists, run for
# a few seconds by the test corrow_json_fuzz from the request texts that the
# readers' tests write.
runtime_add_fuzz_test(NAME corrow_json_fuzz TARGET fuzz_corrow_json
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz
  SEED_TEST corrow_tests SEED_FILTER "CorrowJsonSeedCorpus.*" SEED_ENV CORROW_JSON_FUZZ_CORPUS_DIR SHARED)

# The page's table of request members, the worker's own table and the
# members the handlers read, against each other.
runtime_python_test(NAME corrow_members_doc SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_members_doc.py
  ARGS ${PROJECT_SOURCE_DIR}/docs/corrow.md ${CMAKE_CURRENT_SOURCE_DIR})
# The worker driven over its frames by the shared Python frame client.
runtime_frame_test(NAME corrow_protocol WORKER corrow SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_protocol.py
  ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_protocol_tmp TIMEOUT 300)
# The checkpoint converter on small generated checkpoints of each family it
# knows, served by corrow against the numpy pass over the checkpoint itself.
runtime_python_test(NAME corrow_converted SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_converted.py
  ARGS $<TARGET_FILE:corrow> ${CMAKE_CURRENT_BINARY_DIR}/corrow_converted_tmp
  PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/reference
  TIMEOUT 300)
# Published language models from the model hub, converted once into a cache
# folder outside the tree (tests/reference/hub_models.py): the logits and a
# greedy chat answer of SmolLM2-135M-Instruct, and of Qwen3-0.6B when the hub
# serves it (skipped otherwise).
runtime_add_hub_test(NAME corrow_hub_smollm2
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hub_lm.py
          $<TARGET_FILE:corrow> $<TARGET_FILE:gguf_quantize> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hub_smollm2_tmp
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 600 COST ${RUNTIME_SLOW_TEST_COST})
# The perplexity of a public-domain English text on SmolLM2: f16 against
# numpy, q8_0 and the library's q4_0 (plain and repacked) against f16.
runtime_add_hub_test(NAME corrow_hub_perplexity
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hub_perplexity.py
          $<TARGET_FILE:corrow> $<TARGET_FILE:gguf_quantize> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hub_perplexity_tmp
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 900 COST ${RUNTIME_LONGEST_TEST_COST})
# "tokenize" and "detokenize" of SmolLM2's vocabulary over 3,000 lines
# against a standard-library reading of its tokenizer.json.
runtime_add_hub_test(NAME corrow_hub_tokenizer
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hub_tokenizer.py
          $<TARGET_FILE:corrow> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hub_tokenizer_tmp
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 300)
# scripts/corrow-chat's main job, 16 tokens of an answer.
runtime_add_hub_test(NAME corrow_hub_chat
  COMMAND ${RUNTIME_HUB_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/tests/test_corrow_chat.py $<TARGET_FILE:corrow>
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 300)
runtime_add_hub_test(NAME corrow_hub_qwen3
  COMMAND ${RUNTIME_HUB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hub_lm.py
          $<TARGET_FILE:corrow> $<TARGET_FILE:gguf_quantize> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hub_qwen3_tmp
          Qwen/Qwen3-0.6B qwen3
  ENVIRONMENT "HF_HUB_DISABLE_PROGRESS_BARS=1"
  TIMEOUT 600)
runtime_frame_test(NAME corrow_serving WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_serving.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_serving_tmp
  TIMEOUT 600 COST ${RUNTIME_SLOW_TEST_COST})
# The ready reply of each stage kind against its golden.
runtime_frame_test(NAME corrow_ready WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_ready.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_ready_tmp
  TIMEOUT 300)
# Seat state snapshots and portable images over frames.
runtime_frame_test(NAME corrow_state WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_state.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_state_tmp
  TIMEOUT 300)
# An export under strace: the folder synced before the reply frame; skipped
# where strace is not installed (scripts/setup installs it).
runtime_frame_test(NAME corrow_state_folder_sync WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_state.py
  ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_state_sync_tmp -k folder_is_forced_to_disk
  TIMEOUT 120)
if(TEST corrow_state_folder_sync)
  set_tests_properties(corrow_state_folder_sync PROPERTIES SKIP_REGULAR_EXPRESSION "skipped 'strace is not installed'")
endif()
# "run_batch" against single runs on a second worker, over the ROdIV and
# qwen35 rows of the kit; its refusals, named by item.
runtime_frame_test(NAME corrow_batch WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_batch.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_batch_tmp
  TIMEOUT 300)

# Drafting over frames with the NextN block of the qwen35 and deepseek2
# rows, in the model's own file and as a sidecar, against the numpy pass.
runtime_frame_test(NAME corrow_mtp WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_mtp.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_mtp_tmp TIMEOUT 300)

runtime_frame_test(NAME corrow_qwen WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_qwen.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_qwen_tmp TIMEOUT 300)

# hy_v4 split over two chained workers handing hop rows with the tail.
runtime_frame_test(NAME corrow_hy_v4 WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hy_v4.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_hy_v4_tmp
  TIMEOUT 300)

# The state-space rows: the whole-model classes' stage refusals and the
# whole range without the head.
runtime_frame_test(NAME corrow_ssm WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_ssm.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_ssm_tmp TIMEOUT 300)

runtime_frame_test(NAME corrow_moe_rows WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_moe_rows.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_moe_rows_tmp
  TIMEOUT 300)
runtime_frame_test(NAME corrow_experts WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_experts.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_experts_tmp
  TIMEOUT 300)
runtime_frame_test(NAME hostile_init WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/hostile_init.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/hostile_init_tmp
  TIMEOUT 600)
runtime_frame_test(NAME hostile_corrow_limits WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hostile_limits.py
  ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_hostile_limits_tmp TIMEOUT 300)
runtime_frame_test(NAME hostile_corrow WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hostile.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_hostile_tmp
  TIMEOUT 600)
# scripts/corrow_demo.py over each architecture it offers, and its
# wrapper scripts/corrow-demo on the build's programs.
runtime_frame_test(NAME corrow_demo WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_demo_test.py ARGS ${CMAKE_BINARY_DIR} TIMEOUT 300
  COST ${RUNTIME_SLOW_TEST_COST})
# hy_v4_flash with its Engram table mounted from part files.
runtime_frame_test(NAME corrow_hy_v4_flash WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hy_v4_flash.py
  ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_hy_v4_flash_tmp TIMEOUT 300)
# qwen4exp with its PLE table mounted from part files, whole and split.
runtime_frame_test(NAME corrow_qwen4exp WORKER corrow WRITER tiny_model_writer
  SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_qwen4exp.py ARGS ${CMAKE_CURRENT_BINARY_DIR}/corrow_qwen4exp_tmp
  TIMEOUT 300)
# Attention profiles over frames: the full-window equality, the selected
# attention against its numpy reference, the profile checks and the state
# section.
runtime_python_test(NAME corrow_lsa SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_lsa.py
  ARGS $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_lsa_tmp
  PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/reference
  TIMEOUT 300)
