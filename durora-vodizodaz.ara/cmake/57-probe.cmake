# Capability probes: rule-based and timed decisions of "auto" flash
# attention and direct convolution per backend.
dv_add_component(NAME dv_probe COLD
  SOURCES
    ${DV_DIR}/src/core/probe/probe.cpp
    ${DV_DIR}/src/core/probe/flash_attn.cpp
    ${DV_DIR}/src/core/probe/conv_direct.cpp
  DEPS dv_graph)

# The probes' clock is process-wide and their Vulkan fakes register for the
# process: a program of their own, one process per test.
runtime_add_test(NAME test_probes EACH_CASE
  SOURCES ${DV_DIR}/tests/test_probes.cpp
  LIBS dv_probe runtime_test_fake_gpu_halden)
if(TARGET test_probes)
  target_include_directories(test_probes PRIVATE ${DV_DIR}/tests)
  target_compile_definitions(test_probes PRIVATE RUNTIME_PYTHON="${RUNTIME_PYTHON}"
    DV_REFERENCE_DIR="${DV_DIR}/tests/reference")
endif()
