# GGUF container: reader, context interface and writer.
dade_add_component(NAME dade_gguf
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf-read.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf-write.cpp
  DEPS dade_core dade_backend)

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
# fuzzer does not instrument are this build's own; the fuzz targets of
# variant builds of the reader land beside this one (DADE_GGUF_FUZZ_DIR).
if(NOT DADE_FUZZ_BUILD)
  runtime_add_fuzz_test(NAME gguf_fuzz TARGET fuzz_gguf BUILD_TARGET fuzz_targets
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz
    SEED_TEST dade_tests SEED_FILTER "GgufSeedCorpus.*" SEED_ENV GGUF_FUZZ_CORPUS_DIR
    DIR_PROPERTY DADE_GGUF_FUZZ_DIR
    PREBUILT_LIBS dade_cpu_ops dade_cpu_ops_attn dade_cpu_ops_misc dade_cpu_ops_seq dade_cpu_repack
                  dade_cpu_tiled dade_cpu_blockmm dade_backend_reg dade_ops_basic dade_ops_model)
endif()
