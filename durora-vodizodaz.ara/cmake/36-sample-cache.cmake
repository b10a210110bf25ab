# Step caches: the per-run runtime that picks EasyCache, UCache, CacheDIT or
# the Spectrum forecaster, its per-call dispatcher and the three residual
# caches, with the forecaster itself.
dv_add_component(NAME dv_sample_cache
  SOURCES
    ${DV_DIR}/src/runtime/sample-cache.cpp
    ${DV_DIR}/src/runtime/sample-cache-states.cpp
    ${DV_DIR}/src/runtime/spectrum.cpp
  DEPS dv_denoiser dv_core)
# The element loops over the latent vectorise at -O3 (with the overlap check
# that -O2 does not make); each keeps its single-precision element rule.
set_source_files_properties(${DV_DIR}/src/runtime/sample-cache-states.cpp PROPERTIES COMPILE_OPTIONS -O3)

# The scripted runs are replayed by reference/sample_cache_reference.py and
# the forecaster's weights checked by reference/spectrum_reference.py
# (numpy).
runtime_test_sources(dv_tests LIBS dv_sample_cache dv_pipeline SOURCES
  ${DV_DIR}/tests/test_sample_cache.cpp
  ${DV_DIR}/tests/test_spectrum.cpp)
