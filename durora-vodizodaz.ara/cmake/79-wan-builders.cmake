# The factories of the WAN and Hunyuan video runners in the model builders'
# table (after the builders' own fragment has made their library).
target_link_libraries(dv_model_builders PUBLIC dv_wan dv_hunyuan_video)
