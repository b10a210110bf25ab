# Guidance: the classifier-free, adaptive projected and skip-layer guiders
# that combine the model passes of a denoising step, and the readers of
# their extra sample arguments.
dv_add_component(NAME dv_guidance
  SOURCES ${DV_DIR}/src/runtime/guidance.cpp
  DEPS dv_core)
# The fused element loops vectorise at -O3 (with the overlap check that -O2
# does not make); each keeps the single-precision result of the operator
# sequence it stands for, -ffp-contract=off included.
set_source_files_properties(${DV_DIR}/src/runtime/guidance.cpp PROPERTIES COMPILE_OPTIONS -O3)

# The numerical cases run reference/guidance_reference.py (numpy).
runtime_test_sources(dv_tests LIBS dv_guidance SOURCES
  ${DV_DIR}/tests/test_guidance.cpp
  ${DV_DIR}/tests/test_guidance_options.cpp)
