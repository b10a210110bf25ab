# The block tree and the common layers (linear, embedding, convolutions,
# norms, feed-forward), the rotary position helpers and the patch tokens of
# the diffusion transformers, with the runner's host-tensor inputs.
dv_add_component(NAME dv_blocks
  SOURCES
    ${DV_DIR}/src/model/common/block_count.cpp
    ${DV_DIR}/src/model/common/dade_block.cpp
    ${DV_DIR}/src/model/common/dade_block_conv.cpp
    ${DV_DIR}/src/model/common/dade_block_ffn.cpp
    ${DV_DIR}/src/model/common/rope.cpp
    ${DV_DIR}/src/model/common/rope_circular.cpp
    ${DV_DIR}/src/model/common/rope_video.cpp
    ${DV_DIR}/src/model/diffusion/dit/dit.cpp
  DEPS dv_runner dv_model_io)

# The layer tests compare with tests/reference/blocks_reference.py (numpy),
# load their weights from files through the model loader and cut the
# feed-forward block on the mock MTL devices.
runtime_test_sources(dv_tests LIBS dv_blocks dv_model_loader dv_test_support runtime_test_fake_gpu_halden SOURCES
  ${DV_DIR}/tests/test_blocks_layers.cpp)
runtime_test_sources(dv_tests LIBS dv_blocks dv_test_support SOURCES
  ${DV_DIR}/tests/test_blocks_tree.cpp
  ${DV_DIR}/tests/test_blocks_dit.cpp
  ${DV_DIR}/tests/test_blocks_rope.cpp
  ${DV_DIR}/tests/test_position_ids.cpp)
