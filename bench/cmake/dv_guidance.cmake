# Guidance and step caches over a 16M-element latent beside a copy of the
# same bytes: classifier-free and adaptive projected guidance, and one
# EasyCache, UCache and CacheDIT decision on a skipped step.
add_executable(bench_dv_guidance ${CMAKE_CURRENT_SOURCE_DIR}/bench_dv_guidance.cpp)
target_link_libraries(bench_dv_guidance PRIVATE dv_guidance dv_sample_cache dv_pipeline benchmark::benchmark)
