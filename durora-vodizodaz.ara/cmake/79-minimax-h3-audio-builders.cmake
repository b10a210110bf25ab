# The factory of MiniMax-H3's audio autoencoder runner in the model
# builders' table (after the builders' own fragment has made their library).
target_link_libraries(dv_model_builders PUBLIC dv_minimax_h3_audio_vae)
