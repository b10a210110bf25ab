# pemrik-host's raw PCM decode over a pipe beside a plain copy of the same
# bytes, and the per-item overhead of an offline batch beside a plain loop
# over the same session.
add_executable(bench_pemrik_cli ${CMAKE_CURRENT_SOURCE_DIR}/bench_pemrik_cli.cpp)
target_link_libraries(bench_pemrik_cli PRIVATE pemrik_app_common benchmark::benchmark Threads::Threads)
