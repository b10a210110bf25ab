# The factory of the Wav2Vec2 speech encoder in the model builders' table
# (after the builders' own fragment has made their library).
target_link_libraries(dv_model_builders PUBLIC dv_wav2vec2)
