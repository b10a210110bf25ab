# Ruza's transformer: its configuration detection and its parameter tree
# (the timestep embedder is Qwen Image 2.1's).
set(DV_RUZA_DIR ${DV_DIR}/src/model/diffusion/ruza)
dv_add_component(NAME dv_ruza
  SOURCES ${DV_RUZA_DIR}/ruza.cpp
  DEPS dv_qwen_image_21 dv_blocks dv_support)
# Detection on name-and-shape catalogues in both orders, the sizes and block
# gaps a load refuses, the tree's names and shapes. In dv_model_tests.
runtime_test_sources(dv_model_tests
  LIBS dv_ruza dv_test_support
  SOURCES ${DV_DIR}/tests/test_ruza.cpp)
