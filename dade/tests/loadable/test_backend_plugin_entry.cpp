// The exported entry points of one backend library for the registry tests,
// built once per library with its settings; the rest of the library is
// test_backend_plugin.cpp, compiled once for all of them.
//   PLUGIN_NAME     name of the registration, devices are PLUGIN_NAME "-0", "-1", ...
//   PLUGIN_DEVICES  one letter per device: c CPU, g GPU, i integrated GPU, a accelerator
//   PLUGIN_SCORE    value of dade_backend_score; without it the function is not exported
//   PLUGIN_NO_INIT  dade_backend_init is not exported
//   PLUGIN_INIT_NULL  dade_backend_init returns null
//   PLUGIN_API_VERSION  api_version of the registration (default: the current one)
// It includes no header, so that each library costs this file alone.

#include <stdint.h>

#ifndef PLUGIN_API_VERSION
#    define PLUGIN_API_VERSION -1 // the body's current version
#endif

struct dade_backend_reg;

extern "C" {

struct dade_backend_reg * test_plugin_registration(const char * name, const char * devices, int32_t api_version);

#ifdef PLUGIN_SCORE
__attribute__((visibility("default"))) int dade_backend_score(void) {
    return PLUGIN_SCORE;
}
#endif

#ifndef PLUGIN_NO_INIT
__attribute__((visibility("default"))) struct dade_backend_reg * dade_backend_init(void) {
#    ifdef PLUGIN_INIT_NULL
    return nullptr;
#    else
    static struct dade_backend_reg * reg = test_plugin_registration(PLUGIN_NAME, PLUGIN_DEVICES, PLUGIN_API_VERSION);
    return reg;
#    endif
}
#endif

} // extern "C"
