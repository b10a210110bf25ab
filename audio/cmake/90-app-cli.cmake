# The command-line program pemrik-host: the argument helpers, build report
# and pipeline registry (app/common), the entry with its help texts and
# listings (app/cli), and the program itself. The test tree adds a second
# program that registers a scripted loader beside the built-in ones.
set(PEMRIK_APP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/app)

find_package(Git QUIET)
set(PEMRIK_GIT_COMMIT "unknown")
set(PEMRIK_GIT_DATE "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _commit_rc ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd --date=short
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _date
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _date_rc ERROR_QUIET)
  if(_commit_rc EQUAL 0 AND _date_rc EQUAL 0 AND _commit AND _date)
    set(PEMRIK_GIT_COMMIT "${_commit}")
    set(PEMRIK_GIT_DATE "${_date}")
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "AppleClang")
  set(_compiler "apple-clang")
else()
  string(TOLOWER "${CMAKE_CXX_COMPILER_ID}" _compiler)
endif()
set(_build_type "${CMAKE_BUILD_TYPE}")
if(NOT _build_type)
  set(_build_type "unknown")
endif()

# The raw PCM reader decodes every sample of a live stream: compiled at the
# optimisation level of the signal processing, not as code that runs once,
# and with the cost model that lets the compiler vectorise its decode loops
# (their trip count is known only at run time); the results are the same
# conversions and exact multiplications by a power of two.
audio_add_component(NAME pemrik_app_pcm SOURCES ${PEMRIK_APP_DIR}/common/pcm_stream.cpp)
target_include_directories(pemrik_app_pcm PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(pemrik_app_pcm PRIVATE $<$<NOT:$<CONFIG:Debug>>:-fvect-cost-model=cheap>)
endif()

audio_add_component(NAME pemrik_app_common COLD
  SOURCES
    ${PEMRIK_APP_DIR}/common/cli_args.cpp
    ${PEMRIK_APP_DIR}/common/app_pipelines.cpp
    ${PEMRIK_APP_DIR}/common/build_info.cpp
    ${PEMRIK_APP_DIR}/common/request_builder.cpp
    ${PEMRIK_APP_DIR}/common/result_output.cpp
    ${PEMRIK_APP_DIR}/common/printable.cpp
    ${PEMRIK_APP_DIR}/common/vad_chunks.cpp
    ${PEMRIK_APP_DIR}/common/request_json.cpp
    ${PEMRIK_APP_DIR}/common/batch_inputs.cpp
    ${PEMRIK_APP_DIR}/common/offline_batch.cpp
    ${PEMRIK_APP_DIR}/common/batch_output.cpp
    ${PEMRIK_APP_DIR}/common/streaming_runner.cpp
  DEPS audio_runtime_records audio_dsp audio_chunk_planning audio_io_json audio_runtime_session pemrik_app_pcm)
target_include_directories(pemrik_app_common PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_source_files_properties(${PEMRIK_APP_DIR}/common/build_info.cpp PROPERTIES COMPILE_DEFINITIONS
  "PEMRIK_GIT_COMMIT=\"${PEMRIK_GIT_COMMIT}\";PEMRIK_GIT_DATE=\"${PEMRIK_GIT_DATE}\";PEMRIK_BUILD_TYPE=\"${_build_type}\";PEMRIK_COMPILER=\"${_compiler} ${CMAKE_CXX_COMPILER_VERSION}\";PEMRIK_SYSTEM=\"${CMAKE_SYSTEM_NAME}\";PEMRIK_PROCESSOR=\"${CMAKE_SYSTEM_PROCESSOR}\";PEMRIK_BACKENDS=\"cpu\"")

# JSON workflows: the engine, value expansion, and the model, batch, loop,
# chunked-model and media steps.
audio_add_component(NAME pemrik_app_workflow COLD
  SOURCES
    ${PEMRIK_APP_DIR}/workflow/workflow.cpp
    ${PEMRIK_APP_DIR}/workflow/workflow_reader.cpp
    ${PEMRIK_APP_DIR}/workflow/workflow_steps.cpp
    ${PEMRIK_APP_DIR}/workflow/workflow_chunked.cpp
    ${PEMRIK_APP_DIR}/workflow/workflow_media.cpp
  DEPS pemrik_app_common audio_mix audio_text_subtitles audio_runtime_session audio_io_json)
target_include_directories(pemrik_app_workflow PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

audio_add_component(NAME pemrik_app_cli COLD
  SOURCES
    ${PEMRIK_APP_DIR}/cli/cli_main.cpp
    ${PEMRIK_APP_DIR}/cli/help.cpp
    ${PEMRIK_APP_DIR}/cli/listings.cpp
    ${PEMRIK_APP_DIR}/cli/live_streaming.cpp
  DEPS pemrik_app_common pemrik_app_workflow audio_default_registry audio_runtime_session audio_io_json)

add_executable(pemrik-host ${PEMRIK_APP_DIR}/cli/main.cpp)
target_link_libraries(pemrik-host PRIVATE pemrik_app_cli)
install(TARGETS pemrik-host RUNTIME DESTINATION bin)

runtime_test_sources(audio_tests
  SOURCES ${PEMRIK_APP_DIR}/common/tests/test_cli_args.cpp
  LIBS pemrik_app_common)

runtime_test_sources(audio_tests
  SOURCES ${PEMRIK_APP_DIR}/common/tests/test_result_output.cpp
  LIBS pemrik_app_common audio_test_support)

runtime_test_sources(audio_tests
  SOURCES ${PEMRIK_APP_DIR}/common/tests/test_vad_chunks.cpp
  LIBS pemrik_app_common audio_test_support)

runtime_test_sources(audio_tests
  SOURCES ${PEMRIK_APP_DIR}/common/tests/test_app_pipelines.cpp
  LIBS pemrik_app_common)

runtime_test_sources(audio_tests
  SOURCES ${PEMRIK_APP_DIR}/common/tests/test_request_builder.cpp
  LIBS pemrik_app_common audio_test_support)

runtime_test_sources(audio_tests
  SOURCES
    ${PEMRIK_APP_DIR}/common/tests/test_request_json.cpp
    ${PEMRIK_APP_DIR}/common/tests/test_batch_inputs.cpp
    ${PEMRIK_APP_DIR}/common/tests/test_offline_batch.cpp
    ${PEMRIK_APP_DIR}/common/tests/test_pcm_stream.cpp
    ${PEMRIK_APP_DIR}/common/tests/test_streaming_runner.cpp
  LIBS pemrik_app_common audio_test_support)

runtime_test_sources(audio_tests
  SOURCES ${PEMRIK_APP_DIR}/workflow/tests/test_workflow.cpp
  LIBS pemrik_app_workflow audio_test_support)

# Fuzz target of the workflow reader (the document, its inputs expanded into
# one another, the step ids, each step's fields expanded), run for a few
# seconds by the test workflow_fuzz from the documents of the reader's tests.
set_property(GLOBAL APPEND PROPERTY RUNTIME_LIBRARY_UNITY_ALONE ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/io/text.cpp)
runtime_add_fuzz_test(NAME workflow_fuzz TARGET fuzz_workflow
  SOURCE_DIR ${PEMRIK_APP_DIR}/workflow/tests/fuzz
  SEED_TEST audio_tests SEED_FILTER "WorkflowSeedCorpus.*" SEED_ENV WORKFLOW_FUZZ_CORPUS_DIR
  PREBUILT_LIBS audio_io_files SHARED)

runtime_test_sources(audio_tests
  SOURCES ${PEMRIK_APP_DIR}/cli/tests/test_help.cpp
  LIBS pemrik_app_cli)

runtime_test_sources(audio_tests
  SOURCES ${PEMRIK_APP_DIR}/cli/tests/test_live_streaming.cpp
  LIBS pemrik_app_cli)

if(RUNTIME_BUILD_TESTS)
  # Never installed: pemrik-host's entry with a scripted loader added.
  add_executable(pemrik-host-scripted ${PEMRIK_APP_DIR}/cli/tests/scripted_host.cpp)
  target_link_libraries(pemrik-host-scripted PRIVATE pemrik_app_cli)
  # (a test's program: its loader echoes, and -O1 compiles it in less time)
  target_compile_options(pemrik-host-scripted PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  runtime_python_test(NAME test_pemrik_cli_subprocess SCRIPT ${PEMRIK_APP_DIR}/cli/tests/test_cli_subprocess.py
    ARGS $<TARGET_FILE:pemrik-host> $<TARGET_FILE:pemrik-host-scripted>
    TIMEOUT 120)
  runtime_python_test(NAME test_pemrik_workflow_cli SCRIPT ${PEMRIK_APP_DIR}/workflow/tests/test_workflow_cli.py
    ARGS $<TARGET_FILE:pemrik-host-scripted> ${CMAKE_CURRENT_SOURCE_DIR}/tests/dsp_reference.py
    TIMEOUT 120)
  runtime_python_test(NAME test_workflow_demo SCRIPT ${PEMRIK_APP_DIR}/workflow/tests/test_workflow_demo.py
    ARGS ${PROJECT_SOURCE_DIR}/scripts/workflow-demo ${CMAKE_BINARY_DIR}
    TIMEOUT 120)
  # What pemrik-host and the test-tree tools the pages name answer a
  # mistyped, missing or bad argument, a missing input and an output that
  # cannot be written: one table of cases over all five programs.
  runtime_python_test(NAME audio_cli_contract SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_audio_cli_contract.py
    ARGS $<TARGET_FILE:pemrik-host> $<TARGET_FILE:vad-fixture> $<TARGET_FILE:song-fixture>
      $<TARGET_FILE:enhance-fixture> $<TARGET_FILE:pemrik_pack>
    TIMEOUT 120)
endif()
