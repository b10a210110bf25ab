// Two samplers that bring knowledge from outside the logits. Logit-bias
// adds fixed offsets to chosen tokens, on the host or in the sampling graph
// (where it runs only while the row is still in token order). Infill shapes
// the distribution for fill-in-the-middle: it chooses between ending the
// fill and going on with text, merges candidates whose text starts another
// candidate's, and prunes the weak ones.
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "rodiv-impl.h"
#include "rodiv-sampler-impl.h"
#include "rodiv-vocab.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

// ---------------------------------------------------------------------------
// Logit bias
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_logit_bias_state : rodiv_sampler_backend {
    rodiv_sampler_logit_bias_state(int32_t n_vocab, std::vector<rodiv_logit_bias> entries) :
        rodiv_sampler_backend("logit-bias"), n_vocab(n_vocab), logit_bias(std::move(entries)) {}

    int32_t                       n_vocab;
    std::vector<rodiv_logit_bias> logit_bias;
    std::vector<rodiv_logit_bias> to_search;
    dade_tensor *                 inp_logit_bias = nullptr;
    dade_tensor *                 inp_logit_idxs = nullptr;
};
using bias_state = rodiv_sampler_logit_bias_state;
} // namespace

static void logit_bias_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<bias_state>(smpl);
    if (ctx->logit_bias.empty()) {
        return;
    }
    ctx->to_search.clear();
    // a row still laid out by token id takes each bias at its position
    for (const rodiv_logit_bias & lb : ctx->logit_bias) {
        if (lb.token >= 0 && (size_t) lb.token < cur_p->size && cur_p->data[lb.token].id == lb.token) {
            cur_p->data[lb.token].logit += lb.bias;
        } else {
            ctx->to_search.push_back(lb);
        }
    }
    if (ctx->to_search.empty()) {
        return;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        for (const rodiv_logit_bias & lb : ctx->to_search) {
            if (cur_p->data[i].id == lb.token) {
                cur_p->data[i].logit += lb.bias;
                break;
            }
        }
    }
}

static bool logit_bias_backend_init(rodiv_sampler * smpl, dade_backend_buffer_type_t, uint32_t) {
    return state<bias_state>(smpl)->init_with(true);
}

static void logit_bias_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    auto * s = state<bias_state>(smpl);
    if (s->logit_bias.empty()) {
        return;
    }
    // the bias of a token lands at its position: the row must be in token
    // order, which the chain keeps by running a bias after a reordering
    // device sampler on the host
    DADE_ASSERT(data->candidates == nullptr && "logit-bias on the device needs the row in token order");
    if (s->inp_logit_bias == nullptr) {
        DADE_ASSERT(s->inp_logit_idxs == nullptr);
        const int64_t n   = (int64_t) s->logit_bias.size();
        s->inp_logit_bias = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, n), "logit_bias");
        s->inp_logit_idxs = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_I32, n), "logit_idxs");
        dade_set_input(s->inp_logit_bias);
        dade_set_input(s->inp_logit_idxs);
    }
    dade_tensor * row   = rodiv_sampler_logits_1d(ctx, data);
    const int64_t n     = row->ne[0];
    dade_tensor * zeros = dade_fill(ctx, row, 0.0f);
    dade_tensor * bias  = dade_set_rows(ctx, dade_reshape_2d(ctx, zeros, 1, n), s->inp_logit_bias, s->inp_logit_idxs);
    data->logits = dade_add(ctx, row, dade_reshape_1d(ctx, bias, n));
}

static void logit_bias_backend_set_input(rodiv_sampler * smpl) {
    auto * s = state<bias_state>(smpl);
    if (s->logit_bias.empty()) {
        return;
    }
    DADE_ASSERT(s->inp_logit_bias != nullptr);
    DADE_ASSERT(s->inp_logit_idxs != nullptr);
    // a row in token order takes every entry of a token, as the host does:
    // each entry's slot carries its token's total, since a scatter keeps
    // only one write per row
    std::unordered_map<rodiv_token, float> total;
    for (const rodiv_logit_bias & lb : s->logit_bias) {
        DADE_ASSERT(lb.token >= 0 && lb.token < (int32_t) s->n_vocab);
        total[lb.token] += lb.bias;
    }
    std::vector<float>   bias;
    std::vector<int32_t> idxs;
    for (const rodiv_logit_bias & lb : s->logit_bias) {
        bias.push_back(total[lb.token]);
        idxs.push_back(lb.token);
    }
    dade_backend_tensor_set(s->inp_logit_bias, bias.data(), 0, bias.size() * sizeof(float));
    dade_backend_tensor_set(s->inp_logit_idxs, idxs.data(), 0, idxs.size() * sizeof(int32_t));
}

static rodiv_sampler * logit_bias_clone(const rodiv_sampler * smpl) {
    const auto * s = state<bias_state>(smpl);
    return rodiv_sampler_init_logit_bias(s->n_vocab, (int32_t) s->logit_bias.size(), s->logit_bias.data());
}

extern const rodiv_sampler_i rodiv_sampler_logit_bias_i;

const rodiv_sampler_i rodiv_sampler_logit_bias_i = {
    /*.name              =*/ backend_get_name<bias_state>,
    /*.accept            =*/ nullptr,
    /*.apply             =*/ logit_bias_apply,
    /*.reset             =*/ nullptr,
    /*.clone             =*/ logit_bias_clone,
    /*.free              =*/ backend_free<bias_state>,
    /*.backend_init      =*/ logit_bias_backend_init,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ logit_bias_backend_apply,
    /*.backend_set_input =*/ logit_bias_backend_set_input,
    /*.backend_reset     =*/ [](rodiv_sampler * s) {
        state<bias_state>(s)->inp_logit_bias = nullptr;
        state<bias_state>(s)->inp_logit_idxs = nullptr;
    },
    /*.copy_state        =*/ copy_state_nothing,
};

rodiv_sampler * rodiv_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias, const rodiv_logit_bias * logit_bias) {
    if (n_logit_bias <= 0 || logit_bias == nullptr) {
        return rodiv_sampler_init_empty("?logit-bias");
    }
    // an entry outside the vocabulary matches no candidate, and the device
    // form would write it outside the row
    std::vector<rodiv_logit_bias> kept;
    int32_t                       n_dropped = 0;
    rodiv_token                   first_bad = 0;
    for (int32_t i = 0; i < n_logit_bias; ++i) {
        const rodiv_logit_bias & lb = logit_bias[i];
        // -inf bans a token; +inf or NaN would leave no distribution to draw
        if (!rodiv_sampler_setting_ok("logit-bias", "bias", lb.bias, lb.bias == -INFINITY || std::isfinite(lb.bias),
                                      "must be finite, or -inf to ban the token")) {
            return nullptr;
        }
        if (lb.token >= 0 && lb.token < n_vocab) {
            kept.push_back(lb);
        } else if (n_dropped++ == 0) {
            first_bad = lb.token;
        }
    }
    if (n_dropped > 0) {
        RODIV_LOG_WARN("%s: dropped %d logit bias entries with a token outside the vocabulary of %d tokens "
                       "(the first: token %d)\n",
                       __func__, n_dropped, n_vocab, first_bad);
    }
    if (kept.empty()) {
        return rodiv_sampler_init_empty("?logit-bias");
    }
    return rodiv_sampler_init(&rodiv_sampler_logit_bias_i, new bias_state(n_vocab, std::move(kept)));
}

// ---------------------------------------------------------------------------
// Infill
// ---------------------------------------------------------------------------

namespace {
struct rodiv_sampler_infill {
    const rodiv_vocab * vocab;
    std::vector<char>   buf0;
    std::vector<char>   buf1;
};

// The token's text in buf; returns its length.
int32_t piece_into(const rodiv_vocab & vocab, rodiv_token id, std::vector<char> & buf) {
    int32_t n = vocab.token_to_piece(id, buf.data(), (int32_t) buf.size(), 0, false);
    if (n < 0) {
        buf.resize((size_t) -n);
        n = vocab.token_to_piece(id, buf.data(), (int32_t) buf.size(), 0, false);
    }
    return n;
}
} // namespace

static void infill_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto *              ctx   = state<rodiv_sampler_infill>(smpl);
    const rodiv_vocab & vocab = *ctx->vocab;
    rodiv_sampler_softmax_impl(cur_p, true);

    float p_txt_sum = 0.0f;
    float p_eog_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (vocab.is_eog(cur_p->data[i].id)) {
            p_eog_sum += cur_p->data[i].p;
        } else {
            p_txt_sum += cur_p->data[i].p;
        }
    }
    // ending the fill is a likely enough choice: keep only the ends
    if (3.0f * p_eog_sum * (float) cur_p->size > p_txt_sum) {
        size_t n   = 0;
        float  sum = 0.0f;
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (vocab.is_eog(cur_p->data[i].id)) {
                cur_p->data[n++] = cur_p->data[i];
                sum += cur_p->data[i].p;
            }
        }
        cur_p->size = n;
        for (size_t i = 0; i < n; ++i) {
            cur_p->data[i].p /= sum;
        }
        return;
    }

    // a candidate whose text starts another's gives way to the likelier one
    for (size_t i = 0; i < cur_p->size; ++i) {
        for (size_t j = 0; j < cur_p->size; ++j) {
            if (cur_p->data[i].logit == -INFINITY) {
                break;
            }
            if (i == j || cur_p->data[j].logit == -INFINITY) {
                continue;
            }
            const int32_t len0 = piece_into(vocab, cur_p->data[i].id, ctx->buf0);
            const int32_t len1 = piece_into(vocab, cur_p->data[j].id, ctx->buf1);
            if (len0 > 0 && len0 <= len1 && memcmp(ctx->buf0.data(), ctx->buf1.data(), (size_t) len0) == 0) {
                rodiv_token_data & a = cur_p->data[i];
                rodiv_token_data & b = cur_p->data[j];
                rodiv_token_data & winner = a.p >= b.p ? a : b;
                rodiv_token_data & loser  = a.p >= b.p ? b : a;
                winner.p += loser.p;
                loser.logit = -INFINITY;
                loser.p     = 0.0f;
            }
        }
    }

    size_t n_non_eog = 0;
    size_t n         = 0;
    float  p_sum     = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const bool eog = vocab.is_eog(cur_p->data[i].id);
        if (eog || cur_p->data[i].p >= 0.2f) {
            n_non_eog += !eog;
            p_sum += cur_p->data[i].p;
            cur_p->data[n++] = cur_p->data[i];
        }
    }
    if (n_non_eog == 0) {
        cur_p->size       = 1;
        cur_p->data[0].id = vocab.token_eot();
        if (cur_p->data[0].id == RODIV_TOKEN_NULL) {
            cur_p->data[0].id = vocab.token_eos();
        }
        cur_p->data[0].logit = 1.0f;
        DADE_ASSERT(cur_p->data[0].id != RODIV_TOKEN_NULL);
        return;
    }
    cur_p->size = n;
    for (size_t i = 0; i < n; ++i) {
        cur_p->data[i].p /= p_sum;
    }

    const float threshold = (float) (1.0 / ((double) n_non_eog + 1.0));
    size_t      m         = 0;
    p_sum                 = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (vocab.is_eog(cur_p->data[i].id) || cur_p->data[i].p >= threshold) {
            p_sum += cur_p->data[i].p;
            cur_p->data[m++] = cur_p->data[i];
        }
    }
    cur_p->size = m;
    for (size_t i = 0; i < m; ++i) {
        cur_p->data[i].p /= p_sum;
    }
}

static const rodiv_sampler_i rodiv_sampler_infill_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "infill"; },
    /*.accept            =*/ nullptr,
    /*.apply             =*/ infill_apply,
    /*.reset             =*/ nullptr,
    /*.clone             =*/ [](const rodiv_sampler * s) { return rodiv_sampler_init_infill(state<rodiv_sampler_infill>(s)->vocab); },
    /*.free              =*/ backend_free<rodiv_sampler_infill>,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

rodiv_sampler * rodiv_sampler_init_infill(const rodiv_vocab * vocab) {
    return rodiv_sampler_init(&rodiv_sampler_infill_i,
                              new rodiv_sampler_infill{vocab, std::vector<char>(512, 0), std::vector<char>(512, 0)});
}
