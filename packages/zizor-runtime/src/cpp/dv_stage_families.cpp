// The staged family table, its factories and lookups.

#include "dv_stage_flux.h"
#include "dv_stage_fibo2.h"
#include "dv_stage_flux3.h"
#include "dv_stage_idol.h"
#include "idol/idol_decoder_stage.h"
#include "idol/idol_matte_stage.h"
#include "idol/idol_vae_stage.h"
#include "idol/idol_vision_stage.h"
#include "dv_stage_qwen_image_21.h"
#include "dv_stage_impl.h"
#include "dv_stage_llm.h"
#include "dv_stage_ltx_vae.h"
#include "dv_stage_minimax_h3.h"
#include "dv_stage_minimax_h3_cond.h"
#include "dv_stage_ltx.h"
#include "dv_stage_minimax_h3_vae.h"
#include "dv_stage_minimax_h3_audio.h"
#include "dv_stage_ltx_audio.h"
#include "dv_stage_ltx_upscale.h"
#include "dv_stage_vae.h"
#include "dv_stage_varozi3.h"
#include "dv_stage_varozi3_audio.h"

#include <algorithm>
#include <mutex>

namespace zedudud {
namespace {

// The IDOL conditioners are chosen by role; any other role has none.
std::unique_ptr<IStagedConditioner> make_idol_conditioner(ModelVersion v, const std::string & role) {
    if (role == "tr") {
        return make_idol_tr_conditioner(v);
    }
    if (role == "oct") {
        return make_idol_oct_conditioner(v);
    }
    if (role == "gsd") {
        return make_idol_gsd_conditioner(v);
    }
    if (role == "vis") {
        return make_idol_vis_conditioner(v);
    }
    if (role == "mat") {
        return make_idol_mat_conditioner(v);
    }
    // Roles such as "te", "tcv" and "tca" end here, so a caller must be ready for a null
    // conditioner even though the family's row names a factory.
    return nullptr;
}
// Short names for the factories the table rows refer to. kLLM serves four rows and kKL three, so a
// change to either factory reaches several families at once.
const ConditionerFactory kLLM   = make_llm_conditioner;
const AutoencoderFactory kKL    = make_kl_autoencoder;
const AutoencoderFactory kWan   = make_wan_autoencoder;
const AutoencoderFactory kWan22 = make_wan22_autoencoder;
const AutoencoderFactory kLtxAe = make_ltx_autoencoder;

// The mutable state behind every lookup below. It starts as a copy of the built-in rows, so
// replacing the rows leaves kStagedFamilies itself unchanged.
struct Table {
    std::mutex                mu;
    std::vector<StagedFamily> rows{ std::begin(kStagedFamilies), std::end(kStagedFamilies) };
    UpscalerFactory           upscaler = make_ltx_latent_upscaler;
};

Table & table() {
    // Built on the first call, and C++ guarantees that concurrent first calls construct it once.
    // The lookups and setters here all reach the same object.
    static Table t;
    return t;
}

}  // namespace

// name, version, denoiser, conditioner, autoencoder, latent scale, latent
// channels, hop extra rows, schedule kind, scheduler, image channels, audio
// decoder, token refiner, splats, vision prefix, matte
const StagedFamily kStagedFamilies[8] = {
    { "flux2-klein", VERSION_FLUX2_KLEIN, make_flux_denoiser, kLLM, kKL, 16, 128, 16, 0, 13, 3, nullptr, false, false,
      nullptr, false },
    { "qwen-image-2.1", VERSION_QWEN_IMAGE_2_1, make_qwen_image_21_denoiser, kLLM, kWan, 16, 64, 10, 1, 14, 4, nullptr, false, false,
      nullptr, false },
    { "varozi3-nano", VERSION_VAROZI3_NANO, make_varozi3_denoiser, make_varozi3_conditioner, kWan22, 16, 48, 0, 2, 17, 3,
      make_varozi3_audio_decoder, false, false, nullptr, false },
    { "ltx-2.5", VERSION_LTXAV, make_ltx_denoiser, make_ltx_conditioner, kLtxAe, 32, 128, 0, 0, 17, 3, make_ltx_audio_decoder,
      false, false, nullptr, false },
    { "minimax-h3", VERSION_MINIMAX_H3, make_h3_denoiser, make_h3_conditioner, make_h3_autoencoder, 16, 24, 0, 1, 17, 3, make_h3_audio_decoder, true, false,
      "text_encoders.llm", false },
    { "flux3-klein", VERSION_FLUX3_IMAGE_KLEIN, make_flux3_denoiser, kLLM, kKL, 16, 128, 19, 3, 0, 3, nullptr, false, false,
      nullptr, false },
    { "fibo2-edit", VERSION_FIBO2_EDIT, fibo2_stage::make_fibo2_denoiser, kLLM, kKL, 16, 128, 2, 0, 14, 3, nullptr, false, false, nullptr,
      false },
    { "idol", VERSION_IDOL, make_idol_denoiser, make_idol_conditioner, make_idol_autoencoder, 16, 16, 7, 1, 17, 3, nullptr, true, true,
      "model.dinov3", true },
};

// Returns a reference to the live vector, not a copy. A replacement through set_staged_families
// ends the life of every row pointer or iterator taken from it.
const std::vector<StagedFamily> & staged_families() {
    return table().rows;
}

// Replaces the whole list instead of merging into it. Call it while nobody holds a StagedFamily
// pointer from an earlier lookup, because the old rows are destroyed here. With an empty list
// every later version lookup is refused.
void set_staged_families(std::vector<StagedFamily> rows) {
    std::lock_guard<std::mutex> lock(table().mu);
    table().rows = std::move(rows);
}

UpscalerFactory latent_upscaler_factory() {
    return table().upscaler;
}

// A null factory puts the default back, so latent_upscaler_factory does not return null and a
// caller can undo its own override without knowing the default.
void set_latent_upscaler_factory(UpscalerFactory factory) {
    table().upscaler = factory ? factory : make_ltx_latent_upscaler;
}

// Joins the names in table order for the refusal messages, so it follows a replaced table. An
// empty table gives an empty string.
std::string registered_staged_families() {
    std::string out;
    for (const StagedFamily & f : staged_families()) {
        if (!out.empty()) {
            out += ", ";
        }
        out += f.name;
    }
    return out;
}

// On success returns a pointer into the live table and leaves out untouched; on failure returns
// null with out holding the error frame, prefixed by verb. Test the pointer, not the frame.
const StagedFamily * staged_family_or_error(const std::string & json, const std::string & verb,
                                            dvproto::Frame & out) {
    // An absent version and an empty one both read as "" and get the same refusal.
    const std::string value = dvproto::json_string(json, "version", "");
    if (value.empty()) {
        out = dvproto::error_frame(verb +
                                   ": version is required \xE2\x80\x94 a staged shard carries no family marker, so the "
                                   "family must be declared (registered: " +
                                   registered_staged_families() + ")");
        return nullptr;
    }
    // The match is exact and case-sensitive, and the first row wins if two share a name.
    for (const StagedFamily & f : staged_families()) {
        if (value == f.name) {
            return &f;
        }
    }
    out = dvproto::error_frame(verb + ": unknown staged diffusion family '" + value +
                               "'; registered: " + registered_staged_families());
    return nullptr;
}

// Built from a fixed list and not from the table, so set_staged_families does not change the
// answer. A new family has to be added here as well as to the rows, and the array size kept in
// step.
std::string served_families_json() {
    // Hosts match the hello's list byte for byte, in this order.
    static const char * const kServed[8] = { "varozi3-nano", "fibo2-edit", "flux2-klein", "flux3-klein",
                                             "idol",         "ltx-2.5",    "minimax-h3",  "qwen-image-2.1" };
    std::string               out        = "[";
    for (const char * name : kServed) {
        // The opening bracket already makes the size 1, so the comma starts with the second name.
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        out += dvproto::escape_json(name);
        out += '"';
    }
    return out + "]";
}

// The answer belongs to the denoiser class, so a temporary one is made, asked and destroyed on
// return. hands_hop_on_device must therefore work without plan() or build() having run. An unknown
// name, a row with no factory and a factory that returns null all give false.
bool family_hands_hop_on_device(const std::string & name) {
    for (const StagedFamily & f : staged_families()) {
        if (name != f.name) {
            continue;
        }
        std::unique_ptr<IStagedDenoiser> d = f.make_denoiser ? f.make_denoiser(f.version) : nullptr;
        return d && d->hands_hop_on_device();
    }
    return false;
}

}  // namespace zedudud
