# The song family's host side: assets and configuration, request options
# (documents and option maps, COLD), and the text tokenizer and token
# sampler that run per prompt and per generated token.
audio_add_component(NAME audio_models_doz2_front COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_assets.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_request.cpp
  DEPS audio_runtime_records audio_assets_sidecars audio_io_json audio_io_weights)

audio_add_component(NAME audio_models_doz2
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_text_tokenizer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_sampler.cpp
  DEPS audio_models_doz2_front audio_text_bpe audio_io_files)

# The language model: generation over the causal decode runtime and the
# prefix-state graph.
audio_add_component(NAME audio_models_doz2_ar
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_ar_runtime.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_prefix_state.cpp
  DEPS audio_models_doz2 audio_weight_store audio_modules)

# Tests: sidecar and option tables; the tokenizer on the vocabulary made
# from the committed Qwen2 rules and the sampler, both against the Python
# ports in doz2_reference.py (which reuses the image worker's class
# builders of bpe_tokenizer_ref.py).
runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_assets.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_request.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_tokenizer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_sampler.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_ar_runtime.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_pipeline.cpp
  LIBS audio_models_doz2 audio_models_doz2_song audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    QWEN_REFERENCE_DIR="${PROJECT_SOURCE_DIR}/tests/reference"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests"
    AUDIO_QWEN2_MERGES="${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party/qwen2_merges.txt"
    AUDIO_BPE_REFERENCE_DIR="${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/tests/reference")
# (the autoregressive runtime's cases take 20 to 25 s on two cores)
runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} audio_tests:test_doz2_ar_runtime)

# The song fixture writer: a model directory's sidecars and vocabulary,
# checked by the Python reference against the merge rules it is made from.
if(RUNTIME_BUILD_TESTS)
  add_executable(song-fixture ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/song_fixture_tool.cpp)
  target_link_libraries(song-fixture PRIVATE runtime_test_audio_weights pemrik_app_common)
  target_include_directories(song-fixture PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  runtime_python_test(NAME song_fixture_writer SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/doz2_reference.py
    ARGS fixture $<TARGET_FILE:song-fixture> ${PROJECT_SOURCE_DIR}/durora-vodizodaz.ara/src/tokenizers/third_party/qwen2_merges.txt
    TIMEOUT 120)
endif()

# The flow model: the velocity network over the Qwen decoder layers and the
# midpoint solver that integrates it chunk by chunk.
audio_add_component(NAME audio_models_doz2_flow
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_nar_network.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/doz2/doz2_nar_runtime.cpp
  DEPS audio_models_doz2_front audio_modules audio_weight_store)

# Tests: one evaluation of each attention lowering and the solver against
# the numpy network of doz2_nar_ref.py (over tests/reference's decoder).
runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests/test_doz2_nar.cpp
  LIBS audio_models_doz2_flow audio_test_support runtime_test_audio_weights
  DEFINITIONS RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    AUDIO_MODELS_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src/models/tests"
    QWEN_REFERENCE_DIR="${PROJECT_SOURCE_DIR}/tests/reference")
