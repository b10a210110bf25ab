# The latent attention and key-pool selection pieces that more than one
# architecture builds (hy_v4_flash's attention reads them).
target_sources(dezer_models PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/models/mla-kpool.cpp)
