# PyTorch checkpoints: the zip reader (zlib inflates deflated entries), the
# restricted pickle reader that describes tensors without running code, and
# the zip and legacy checkpoint readers over them.
find_package(ZLIB REQUIRED)
dv_add_component(NAME dv_checkpoint COLD
  SOURCES
    ${DV_DIR}/src/model_io/zip_reader.cpp
    ${DV_DIR}/src/model_io/zip_writer.cpp
    ${DV_DIR}/src/model_io/zip_extract.cpp
    ${DV_DIR}/src/model_io/pickle_reader.cpp
    ${DV_DIR}/src/model_io/torch_reader.cpp
  DEPS dv_model_io dv_core ZLIB::ZLIB runtime_atomic_write)

# The fixtures (checkpoints, zip edge cases, hostile pickles) come from
# tests/reference/torch_checkpoint_ref.py with its JSON manifest.
runtime_test_sources(dv_tests LIBS dv_checkpoint runtime_json SOURCES
  ${DV_TEST_DIR}/test_zip_reader.cpp
  ${DV_TEST_DIR}/test_zip_writer.cpp
  ${DV_TEST_DIR}/test_pickle_reader.cpp
  ${DV_TEST_DIR}/test_torch_reader.cpp)

# Fuzz target of the pickle, zip and checkpoint readers, run for a few
# seconds by the test checkpoint_fuzz from the fixtures above. The memory
# map helper and the tensor library are this build's own archives.
runtime_add_fuzz_test(NAME checkpoint_fuzz TARGET fuzz_checkpoint
  SOURCE_DIR ${DV_TEST_DIR}/fuzz
  SEED_TEST dv_tests SEED_FILTER "CheckpointSeedCorpus.*" SEED_ENV CHECKPOINT_FUZZ_CORPUS_DIR
  PREBUILT_LIBS dv_core dade_halden SHARED)
