// Sequence-memory creation. The decision is made in two steps: a plan
// (kind, sizes, window and per-layer filters) from the architecture, the
// hyper-parameters and the context parameters, then the construction of
// the planned memory. The filters carry two rules of their own: a pipeline
// stage keeps memory only for the layers it runs, and a multi-token draft
// context keeps memory only for the trailing NextN layers.
//
// Window settings that contradict each other are refused with a runtime
// error, so context creation fails with a message instead of ending the
// process.
#include "rodiv-model-memory.h"

#include "rodiv-impl.h"
#include "rodiv-kv-cache-dsa.h"
#include "rodiv-kv-cache-dsv4.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache-msa.h"
#include "rodiv-memory-hybrid-idx.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-memory-idx-iswa.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

// The switch has no default, so a value outside the listed kinds falls through to "unknown".
// create_memory puts the result into its final error message, so the texts are worded to read
// before the word "memory".
const char * rodiv_memory_kind_name(rodiv_memory_kind kind) {
    switch (kind) {
        case RODIV_MEMORY_KIND_NONE:        return "no";
        case RODIV_MEMORY_KIND_KV:          return "KV cache";
        case RODIV_MEMORY_KIND_KV_ISWA:     return "sliding-window KV cache pair";
        case RODIV_MEMORY_KIND_DSA:         return "DSA";
        case RODIV_MEMORY_KIND_DSA_ISWA:    return "DSA sliding-window";
        case RODIV_MEMORY_KIND_MSA:         return "MSA";
        case RODIV_MEMORY_KIND_DSV4:        return "DSV4";
        case RODIV_MEMORY_KIND_RECURRENT:   return "recurrent";
        case RODIV_MEMORY_KIND_HYBRID:      return "hybrid";
        case RODIV_MEMORY_KIND_HYBRID_ISWA: return "hybrid sliding-window";
        case RODIV_MEMORY_KIND_HYBRID_IDX:  return "hybrid indexer";
        case RODIV_MEMORY_KIND_IDX_ISWA:    return "indexer sliding-window";
    }
    return "unknown";
}

// A null pointer (variable not set), an empty text and exactly "0" mean no; all other text means
// yes, so "1" allows and so does "00".
bool zorv_inkling2_env_allows(const char * value) {
    return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
}

// For the two inkling2 architectures the caller's swa_full counts only when the environment
// variable allows it as well; for the others it is passed through unchanged. plan_memory applies
// this in its hybrid sliding-window row alone.
bool zorv_inkling2_swa_full(llm_arch arch, bool swa_full) {
    if (arch != LLM_ARCH_INKLING2 && arch != LLM_ARCH_INKLING2_LOOP) {
        return swa_full;
    }
    // The environment is read once, on the first call for an inkling2 architecture, and the answer
    // is kept for the life of the process. Changing the variable afterwards has no effect.
    static const bool allowed = zorv_inkling2_env_allows(getenv("RODIV_INKLING2_SWA_FULL"));
    return swa_full && allowed;
}

// Maps a layer of the assistant model to the target layer whose cache it shares: sliding-window
// layers go to the second to last target layer, the others to the last. With 48 target layers that
// gives 46 and 47. The callback keeps a pointer to hp, not a copy, so the hyper-parameters must
// outlive it.
rodiv_kv_cache::layer_share_cb rodiv_memory_assistant_share(const rodiv_hparams & hp, uint32_t n_layer_target) {
    const rodiv_hparams * h = &hp;
    const int32_t         n = (int32_t) n_layer_target;
    return [h, n](int32_t il) { return h->is_swa((uint32_t) il) ? n - 2 : n - 1; };
}

namespace {

using filter_t = rodiv_kv_cache::layer_filter_cb;

// Architectures listed here get the plan back before a kind is chosen. A new architecture missing
// from both this list and the rows of plan_memory ends up on the general path and receives a
// cache.
bool is_no_memory_arch(llm_arch a) {
    switch (a) {
        case LLM_ARCH_BERT:
        case LLM_ARCH_MODERN_BERT:
        case LLM_ARCH_NOMIC_BERT:
        case LLM_ARCH_NOMIC_BERT_MOE:
        case LLM_ARCH_NEO_BERT:
        case LLM_ARCH_JINA_BERT_V2:
        case LLM_ARCH_JINA_BERT_V3:
        case LLM_ARCH_EUROBERT:
        case LLM_ARCH_VUDO:
        case LLM_ARCH_GEMMA_EMBEDDING:
        case LLM_ARCH_GEMMA_EMBEDDING2:
        case LLM_ARCH_WAVTOKENIZER_DEC:
        case LLM_ARCH_DREAM:
        case LLM_ARCH_LLADA:
        case LLM_ARCH_LLADA_MOE:
        case LLM_ARCH_RND1:
        case LLM_ARCH_KOKORO:
        case LLM_ARCH_TINY_VOCA:
        case LLM_ARCH_T5ENCODER:
            return true;
        default:
            return false;
    }
}

// The operands are captured by value, so nested combinations stay valid after the locals of
// plan_memory are gone. The second test runs only if the first passes: both(main_l, recr) never
// asks is_recr about a NextN layer. Both operands must be set, since calling an empty one fails.
filter_t both(filter_t a, filter_t b) {
    return [a, b](int32_t il) { return a(il) && b(il); };
}

// A window setting the model needs but does not have is refused here.
void require_window(const rodiv_hparams & hp, llm_arch arch) {
    if (hp.swa_type == RODIV_SWA_TYPE_NONE) {
        throw std::runtime_error(format("create_memory: %s needs a sliding-window type, the model has none",
                                        llm_arch_name(arch)));
    }
}

}  // namespace

// Works from the special to the general: models without memory, then architecture rows that return
// a finished plan, then the general path for the rest. The order matters, because a row that
// returns early keeps the full context size and the model's own window set at the top, while the
// general path replaces them with the hot-window values. Nothing is allocated for the cache here;
// create_memory turns the plan into an object.
rodiv_memory_plan rodiv_model::plan_memory(const rodiv_memory_params & mp, const rodiv_cparams & cp) const {
    const rodiv_hparams & hp  = hparams;
    // The filters below capture this pointer and are handed on to the memory object, so the model
    // must outlive whatever still calls them. They read the hyper-parameters when called, not when
    // the plan is made.
    const rodiv_model *   mdl = this;

    rodiv_memory_plan plan;
    plan.v_trans  = !cp.flash_attn;
    // inkling2's attention always adds a relative bias and so never takes
    // the flash path: values stored transposed are read in place by the
    // product instead of copied out of the cache on every layer and step
    // (a quantised value cache has no transposed form)
    if ((arch == LLM_ARCH_INKLING2 || arch == LLM_ARCH_INKLING2_LOOP) && !dade_is_quantized(mp.type_v)) {
        plan.v_trans = true;
    }
    // The recurrent state size is at least one even if n_seq_max is 0; with n_seq_max 4 it is 4.
    plan.rs_size  = std::max<uint32_t>(1, cp.n_seq_max);
    plan.kv_size  = cp.n_ctx_seq;
    plan.n_swa    = hp.n_swa;
    plan.swa_type = hp.swa_type;
    plan.swa_full = mp.swa_full;

    const bool mtp       = mp.ctx_type == RODIV_CONTEXT_TYPE_MTP;
    const bool has_nextn = hp.n_layer_nextn != 0;

    // -- the common layer tests --
    const int32_t s = cp.stage_layer_range.il_start;
    const int32_t e = cp.stage_layer_range.il_end;
    // A bound below 1 counts as open. With 32 main layers, (0, 0) accepts everything, (8, 0)
    // becomes [8, 32) and (0, 8) becomes [0, 8).
    const filter_t stage = [mdl, s, e](int32_t il) {
        // Without any stage range each layer passes, the NextN layers included, and the position
        // lookup is skipped.
        if (s < 1 && e < 1) {
            return true;
        }
        const int32_t s1 = s >= 1 ? s : 0;
        // An open end stops at the last main layer, so the range itself does not reach the NextN
        // layers that follow. The general path checks for this case before it plans an MTP
        // context.
        const int32_t e1 = e >= 1 ? e : (int32_t) mdl->hparams.n_layer();
        // the layers the stage runs: a class that runs every layer whatever
        // the range says so through stage_uses_weights; the looped model's
        // logical layers are the ones whose execution positions it runs
        const int32_t pos = mdl->stage_exec_pos(il);
        if (mdl->arch == LLM_ARCH_INKLING2_LOOP) {
            return s1 <= pos && pos < e1;
        }
        return mdl->stage_uses_weights(pos, s1, e1);
    };
    // main_l and nextn split the layer indices at n_layer(): with 61 main layers and one NextN
    // layer, indices 0 to 60 pass the first and 61 passes the second.
    const filter_t main_l = [mdl](int32_t il) { return (uint32_t) il < mdl->hparams.n_layer(); };
    const filter_t nextn  = [mdl](int32_t il) { return (uint32_t) il >= mdl->hparams.n_layer(); };
    const filter_t recr   = [mdl](int32_t il) { return mdl->hparams.is_recr((uint32_t) il); };
    const filter_t n_recr = [mdl](int32_t il) { return !mdl->hparams.is_recr((uint32_t) il); };
    // the full-indexer flag exists for main layers only
    const filter_t full_i = [mdl](int32_t il) {
        return (uint32_t) il < mdl->hparams.n_layer() && mdl->hparams.is_indexer_full((uint32_t) il);
    };
    const filter_t n_swa_l = [mdl](int32_t il) { return !mdl->hparams.is_swa((uint32_t) il); };
    // Passes layers whose feed-forward size is 0. The Nemotron rows use it so that a layer with a
    // feed-forward part gets neither attention nor recurrent memory.
    const filter_t no_ff  = [mdl](int32_t il) { return mdl->hparams.n_ff((uint32_t) il) == 0; };
    // An explicit filter that rejects every layer, for an MTP context whose hybrid memory should
    // have no recurrent layers. It differs from leaving the filter unset, which passes an empty
    // callback to the constructor.
    const filter_t none   = [](int32_t) { return false; };
    // Gives -1 for a layer with key/value storage of its own, otherwise the index of the layer
    // whose storage it uses.
    const rodiv_kv_cache::layer_reuse_cb own_kv = [mdl](int32_t il) {
        return mdl->hparams.has_kv((uint32_t) il) ? -1 : (int32_t) mdl->hparams.kv_source((uint32_t) il);
    };

    // 1. models without memory by their flags
    if (arch == LLM_ARCH_LFM3 && !hp.causal_attn) {
        return plan;
    }
    if (arch == LLM_ARCH_LFM2 && !hp.causal_attn && hp.n_decision_layers != 0) {
        return plan;
    }

    // 2. the stage's hot window
    const bool hot = cp.kv_hot_window != 0 && (uint32_t) cp.kv_hot_window < cp.n_ctx_seq;
    // These three hold the general path's values apart from the plan. Writing them into the plan
    // at this point would also shrink the caches of the architecture rows, which return with the
    // full n_ctx_seq.
    uint32_t   kv_size_gen  = cp.n_ctx_seq;
    uint32_t   n_swa_gen    = hp.n_swa;
    rodiv_swa_type swa_type_gen = hp.swa_type;
    if (hot) {
        // Rounds up to a multiple of 256 cells: 1000 gives 1255 / 256 = 4, so 1024, while 256
        // stays 256 and 257 becomes 512.
        const uint32_t physical = ((uint32_t) cp.kv_hot_window + 255) / 256 * 256;
        RODIV_LOG_INFO("%s: [Zorv] sliding-window KV hot_window=%u physical_kv=%u logical_n_ctx_seq=%u\n",
                       "create_memory", (uint32_t) cp.kv_hot_window, physical, cp.n_ctx_seq);
        plan.physical_kv = physical;
        kv_size_gen      = physical;
        // The window is as wide as the physical cache, and the type becomes the standard one even
        // if the model has a different type or none.
        n_swa_gen        = physical;
        swa_type_gen     = RODIV_SWA_TYPE_STANDARD;
    }

    // 3. architecture rows
    if (is_no_memory_arch(arch)) {
        return plan;
    }
    switch (arch) {
        case LLM_ARCH_DEEPSEEK32:
        case LLM_ARCH_GLM_DSA:
            // A draft context runs only the NextN layers and takes a plain cache for them, without
            // an indexer part.
            if (mtp && has_nextn) {
                plan.kind   = RODIV_MEMORY_KIND_KV;
                plan.filter = nextn;
                return plan;
            }
            plan.kind = RODIV_MEMORY_KIND_DSA;
            // Keeps the NextN layers out of the main context's cache. A model without such layers
            // leaves the filter unset.
            if (has_nextn && !mtp) {
                plan.filter = main_l;
            }
            // GLM keeps indexer storage only on main layers flagged as full indexer; the other
            // architecture keeps it on all main layers.
            plan.filter_idx = arch == LLM_ARCH_GLM_DSA ? both(main_l, full_i) : main_l;
            return plan;
        case LLM_ARCH_DEEPSEEK4:
        case LLM_ARCH_DEEPSEEK41:
            // Checked ahead of the MTP branch because this row requires a window for the draft
            // context's cache pair as well as for the main memory.
            require_window(hp, arch);
            if (mtp) {
                plan.kind   = RODIV_MEMORY_KIND_KV_ISWA;
                plan.filter = nextn;
                return plan;
            }
            // No filters are set here: create_memory passes null filters to this kind and takes
            // the context size straight from the context parameters.
            plan.kind = RODIV_MEMORY_KIND_DSV4;
            return plan;
        case LLM_ARCH_DOTS3NOTE:
            require_window(hp, arch);
            if (mtp && has_nextn) {
                plan.kind   = RODIV_MEMORY_KIND_KV;
                plan.filter = nextn;
                return plan;
            }
            plan.kind = RODIV_MEMORY_KIND_DSA_ISWA;
            if (has_nextn && !mtp) {
                plan.filter = main_l;
            }
            plan.filter_idx = both(main_l, full_i);
            return plan;
        case LLM_ARCH_HY_V4:
            plan.filter = stage;
            // An indexer_top_k of 0 means the model runs without its indexer, so a plain cache is
            // enough. The stage filter applies either way.
            if (hp.indexer_top_k != 0) {
                plan.kind       = RODIV_MEMORY_KIND_DSA;
                plan.filter_idx = both(stage, full_i);
            } else {
                plan.kind = RODIV_MEMORY_KIND_KV;
            }
            return plan;
        case LLM_ARCH_HY_V4_FLASH:
            require_window(hp, arch);
            // Without NextN layers the nextn filter would accept nothing and the draft context
            // would have no cache, so the request is refused with a hint on converting the model.
            if (mtp && !has_nextn) {
                throw std::runtime_error(
                    "hy_v4_flash MTP requires the draft block; convert the model with its MTP block kept");
            }
            if (hp.indexer_top_k != 0) {
                plan.kind       = RODIV_MEMORY_KIND_IDX_ISWA;
                plan.filter     = mtp ? nextn : both(main_l, stage);
                // Indexer storage goes only to layers that pass all four tests: main, run by this
                // stage, not sliding-window, and flagged as full indexer. A sliding-window layer
                // with the flag set is still left out. The MTP side skips the stage test and takes
                // the NextN layers alone.
                plan.filter_idx = mtp ? nextn : both(both(main_l, stage), both(n_swa_l, full_i));
            } else {
                plan.kind   = RODIV_MEMORY_KIND_KV_ISWA;
                plan.filter = mtp ? nextn : both(main_l, stage);
            }
            return plan;
        case LLM_ARCH_MISTRAL_LARGE4:
            plan.kind       = RODIV_MEMORY_KIND_DSA;
            plan.filter_idx = full_i;
            // Layers without key/value storage of their own are pointed at their source layer
            // instead of getting a cache.
            plan.reuse      = own_kv;
            return plan;
        case LLM_ARCH_GLM5_NEXT:
            plan.kind = RODIV_MEMORY_KIND_HYBRID_IDX;
            if (mtp) {
                if (!has_nextn) {
                    throw std::runtime_error(
                        "GLM5-Next MTP requires the NextN block; convert the model with its MTP block kept");
                }
                plan.filter      = nextn;
                plan.filter_recr = none;
                plan.filter_idx  = nextn;
                return plan;
            }
            // The attention and recurrent filters are opposites within the main layers, so each
            // main layer lands in exactly one of the two. The indexer filter selects a subset of
            // the attention layers.
            plan.filter      = both(main_l, n_recr);
            plan.filter_recr = both(main_l, recr);
            plan.filter_idx  = both(both(main_l, n_recr), full_i);
            return plan;
        case LLM_ARCH_MINIMAX_M3:
            plan.kind       = RODIV_MEMORY_KIND_MSA;
            plan.filter_idx = both(main_l, full_i);
            return plan;
        case LLM_ARCH_DFLASH:
            // Only models with one of these two features need the cache pair; the others leave the
            // switch and are planned by the general path.
            if (hp.dsv4_hc_mult != 0 || hp.n_lora_kv != 0) {
                require_window(hp, arch);
                plan.kind = RODIV_MEMORY_KIND_KV_ISWA;
                return plan;
            }
            break;
        default:
            break;
    }

    // 4. the general path
    // Its filters keep only the layers the stage test passes: an MTP context
    // whose stage range leaves out every NextN layer would hold no cache for
    // the layers its graph runs.
    if (mtp && has_nextn) {
        // NextN layers sit directly behind the main ones: 48 main layers and one NextN layer give
        // the range [48, 49). One layer accepted by the stage test is enough to continue.
        const uint32_t il0 = hp.n_layer();
        const uint32_t il1 = il0 + hp.n_layer_nextn;
        bool           any = false;
        for (uint32_t il = il0; il < il1 && !any; ++il) {
            any = stage((int32_t) il);
        }
        if (!any) {
            throw std::runtime_error(format(
                "create_memory: an MTP context runs the NextN layers [%u, %u), which the stage range [%d, %d) "
                "leaves out (give the MTP context no stage range, or one that includes them)",
                il0, il1, s, e));
        }
    }
    // From here on the hot window takes effect: size, window and type are replaced together.
    // Without a hot window these assignments repeat the values already in the plan.
    plan.hot_window = hot;
    plan.kv_size    = kv_size_gen;
    plan.n_swa      = n_swa_gen;
    plan.swa_type   = swa_type_gen;

    // For these hybrid architectures the draft context runs only NextN layers that need attention
    // memory, so it is planned below like a non-hybrid model.
    const bool mtp_attn = mtp && (arch == LLM_ARCH_QWEN3NEXT || arch == LLM_ARCH_QWEN35 ||
                                  arch == LLM_ARCH_QWEN35MOE || arch == LLM_ARCH_BAILINGMOE3 ||
                                  arch == LLM_ARCH_NEMOTRON_H_MOE);
    // Returns before the window checks, which concern attention caches only. This kind is sized by
    // rs_size, not by kv_size.
    if (llm_arch_is_recurrent(arch)) {
        plan.kind = RODIV_MEMORY_KIND_RECURRENT;
        return plan;
    }
    // Tests the model's own type, not plan.swa_type, which a hot window has already set to
    // standard. A hot window therefore always yields one windowed cache in place of a pair.
    const bool window_pair = hp.swa_type != RODIV_SWA_TYPE_NONE && !hot;
    if (!llm_arch_is_hybrid(arch) || mtp_attn) {
        filter_t f;
        if (mtp_attn) {
            f = nextn;
        }
        if (has_nextn && hp.n_layer() != 0 && hp.nope_layer < 0) {
            f = mtp ? nextn : main_l;
        }
        // With no layer split chosen, the stage test stands alone; combining it with the empty f
        // would make the filter call an unset function.
        plan.filter = f ? both(stage, f) : stage;
        if (!window_pair) {
            // Sliding-window layers without a type would silently be treated as full-attention
            // layers in a plain cache. A hot window is exempt because it supplies its own type.
            if (!hot && hp.is_swa_any()) {
                throw std::runtime_error(format("create_memory: %s has sliding-window layers but no window type",
                                                llm_arch_name(arch)));
            }
            plan.kind = RODIV_MEMORY_KIND_KV;
            return plan;
        }
        // The opposite contradiction: a pair would be built although no layer belongs to its
        // sliding half.
        if (!hp.is_swa_any()) {
            throw std::runtime_error(format("create_memory: %s has a sliding-window type but no sliding-window layer",
                                            llm_arch_name(arch)));
        }
        plan.kind    = RODIV_MEMORY_KIND_KV_ISWA;
        plan.kv_size = cp.n_ctx_seq;
        if (arch == LLM_ARCH_GEMMA3N || arch == LLM_ARCH_GEMMA4) {
            plan.reuse = own_kv;
        }
        if (arch == LLM_ARCH_GEMMA4_ASSISTANT) {
            // The assistant uses another context's memory, so a missing target context is an error
            // here rather than a null pointer later on.
            const rodiv_model * other = cp.ctx_other != nullptr ? rodiv_get_model(cp.ctx_other) : nullptr;
            if (other == nullptr) {
                throw std::runtime_error("create_memory: gemma4-assistant needs the context of its target model");
            }
            plan.other = rodiv_get_memory(cp.ctx_other);
            // The window test uses the assistant's own hyper-parameters, while the layer count
            // comes from the target model.
            plan.share = rodiv_memory_assistant_share(hp, other->hparams.n_layer());
        }
        return plan;
    }

    // hybrid architectures: the table's filters, wrapped with the stage test
    filter_t attn, rec, idx;
    switch (arch) {
        case LLM_ARCH_NEMOTRON_H:
        case LLM_ARCH_NEMOTRON_H_MOE:
            attn = both(n_recr, no_ff);
            rec  = both(recr, no_ff);
            break;
        case LLM_ARCH_QWEN4EXP:
            // The draft context keeps the hybrid memory but with an empty recurrent side, and its
            // attention covers the NextN layers. The indexer part exists only if the model has an
            // indexer head size.
            if (mtp) {
                attn = nextn;
                rec  = none;
                if (hp.indexer_head_size != 0) {
                    idx = nextn;
                }
                break;
            }
            attn = both(main_l, n_recr);
            rec  = both(main_l, recr);
            if (hp.indexer_head_size != 0) {
                idx = both(main_l, n_recr);
            }
            break;
        case LLM_ARCH_QWEN3NEXT:
        case LLM_ARCH_QWEN35:
        case LLM_ARCH_QWEN35MOE:
        case LLM_ARCH_CLOVER_MOE:
        case LLM_ARCH_ZONOS3:
        case LLM_ARCH_MINIMAX_01:
            attn = both(main_l, n_recr);
            rec  = both(main_l, recr);
            break;
        case LLM_ARCH_FALCON_H1:
        case LLM_ARCH_ZAYA1:
        case LLM_ARCH_INKLING2:
        case LLM_ARCH_INKLING2_LOOP:
            // In these architectures a layer uses attention and recurrent state together, so both
            // filters accept every layer and only the stage test narrows them.
            attn = [](int32_t) { return true; };
            rec  = [](int32_t) { return true; };
            break;
        case LLM_ARCH_KIMI_K31:
            attn = both(main_l, n_recr);
            rec  = both(main_l, recr);
            idx  = both(both(main_l, n_recr), full_i);
            break;
        default:
            // no table of their own: the hybrid memory's split (attention on
            // the layers that are not recurrent)
            attn = n_recr;
            rec  = recr;
            break;
    }
    plan.filter = both(stage, attn);
    // True only for a real range that starts at the beginning, such as [0, 16). Without any range
    // it is false, and the exception below is not needed because the stage test passes every
    // layer.
    const bool first_stage = s < 1 && e >= 1;
    // Normally a layer needs both the stage test and the recurrent test. With stage [0, 16), layer
    // 20 is still kept if the model has per-layer-embedding convolution state and the layer is
    // marked for it. Layers inside the stage never qualify through this exception.
    plan.filter_recr = [stage, rec, first_stage, mdl](int32_t il) {
        if (stage(il) && rec(il)) {
            return true;
        }
        // the first stage keeps the per-layer-embedding convolution state of later layers
        return first_stage && !stage(il) && mdl->hparams.ple_conv_state() != 0 && mdl->hparams.is_ple((uint32_t) il);
    };
    if (idx) {
        plan.filter_idx = both(stage, idx);
    }
    // Reached by hybrid models without a window type and by those under a hot window. Two
    // architectures use the indexer variant, which also receives filter_idx.
    if (!window_pair) {
        plan.kind = arch == LLM_ARCH_KIMI_K31 || arch == LLM_ARCH_QWEN4EXP ? RODIV_MEMORY_KIND_HYBRID_IDX
                                                                            : RODIV_MEMORY_KIND_HYBRID;
        return plan;
    }
    plan.kind     = RODIV_MEMORY_KIND_HYBRID_ISWA;
    plan.kv_size  = cp.n_ctx_seq;
    // Replaces the raw caller value set at the top, so that the inkling2 environment switch is
    // respected.
    plan.swa_full = zorv_inkling2_swa_full(arch, mp.swa_full);
    return plan;
}

// Returns a newly allocated object that the caller must release. A null result means that the
// model works without memory, not that creation failed; refused settings arrive as exceptions from
// plan_memory.
rodiv_memory_i * rodiv_model::create_memory(const rodiv_memory_params & mp, const rodiv_cparams & cp) const {
    const rodiv_memory_plan plan = plan_memory(mp, cp);
    switch (plan.kind) {
        case RODIV_MEMORY_KIND_NONE:
            return nullptr;
        case RODIV_MEMORY_KIND_KV:
            // The window and size come from the plan, which is how a hot window reaches the cache.
            // The sliding-window pair below is given no window width or type, only the model and
            // the context size.
            return new rodiv_kv_cache(*this, mp.no_alloc, hparams, mp.type_k, mp.type_v, plan.v_trans, cp.offload_kqv,
                                      cp.kv_unified, plan.kv_size, cp.n_seq_max, plan.n_swa, plan.swa_type, nullptr,
                                      plan.filter, plan.reuse, nullptr, "", false);
        case RODIV_MEMORY_KIND_KV_ISWA:
            return new rodiv_kv_cache_iswa(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, cp.offload_kqv,
                                           plan.swa_full, cp.kv_unified, plan.kv_size, cp.n_seq_max, cp.n_ubatch,
                                           plan.other, plan.filter, plan.reuse, plan.share);
        case RODIV_MEMORY_KIND_RECURRENT:
            // Recurrent states are stored as F32 whatever cache types the caller asked for; type_k
            // and type_v apply to attention caches only. The hybrid kinds follow the same rule.
            return new rodiv_memory_recurrent(*this, mp.no_alloc, DADE_TYPE_F32, DADE_TYPE_F32, cp.offload_kqv,
                                              plan.rs_size, cp.n_seq_max, cp.n_rs_seq, plan.filter);
        case RODIV_MEMORY_KIND_HYBRID:
            return new rodiv_memory_hybrid(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, plan.kv_size,
                                           plan.n_swa, plan.swa_type, DADE_TYPE_F32, DADE_TYPE_F32, plan.rs_size,
                                           cp.n_seq_max, cp.n_rs_seq, cp.offload_kqv, cp.kv_unified, plan.filter,
                                           plan.filter_recr);
        case RODIV_MEMORY_KIND_HYBRID_ISWA:
            return new rodiv_memory_hybrid_iswa(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, plan.swa_full,
                                                plan.kv_size, cp.n_ubatch, DADE_TYPE_F32, DADE_TYPE_F32, plan.rs_size,
                                                cp.n_seq_max, cp.n_rs_seq, cp.offload_kqv, cp.kv_unified, plan.filter,
                                                plan.filter_recr);
        case RODIV_MEMORY_KIND_DSA:
            return new rodiv_kv_cache_dsa(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, cp.offload_kqv,
                                          cp.kv_unified, plan.kv_size, cp.n_seq_max, plan.n_swa, plan.swa_type,
                                          plan.filter, plan.filter_idx, plan.reuse);
        case RODIV_MEMORY_KIND_DSA_ISWA:
            return new rodiv_kv_cache_dsa_iswa(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, cp.offload_kqv,
                                               plan.swa_full, cp.kv_unified, plan.kv_size, cp.n_seq_max, cp.n_ubatch,
                                               plan.filter, plan.filter_idx, plan.reuse);
        case RODIV_MEMORY_KIND_MSA:
            return new rodiv_kv_cache_msa(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, cp.offload_kqv,
                                          cp.kv_unified, plan.kv_size, cp.n_seq_max, plan.n_swa, plan.swa_type,
                                          plan.filter, plan.filter_idx, plan.reuse);
        case RODIV_MEMORY_KIND_HYBRID_IDX:
            return new rodiv_memory_hybrid_idx(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, plan.kv_size,
                                               plan.n_swa, plan.swa_type, DADE_TYPE_F32, DADE_TYPE_F32, plan.rs_size,
                                               cp.n_seq_max, cp.n_rs_seq, cp.offload_kqv, cp.kv_unified, plan.filter,
                                               plan.filter_recr, plan.filter_idx);
        case RODIV_MEMORY_KIND_IDX_ISWA:
            // The one row that plans this kind has already called require_window, so a model
            // without a window type gets an exception there before this assertion can stop the
            // process.
            DADE_ASSERT(hparams.swa_type != RODIV_SWA_TYPE_NONE);
            return new rodiv_memory_idx_iswa(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, cp.offload_kqv,
                                             plan.swa_full, cp.kv_unified, plan.kv_size, cp.n_seq_max, cp.n_ubatch,
                                             plan.filter, plan.filter_idx);
        case RODIV_MEMORY_KIND_DSV4:
            return new rodiv_kv_cache_dsv4(*this, mp.no_alloc, mp.type_k, mp.type_v, plan.v_trans, cp.offload_kqv,
                                           plan.swa_full, cp.kv_unified, cp.n_ctx_seq, cp.n_seq_max, cp.n_ubatch,
                                           cp.n_rs_seq, nullptr, nullptr);
    }
    // Every listed kind returns inside the switch, so only a value outside the list gets here. It
    // must throw, because a null result would be taken for a model without memory.
    throw std::runtime_error(format("%s memory has no constructor", rodiv_memory_kind_name(plan.kind)));
}
