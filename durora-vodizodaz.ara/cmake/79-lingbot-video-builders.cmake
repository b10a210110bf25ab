# The factory of the LingBot-Video transformer in the model builders' table
# (after the builders' own fragment has made their library).
target_link_libraries(dv_model_builders PUBLIC dv_lingbot_video)
