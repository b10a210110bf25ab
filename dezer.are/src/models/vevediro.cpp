// The VeVeDiro head of a DFlash draft: its metadata, checked whole when the
// file is read (the lattice row of K candidate ids and K·K scores must fit
// one hidden row). The head's tensors and graph are not part of this build:
// the load refuses the variant after this check.
#include "models/dflash.h"

#include "rodiv-model-loader.h"

#include <stdexcept>

void rodiv_model_dflash::load_hparams_vevediro(rodiv_model_loader & ml) {
    rodiv_hparams &       hp = hparams;
    rodiv_vevediro_meta & v  = vevediro;
    ml.get_key(LLM_KV_VEVEDIRO_CANDIDATE_TOPK, v.n_cand);
    ml.get_key(LLM_KV_VEVEDIRO_NUM_HEADS, v.n_head);
    ml.get_key(LLM_KV_VEVEDIRO_NUM_LAYERS, v.n_layer);
    ml.get_key(LLM_KV_VEVEDIRO_VECTOR_EPS, hp.vevediro_vector_eps);
    ml.get_key(LLM_KV_VEVEDIRO_LOGIT_SCALE, hp.vevediro_logit_scale);
    const uint64_t H = hp.vevediro_hidden_size;
    const uint64_t K = v.n_cand;
    const bool ok = hp.draft_block_size > 1 && H != 0 && v.n_head != 0 && H % v.n_head == 0 && K != 0 &&
                    v.n_layer != 0 && hp.selector_top_k == 0 && uint64_t(hp.n_embd) >= K * (K + 1);
    if (!ok) {
        throw std::runtime_error("invalid VeVeDiro DFlash metadata");
    }
}
