# The factories of the Krea 2 and Ideogram 4 runners in the model builders'
# table (after the builders' own fragment has made their library).
target_link_libraries(dv_model_builders PUBLIC dv_krea2 dv_ideogram4)
