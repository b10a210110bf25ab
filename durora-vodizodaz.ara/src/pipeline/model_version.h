// The model families and variants the image worker knows, numbered as the
// rest of the runtime stores and compares them: the values index the
// display-name table, and code tests ranges of them (everything up to
// VERSION_SDXL_SSD1B is a UNet family). Never renumber; add before
// VERSION_COUNT only together with its display name.
#pragma once

#include <stdint.h>

#include <initializer_list>

enum ModelVersion : int32_t {
    VERSION_SD1                = 0,
    VERSION_SD1_INPAINT        = 1,
    VERSION_SD1_PIX2PIX        = 2,
    VERSION_SD1_TINY_UNET      = 3,
    VERSION_SD2                = 4,
    VERSION_SD2_INPAINT        = 5,
    VERSION_SD2_TINY_UNET      = 6,
    VERSION_SDXS_512_DS        = 7,
    VERSION_SDXS_09            = 8,
    VERSION_SDXL               = 9,
    VERSION_SDXL_INPAINT       = 10,
    VERSION_SDXL_PIX2PIX       = 11,
    VERSION_SDXL_VEGA          = 12,
    VERSION_SDXL_SSD1B         = 13,
    VERSION_SVD                = 14,
    VERSION_SD3                = 15,
    VERSION_FLUX               = 16,
    VERSION_FLUX_FILL          = 17,
    VERSION_FLUX_CONTROL       = 18,
    VERSION_FLEX_2             = 19,
    VERSION_CHROMA_RADIANCE    = 20,
    VERSION_WAN2               = 21,
    VERSION_WAN2_2_I2V         = 22,
    VERSION_WAN2_2_TI2V        = 23,
    VERSION_WAN2_2_S2V         = 24,
    VERSION_LINGBOT_VIDEO      = 25,
    VERSION_QWEN_IMAGE         = 26,
    VERSION_QWEN_IMAGE_LAYERED = 27,
    VERSION_QWEN_IMAGE_2_1     = 28,
    VERSION_HUNYUAN_VIDEO      = 29,
    VERSION_ANIMA              = 30,
    VERSION_FLUX2              = 31,
    VERSION_FLUX2_KLEIN        = 32,
    VERSION_LTXAV              = 33,
    VERSION_MINIMAX_H3         = 34,
    VERSION_HIDREAM_O1         = 35,
    VERSION_Z_IMAGE            = 36,
    VERSION_DAROZ_IMAGE        = 37,
    VERSION_OVIS_IMAGE         = 38,
    VERSION_ERNIE_IMAGE        = 39,
    VERSION_RUZA               = 40,
    VERSION_MINIT2I            = 41,
    VERSION_LONGCAT_IMAGE      = 42,
    VERSION_PID                = 43,
    VERSION_IDEOGRAM4          = 44,
    VERSION_SEFI_IMAGE         = 45,
    VERSION_KREA2              = 46,
    VERSION_MAGE_FLOW          = 47,
    VERSION_SENSENOVA_U1_5     = 48,
    VERSION_LLADA_IMAGE        = 49,
    VERSION_ESRGAN             = 50,
    VERSION_PIXART             = 51,
    VERSION_MING_IMAGE         = 52,
    VERSION_Z_IMAGE_L2P        = 53,
    VERSION_RIRI_3B            = 54,
    VERSION_FLUX3_IMAGE_KLEIN  = 55,
    VERSION_MOSS_IMAGE         = 56,
    VERSION_VAROZI3_NANO       = 57,
    VERSION_FIBO2_EDIT         = 58,
    VERSION_IDOL               = 59,
    // As a detection result: nothing was recognised; as a forced version:
    // none is forced. It has no display name.
    VERSION_COUNT              = 60,
};

// Display names shown to users, one per value below VERSION_COUNT.
extern const char * const model_version_to_str[VERSION_COUNT];

inline bool model_version_is_flux2(ModelVersion version) {
    return version == VERSION_FLUX2 || version == VERSION_FLUX2_KLEIN;
}

// Whether the version is one of `set`.
inline bool model_version_in(ModelVersion version, std::initializer_list<int> set) {
    for (int v : set) {
        if (v == (int) version) {
            return true;
        }
    }
    return false;
}
