# The convolutional blocks the autoencoders and the UNets share (residual,
# temporal, sampling and attention blocks, the video blend factor).
dv_add_component(NAME dv_ae_blocks
  SOURCES
    ${DV_DIR}/src/model/common/block.cpp
  DEPS dv_blocks)

# The blocks against tests/reference/ae_blocks_reference.py (numpy).
runtime_test_sources(dv_tests LIBS dv_ae_blocks dv_test_support SOURCES
  ${DV_DIR}/tests/test_ae_blocks.cpp)
