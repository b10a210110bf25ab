# Sampling: the Philox and Mersenne-Twister generators, the independent and
# Brownian-tree noise samplers, and the sampling driver with its methods.
# The samplers' element loops compile at -O3 (each keeps the single-precision
# rounding of every operation; the library compiles without contraction).
set(DV_SAMPLING_DIR ${DV_DIR}/src/runtime/denoiser)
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
  DEPS dv_denoiser dv_pipeline dv_core)
set_source_files_properties(${DV_SAMPLING_DIR}/random_generators.cpp ${DV_SAMPLING_DIR}/noise_samplers.cpp
  ${DV_SAMPLING_DIR}/samplers.cpp ${DV_SAMPLING_DIR}/samplers_multistep.cpp ${DV_SAMPLING_DIR}/samplers_consistency.cpp
  ${DV_SAMPLING_DIR}/samplers_exponential.cpp ${DV_SAMPLING_DIR}/samplers_cfg_pp.cpp PROPERTIES COMPILE_OPTIONS -O3)

# The generator and sampler tests run reference/rng_reference.py and
# reference/sampler_reference.py (numpy).
runtime_test_sources(dv_tests LIBS dv_sampling SOURCES
  ${DV_DIR}/tests/test_random_generators.cpp
  ${DV_DIR}/tests/test_noise_samplers.cpp
  ${DV_DIR}/tests/test_sampling.cpp
  ${DV_DIR}/tests/test_sampling_methods.cpp)
