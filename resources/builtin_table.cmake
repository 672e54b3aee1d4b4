# The built-in resources: identifier (resource_ids.h), type, file in data/.
# Read by CMakeLists.txt (dependencies) and embed_data.cmake (the table).
set(REFLASH_BUILTIN_RESOURCES
  IDR_IMAGE        RT_RCDATA kv51_image.syx
  IDR_INSTRUCTIONS RT_HTML   instructions.htm
  IDR_LOGO_GIF     RT_RCDATA bm_logo.gif
  IDR_KEYS_GIF     RT_RCDATA presetarrowup.gif
  IDR_RUNLIGHT_GIF RT_RCDATA runninglight.gif
)
