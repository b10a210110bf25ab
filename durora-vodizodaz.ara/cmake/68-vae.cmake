# The autoencoder base: the one road from pixels to latents and back (pixel
# mapping, spatial tiles, temporal tiles of video, row-streamed decode), the
# temporal tiling settings, plans and processors every video autoencoder
# shares, and the pass-through autoencoder of the pixel-space families.
dv_add_component(NAME dv_vae
  SOURCES
    ${DV_DIR}/src/model/vae/vae.cpp
    ${DV_DIR}/src/model/vae/vae_tiling.cpp
    ${DV_DIR}/src/model/vae/fake_vae.cpp
  DEPS dv_tiling dv_runner dv_pipeline)

runtime_test_sources(dv_tests
  SOURCES
    ${DV_DIR}/tests/test_vae_temporal.cpp
    ${DV_DIR}/tests/test_vae_base.cpp
    ${DV_DIR}/tests/test_vae_rows.cpp
  LIBS dv_vae)
