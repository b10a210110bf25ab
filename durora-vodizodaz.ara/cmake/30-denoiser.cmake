# Denoisers and noise schedules: the Denoiser interface with the flow-matching
# denoisers and the schedule selection, the discrete-time, EDM and further
# flow denoisers, and the seventeen sigma schedules.
set(DV_DENOISER_DIR ${DV_DIR}/src/runtime/denoiser)
dv_add_component(NAME dv_denoiser
  SOURCES
    ${DV_DENOISER_DIR}/denoiser.cpp
    ${DV_DENOISER_DIR}/schedulers.cpp
    ${DV_DENOISER_DIR}/discrete_denoisers.cpp
    ${DV_DENOISER_DIR}/flow_denoisers.cpp
  DEPS dv_core)

# The death test reads the tensor library's assertion pattern from its test
# helpers; the schedule tests run reference/schedule_reference.py (numpy,
# scipy).
runtime_test_sources(dv_tests INCLUDES ${CMAKE_SOURCE_DIR}/dade/tests)
runtime_test_sources(dv_tests LIBS dv_denoiser dv_pipeline SOURCES
  ${DV_DIR}/tests/test_schedulers.cpp
  ${DV_DIR}/tests/test_denoiser.cpp
  ${DV_DIR}/tests/test_denoiser_variants.cpp)
