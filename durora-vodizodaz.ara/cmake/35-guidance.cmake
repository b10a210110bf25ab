# Guidance: the classifier-free, adaptive projected and skip-layer guiders
# that combine the model passes of a denoising step, and the readers of
# their extra sample arguments.
dv_add_component(NAME dv_guidance
  SOURCES ${DV_DIR}/src/runtime/guidance.cpp
  DEPS dv_core)

# The numerical cases run reference/guidance_reference.py (numpy).
runtime_test_sources(dv_tests LIBS dv_guidance SOURCES
  ${DV_DIR}/tests/test_guidance.cpp
  ${DV_DIR}/tests/test_guidance_options.cpp)
