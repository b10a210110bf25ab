# Sampling: the Philox and Mersenne-Twister generators, the independent and
# Brownian-tree noise samplers, and the sampling driver with its methods.
# The samplers' element loops compile at -O3 (each keeps the single-precision
# rounding of every operation; the library compiles without contraction);
# the exponential integrators' step kernels have AVX2 and AVX-512 forms
# beside the portable one, picked at run time.
set(DV_SAMPLING_DIR ${DV_DIR}/src/runtime/denoiser)
set(DV_STEP_KERNELS_X86 ${DV_SAMPLING_DIR}/arch/x86/step_kernels_avx2.cpp
  ${DV_SAMPLING_DIR}/arch/x86/step_kernels_avx512.cpp)
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  set(DV_STEP_KERNELS_X86)
endif()
dv_add_component(NAME dv_sampling
  SOURCES
    ${DV_SAMPLING_DIR}/random_generators.cpp
    ${DV_SAMPLING_DIR}/noise_samplers.cpp
    ${DV_SAMPLING_DIR}/samplers.cpp
    ${DV_SAMPLING_DIR}/samplers_multistep.cpp
    ${DV_SAMPLING_DIR}/samplers_consistency.cpp
    ${DV_SAMPLING_DIR}/samplers_exponential.cpp
    ${DV_SAMPLING_DIR}/samplers_cfg_pp.cpp
    ${DV_SAMPLING_DIR}/sampling.cpp
    ${DV_SAMPLING_DIR}/step_kernels.cpp
    ${DV_STEP_KERNELS_X86}
  DEPS dv_denoiser dv_pipeline dv_core)
set_source_files_properties(${DV_SAMPLING_DIR}/random_generators.cpp ${DV_SAMPLING_DIR}/noise_samplers.cpp
  ${DV_SAMPLING_DIR}/samplers.cpp ${DV_SAMPLING_DIR}/samplers_multistep.cpp ${DV_SAMPLING_DIR}/samplers_consistency.cpp
  ${DV_SAMPLING_DIR}/samplers_exponential.cpp ${DV_SAMPLING_DIR}/samplers_cfg_pp.cpp
  ${DV_SAMPLING_DIR}/step_kernels.cpp PROPERTIES COMPILE_OPTIONS -O3)
if(DV_STEP_KERNELS_X86)
  # (outside the precompiled header, so no standard library code is built
  # for the wider instruction sets)
  set_source_files_properties(${DV_STEP_KERNELS_X86} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  set_source_files_properties(${DV_SAMPLING_DIR}/arch/x86/step_kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS
    "-O3;-mavx2")
  set_source_files_properties(${DV_SAMPLING_DIR}/arch/x86/step_kernels_avx512.cpp PROPERTIES COMPILE_OPTIONS
    "-O3;-mavx512f")
endif()

# The generator and sampler tests run reference/rng_reference.py and
# reference/sampler_reference.py (numpy); the step kernels' forms are held
# to a plain loop over each formula.
runtime_test_sources(dv_tests LIBS dv_sampling SOURCES
  ${DV_DIR}/tests/test_random_generators.cpp
  ${DV_DIR}/tests/test_noise_samplers.cpp
  ${DV_DIR}/tests/test_sampling.cpp
  ${DV_DIR}/tests/test_sampling_methods.cpp
  ${DV_DIR}/tests/test_step_kernels.cpp)
