# GGUF container: reader, context interface and writer, run once per file.
dade_add_component(NAME dade_gguf COLD
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf-read.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf-write.cpp
  DEPS dade_core dade_backend)
# (a worker's build that agrees on what these sources read links their
# objects from here: SHARED_COMPONENTS of dade_add_variant)
dade_component_layout_check(dade_gguf ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf-layout.cpp)

runtime_test_sources(dade_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_read.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_write.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_context.cpp
  LIBS dade_gguf)

# Peak heap of reads: replaces the global allocation functions, a program of its own.
runtime_add_test(NAME test_gguf_memory REPLACES_ALLOCATOR
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_memory.cpp
  LIBS dade_gguf)

# Tensors in backend buffers: a host buffer and a device-like buffer type of its own.
runtime_test_sources(dade_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_gguf_backend.cpp
  LIBS dade_gguf)

# Fuzz target of the buffer reader, run for a few seconds by the test
# gguf_fuzz from the containers that the GGUF tests write. The libraries the
# fuzzer does not instrument, and the sources of instrumented ones that no
# input reaches, are this build's own (the workers' builds of the library
# lend theirs to their readers' targets); the fuzz
# targets of variant builds of the reader land beside this one
# (DADE_GGUF_FUZZ_DIR).
#
# The fuzz project instruments the libraries below but for the sources no
# input reaches (graphs and threading, the meta backend and the graph
# comparison, the CPU executor's set-up, kernel table and operators, the
# matrix products' panels and tiles, the element-wise exp, tanh and sigmoid:
# the target calls the type traits' conversions and dot products directly),
# which it links plain from this build's archives; the workers' reader
# targets reach no quantised row either, and take those from their
# libraries' archives too. A source not named here is instrumented. The
# backend layer is linked plain as a whole: a container read from bytes puts
# no tensor in a backend buffer, so the writer never reads one back through
# it.
set_property(GLOBAL PROPERTY DADE_FUZZ_INSTRUMENTED_LIBS
  dade_core dade_gguf dade_cpu_quants dade_cpu)
set_property(GLOBAL PROPERTY DADE_FUZZ_UNREACHED_SOURCES
  dade-threading.cpp dade-graph.cpp dade-graph-reset.cpp
  dade-backend-meta.cpp dade-backend-meta-split.cpp dade-backend-meta-tensor.cpp
  dade-backend-meta-buffer.cpp dade-backend-meta-compute.cpp dade-backend-compare.cpp
  dade-cpu/dade-cpu.cpp dade-cpu/cpu-features.cpp dade-cpu/cpu-quota.cpp dade-cpu/kernels.cpp dade-cpu/matmul.cpp
  dade-cpu/binary-ops.cpp dade-cpu/unary-ops.cpp dade-cpu/arch/x86/binary_avx2.cpp
  dade-cpu/arch/x86/matmul-tiles_avx2.cpp dade-cpu/arch/x86/matmul-panel_avx2.cpp
  dade-cpu/arch/x86/matmul-panel_avx512.cpp dade-cpu/arch/x86/matmul-tiles_avx512.cpp
  dade-cpu/arch/x86/matmul-chains_avx512.cpp dade-cpu/vec-math.cpp dade-cpu/arch/x86/vec-math_avx2.cpp)
set_property(GLOBAL PROPERTY DADE_FUZZ_READER_UNREACHED_SOURCES
  dade-quants.cpp dade-quants-small.cpp dade-quants-k.cpp dade-quants-iq.cpp)

# An archive member the fuzz targets take must hold no source they
# instrument: here the instrumented sources, and the workers' reader
# additions, compile alone instead of in units with others (their copies in
# the workers' libraries too).
function(_dade_fuzz_sources_alone)
  get_property(libs GLOBAL PROPERTY DADE_FUZZ_INSTRUMENTED_LIBS)
  get_property(unreached GLOBAL PROPERTY DADE_FUZZ_UNREACHED_SOURCES)
  set(alone ${PROJECT_SOURCE_DIR}/dade-additions/pemrik/src/pemrik-types.cpp
            ${PROJECT_SOURCE_DIR}/dade-additions/halden/src/halden-fp8.cpp)
  foreach(lib ${libs})
    get_target_property(sources ${lib} SOURCES)
    # (and those compiled once for every build, DADE_SHARED_OBJECT_SOURCES)
    get_property(shared GLOBAL PROPERTY DADE_SHARED_SOURCES_${lib})
    list(APPEND sources ${shared})
    foreach(name ${unreached})
      string(REPLACE "." "\\." pattern "${name}")
      list(FILTER sources EXCLUDE REGEX "/${pattern}$")
    endforeach()
    list(APPEND alone ${sources})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY RUNTIME_LIBRARY_UNITY_ALONE ${alone})
endfunction()

if(NOT DADE_FUZZ_BUILD)
  cmake_language(DEFER CALL _dade_fuzz_sources_alone)
  runtime_add_fuzz_test(NAME gguf_fuzz TARGET fuzz_gguf BUILD_TARGET fuzz_targets
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz
    SEED_TEST dade_tests SEED_FILTER "GgufSeedCorpus.*" SEED_ENV GGUF_FUZZ_CORPUS_DIR
    DIR_PROPERTY DADE_GGUF_FUZZ_DIR
    PREBUILT_LIBS dade_core dade_backend dade_cpu dade_cpu_ops dade_cpu_ops_attn dade_cpu_ops_misc dade_cpu_ops_seq dade_cpu_repack
                  dade_cpu_tiled dade_cpu_blockmm dade_backend_reg dade_ops_basic dade_ops_model
                  dade_pemrik dade_halden
    SHARED)
endif()

# The bounded fuzz run of a worker's build of the reader: its target
# (fuzz_gguf_<variant>, built with the shared one in the fuzz project) from
# the seeds that the build's own GGUF tests write.
#   dade_gguf_variant_fuzz_test(VARIANT <name> SEED_TEST <test program>)
function(dade_gguf_variant_fuzz_test)
  cmake_parse_arguments(F "" "VARIANT;SEED_TEST" "" ${ARGN})
  if(NOT RUNTIME_BUILD_TESTS)
    return()
  endif()
  get_property(fuzz_dir GLOBAL PROPERTY DADE_GGUF_FUZZ_DIR)
  set(fuzzer none)
  if(fuzz_dir)
    set(fuzzer ${fuzz_dir}/fuzz_gguf_${F_VARIANT})
  endif()
  add_test(NAME gguf_fuzz_${F_VARIANT}
    COMMAND ${PROJECT_SOURCE_DIR}/dade/tests/fuzz/run_fuzz.sh ${fuzzer} $<TARGET_FILE:${F_SEED_TEST}>
            ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz-run 10)
  set_tests_properties(gguf_fuzz_${F_VARIANT} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                       COST ${RUNTIME_FUZZ_TEST_COST})
endfunction()

# The shared GGUF file builder (tests/support/gguf_builder.cpp) for a
# worker's build of the library, for that build's tests: the shared build's
# object (runtime_test_gguf_objects) with the one source that reads what the
# builds' types differ in (gguf_builder_trailer.cpp) compiled for this build.
# The builder's object came out byte for byte the same under the shared
# build's definitions and each worker's; a program that links only where the
# builds agree on what it reads (tests/support/gguf_builder_layout.cpp) must
# link first.
#   dade_variant_gguf_builder(NAME <library> VARIANT <variant library>)
function(dade_variant_gguf_builder)
  cmake_parse_arguments(B "" "NAME;VARIANT" "" ${ARGN})
  if(NOT RUNTIME_BUILD_TESTS)
    return()
  endif()
  add_library(${B_NAME} STATIC $<TARGET_OBJECTS:runtime_test_gguf_objects>
              ${PROJECT_SOURCE_DIR}/tests/support/gguf_builder_trailer.cpp)
  target_include_directories(${B_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/dade/tests)
  target_link_libraries(${B_NAME} PUBLIC ${B_VARIANT} GTest::gtest runtime_test_python)
  dade_layout_check_program(${B_NAME}_layout runtime_test_gguf_layout ${B_VARIANT} ${B_NAME})
endfunction()
