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
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corrow_state_file.cpp)
target_include_directories(corrow_worker PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(corrow_worker PUBLIC rodiv_stage_api dade_backend_reg runtime_frame_io Threads::Threads)
target_link_libraries(corrow_worker PRIVATE runtime_json)
runtime_library_code(corrow_worker)

add_executable(corrow ${CMAKE_CURRENT_SOURCE_DIR}/corrow_main.cpp)
target_link_libraries(corrow PRIVATE corrow_worker)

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

# The worker driven over its frames by the shared Python frame client.
if(RUNTIME_BUILD_TESTS)
  add_test(NAME corrow_protocol
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_protocol.py
            $<TARGET_FILE:corrow> ${CMAKE_CURRENT_BINARY_DIR}/corrow_protocol_tmp)
  set_tests_properties(corrow_protocol PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
endif()
# The checkpoint converter on small generated checkpoints of each family it
# knows, served by corrow against the numpy pass over the checkpoint itself.
if(RUNTIME_BUILD_TESTS)
  add_test(NAME corrow_converted
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_converted.py
            $<TARGET_FILE:corrow> ${CMAKE_CURRENT_BINARY_DIR}/corrow_converted_tmp)
  set_tests_properties(corrow_converted PROPERTIES
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/reference" TIMEOUT 300)
endif()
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
if(RUNTIME_BUILD_TESTS)
  add_test(NAME corrow_serving
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_serving.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_serving_tmp)
  set_tests_properties(corrow_serving PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 600
                       COST ${RUNTIME_SLOW_TEST_COST})
endif()
if(RUNTIME_BUILD_TESTS)
  # The ready reply of each stage kind against its golden.
  add_test(NAME corrow_ready
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_ready.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_ready_tmp)
  set_tests_properties(corrow_ready PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
endif()
if(RUNTIME_BUILD_TESTS)
  # Seat state snapshots and portable images over frames.
  add_test(NAME corrow_state
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_state.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_state_tmp)
  set_tests_properties(corrow_state PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
endif()
# "run_batch" against single runs on a second worker, over the ROdIV and
# qwen35 rows of the kit; its refusals, named by item.
if(RUNTIME_BUILD_TESTS)
  add_test(NAME corrow_batch
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_batch.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_batch_tmp)
  set_tests_properties(corrow_batch PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
endif()

# Drafting over frames with the NextN block of the qwen35 and deepseek2
# rows, in the model's own file and as a sidecar, against the numpy pass.
if(RUNTIME_BUILD_TESTS)
  add_test(NAME corrow_mtp
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_mtp.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_mtp_tmp)
  set_tests_properties(corrow_mtp PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
endif()

if(RUNTIME_BUILD_TESTS)
  add_test(NAME corrow_qwen
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_qwen.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_qwen_tmp)
  set_tests_properties(corrow_qwen PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)

  # hy_v4 split over two chained workers handing hop rows with the tail.
  add_test(NAME corrow_hy_v4
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hy_v4.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hy_v4_tmp)
  set_tests_properties(corrow_hy_v4 PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)

  # The state-space rows: the whole-model classes' stage refusals and the
  # whole range without the head.
  add_test(NAME corrow_ssm
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_ssm.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_ssm_tmp)
  set_tests_properties(corrow_ssm PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)

  add_test(NAME corrow_moe_rows
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_moe_rows.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_moe_rows_tmp)
  set_tests_properties(corrow_moe_rows PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
endif()
if(RUNTIME_BUILD_TESTS)
  add_test(NAME corrow_experts
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_experts.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_experts_tmp)
  set_tests_properties(corrow_experts PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
endif()
if(RUNTIME_BUILD_TESTS)
  add_test(NAME hostile_init
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/hostile_init.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/hostile_init_tmp)
  set_tests_properties(hostile_init PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 600)
  add_test(NAME hostile_corrow_limits
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hostile_limits.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hostile_limits_tmp)
  set_tests_properties(hostile_corrow_limits PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
  add_test(NAME hostile_corrow
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hostile.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hostile_tmp)
  set_tests_properties(hostile_corrow PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 600)
endif()
if(RUNTIME_BUILD_TESTS)
  # scripts/corrow_demo.py over each architecture it offers, and its
  # wrapper scripts/corrow-demo on the build's programs.
  add_test(NAME corrow_demo
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_demo_test.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_BINARY_DIR})
  set_tests_properties(corrow_demo PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300
                       COST ${RUNTIME_SLOW_TEST_COST})
endif()
if(RUNTIME_BUILD_TESTS)
  # hy_v4_flash with its Engram table mounted from part files.
  add_test(NAME corrow_hy_v4_flash
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_hy_v4_flash.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_hy_v4_flash_tmp)
  set_tests_properties(corrow_hy_v4_flash PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
  # qwen4exp with its PLE table mounted from part files, whole and split.
  add_test(NAME corrow_qwen4exp
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_qwen4exp.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_qwen4exp_tmp)
  set_tests_properties(corrow_qwen4exp PROPERTIES ENVIRONMENT "PYTHONPATH=${RUNTIME_FRAME_CLIENT_DIR}" TIMEOUT 300)
endif()
if(RUNTIME_BUILD_TESTS)
  # Attention profiles over frames: the full-window equality, the selected
  # attention against its numpy reference, the profile checks and the state
  # section.
  add_test(NAME corrow_lsa
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/corrow_lsa.py
            $<TARGET_FILE:corrow> $<TARGET_FILE:tiny_model_writer> ${CMAKE_CURRENT_BINARY_DIR}/corrow_lsa_tmp)
  set_tests_properties(corrow_lsa PROPERTIES
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/reference" TIMEOUT 300)
endif()
