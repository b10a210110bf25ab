// The samplers against repetition. "penalties" lowers the logits of the
// tokens of the recent window (repeat, frequency and presence penalties),
// on the host or inside the sampling graph from two small inputs it uploads
// before each computation. "dry" lowers the logit of every token that would
// continue a repeat of an earlier stretch of the window beyond an allowed
// length, by multiplier * base^(excess); repeats do not run across the
// restart sequences its text breakers stand for. Both keep their window in
// a token ring buffer fed by accept, and ignore ids outside the vocabulary.
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "rodiv-impl.h"
#include "rodiv-sampler-impl.h"
#include "rodiv-vocab.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

// ---------------------------------------------------------------------------
// Penalties
// ---------------------------------------------------------------------------

namespace {
// Keeps a window of recent tokens in prev and, next to it, how often each occurs in token_count.
// The two must always change together: the counts add up to the window's size and no entry stays
// at 0. The init function creates this type only for a positive last_n, which the ring buffer's
// size relies on.
struct rodiv_sampler_penalties : rodiv_sampler_backend {
    rodiv_sampler_penalties(int32_t n_vocab, int32_t last_n, float repeat, float freq, float present) :
        rodiv_sampler_backend("penalties"),
        n_vocab(n_vocab),
        penalty_last_n(last_n),
        penalty_repeat(repeat),
        penalty_freq(freq),
        penalty_present(present),
        prev((size_t) last_n),
        n_max(std::min(n_vocab, last_n)) {}

    // True when the three settings would leave each logit as it is, which lets the host and graph
    // paths skip their work.
    bool neutral() const { return penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f; }

    int32_t                              n_vocab;
    int32_t                              penalty_last_n;
    float                                penalty_repeat;
    float                                penalty_freq;
    float                                penalty_present;
    ring_buffer<rodiv_token>             prev;
    std::unordered_map<rodiv_token, int> token_count;
    // Tensors of the current sampling graph, not owned here. They are null until
    // penalties_backend_apply creates them and again after penalties_backend_reset.
    dade_tensor *                        token_ids_input = nullptr;
    dade_tensor *                        counts_input    = nullptr;
    // Slots in each graph input. The window cannot hold more distinct tokens than it has entries,
    // nor more than the vocabulary has ids, so the smaller of the two is enough.
    int32_t                              n_max;
    bool                                 has_candidates = false;
    std::vector<int32_t>                 token_ids_host;
    std::vector<int32_t>                 counts_host;
};
} // namespace

// Adds a token to the window and its count, and takes the displaced one out. With a window of 3
// holding 7, 7, 5, accepting 9 lowers the count of 7 to 1 and leaves 7, 5, 9.
static void penalties_accept(rodiv_sampler * smpl, rodiv_token token) {
    auto * ctx = state<rodiv_sampler_penalties>(smpl);
    // an id outside the vocabulary has no logit to lower, and counted it
    // would crowd the device inputs, which hold one entry per token id
    if (ctx->penalty_last_n == 0 || token < 0 || (ctx->n_vocab > 0 && token >= ctx->n_vocab)) {
        return;
    }
    ctx->token_count[token]++;
    if (ctx->prev.size() >= (size_t) ctx->penalty_last_n) {
        // Read before push_back, which displaces this oldest entry. The new token was counted
        // above, so if it equals the old one its count cannot drop to 0 here.
        const rodiv_token old = ctx->prev.front();
        auto              it  = ctx->token_count.find(old);
        if (--it->second == 0) {
            // An entry left at 0 would take up one of the n_max input slots and be mistaken for a
            // token still in the window.
            ctx->token_count.erase(it);
        }
    }
    ctx->prev.push_back(token);
}

// Lowers the logits of the candidates found in token_count. A first pass goes straight to tokens
// standing at their own position, and a second pass over the row runs only if some token was not
// found that way.
static void penalties_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_penalties>(smpl);
    if (ctx->penalty_last_n == 0 || ctx->neutral()) {
        return;
    }
    auto penalise = [ctx](rodiv_token_data & d, int c) {
        // Dividing would raise a negative logit, so that side is multiplied. With repeat 2, 3
        // becomes 1.5 and -3 becomes -6. For a count of 2, frequency 0.5 and presence 0.25, the
        // 1.5 then drops by 1.25 to 0.25.
        d.logit = d.logit <= 0.0f ? d.logit * ctx->penalty_repeat : d.logit / ctx->penalty_repeat;
        d.logit -= (float) c * ctx->penalty_freq + (float) (c > 0) * ctx->penalty_present;
    };
    // A row still laid out by token id (the usual first sampler) holds each
    // counted token at its own position: a lookup per window entry instead
    // of one per candidate. Ids are unique, so a token found there is the
    // only candidate for it; the rest are searched.
    bool missed = false;
    for (const auto & [token, c] : ctx->token_count) {
        // Counted tokens are never negative, as accept drops those, so the cast only has to guard
        // the upper end. In a row with ids 5, 1, 2, token 1 is found here while token 5 lies past
        // the end and is left to the search.
        if ((size_t) token < cur_p->size && cur_p->data[token].id == token) {
            penalise(cur_p->data[token], c);
        } else {
            missed = true;
        }
    }
    if (missed) {
        for (size_t i = 0; i < cur_p->size; ++i) {
            const rodiv_token id = cur_p->data[i].id;
            // Without this skip a token handled by the first pass would be penalised twice. The
            // size test comes first because a negative id turns into a huge index.
            if ((size_t) id < cur_p->size && cur_p->data[id].id == id && id >= 0 && (size_t) id == i) {
                continue;  // at its own position: done above
            }
            const auto it = ctx->token_count.find(id);
            if (it != ctx->token_count.end()) {
                penalise(cur_p->data[i], it->second);
            }
        }
    }
    // The changed logits may no longer be in descending order, so later samplers must not rely on
    // an earlier sort.
    cur_p->sorted = false;
}

// Window and counts are emptied together; clearing only one would make accept remove tokens that
// were never counted or keep counts that never expire.
static void penalties_reset(rodiv_sampler * smpl) {
    auto * ctx = state<rodiv_sampler_penalties>(smpl);
    ctx->prev.clear();
    ctx->token_count.clear();
}

// Copies the history only. Settings and graph tensors stay those of dst, and accept evicts by its
// own penalty_last_n, so the copied window suits a sampler of the same length. Both arguments must
// be penalties samplers.
static void penalties_copy_state(const rodiv_sampler * src, rodiv_sampler * dst) {
    const auto * s = state<rodiv_sampler_penalties>(src);
    auto *       d = state<rodiv_sampler_penalties>(dst);
    if (s == d) {
        return;
    }
    d->prev        = s->prev;
    d->token_count = s->token_count;
}

static rodiv_sampler * penalties_clone(const rodiv_sampler * smpl) {
    const auto *    s   = state<rodiv_sampler_penalties>(smpl);
    rodiv_sampler * res = rodiv_sampler_init_penalties(s->n_vocab, s->penalty_last_n, s->penalty_repeat,
                                                       s->penalty_freq, s->penalty_present);
    penalties_copy_state(smpl, res);
    return res;
}

static bool penalties_backend_init(rodiv_sampler * smpl, dade_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq) {
    auto * ctx = state<rodiv_sampler_penalties>(smpl);
    // the counts of later rows of one sequence depend on the tokens the
    // earlier rows pick, which only the host knows
    if (n_outputs_max_per_seq >= 2) {
        return ctx->init_with(false);
    }
    return ctx->init(smpl, buft);
}

// Builds the graph version of penalties_apply. Both row layouts are first brought to a vector of
// logits w and a matching vector of counts cp, so the arithmetic is written once. The values come
// later, from penalties_backend_set_input.
static void penalties_backend_apply(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph *, rodiv_sampler_data * data) {
    auto * s = state<rodiv_sampler_penalties>(smpl);
    if (s->penalty_last_n == 0 || s->neutral()) {
        return;
    }
    // The vocabulary size fixes the lengths of the inputs and of the count table, so an unknown
    // size cannot be used here.
    DADE_ASSERT(s->n_vocab > 0);
    s->has_candidates = data->candidates != nullptr;
    s->n_max          = std::min(s->n_vocab, s->penalty_last_n);
    s->token_ids_input = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_I32, s->n_max), "penalties_token_ids");
    s->counts_input    = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_I32, s->n_max), "penalties_counts");
    dade_set_input(s->token_ids_input);
    dade_set_input(s->counts_input);
    // The host copies are kept between graphs and reallocated only when the slot count changes.
    if (s->token_ids_host.size() != (size_t) s->n_max || s->counts_host.size() != (size_t) s->n_max) {
        s->token_ids_host.assign(s->n_max, 0);
        s->counts_host.assign(s->n_max, 0);
    }
    dade_tensor * row = rodiv_sampler_logits_1d(ctx, data);
    const int64_t n   = row->ne[0];
    dade_tensor * cnt = dade_cast(ctx, s->counts_input, DADE_TYPE_F32);
    dade_tensor * w   = nullptr;
    dade_tensor * cp  = nullptr;
    if (s->has_candidates) {
        dade_tensor * ids = dade_reshape_1d(ctx, data->candidates, dade_nelements(data->candidates));
        DADE_ASSERT(dade_nelements(ids) == dade_nelements(row) && "n_candidates == dade_nelements(logits)");
        // The candidates arrive in their own order, so the counts are scattered into a table with
        // one row per token id and then read back by candidate id. Tokens outside the window read
        // the 0 the table was filled with.
        dade_tensor * table = dade_fill(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, s->n_vocab), 0.0f);
        table = dade_set_rows(ctx, table, dade_reshape_2d(ctx, cnt, 1, s->n_max), s->token_ids_input);
        cp    = dade_reshape_1d(ctx, dade_get_rows(ctx, table, ids), n);
        w     = row;
    } else {
        // Without a candidate list the position in the row is the token id, so only the logits
        // named by the id input are gathered and counts_input already lines up with them.
        w  = dade_reshape_1d(ctx, dade_get_rows(ctx, dade_reshape_2d(ctx, row, 1, n), s->token_ids_input), s->n_max);
        cp = cnt;
    }
    // 1 where the count is above 0 and 0 elsewhere. The graph has no branches per element, so
    // these masks take the place of the conditions in the host code.
    dade_tensor * present = dade_step(ctx, cp);
    dade_tensor * absent  = dade_sub(ctx, dade_fill(ctx, present, 1.0f), present);
    if (s->penalty_repeat != 1.0f) {
        dade_tensor * positive     = dade_step(ctx, w);
        dade_tensor * non_positive = dade_sub(ctx, dade_fill(ctx, positive, 1.0f), positive);
        dade_tensor * factor       = dade_add(ctx, dade_scale(ctx, positive, 1.0f / s->penalty_repeat),
                                              dade_scale(ctx, non_positive, s->penalty_repeat));
        // The factor becomes 1 for tokens with no count. With repeat 2 and a counted token it is
        // 0.5 for a logit of 3 and 2 for a logit of -3. It is never 0, so a logit of -inf stays
        // -inf; masking the logits themselves would give inf * 0, which is NaN.
        factor = dade_mul(ctx, factor, present);
        w      = dade_mul(ctx, w, dade_add(ctx, factor, absent));
    }
    if (s->penalty_freq != 0.0f) {
        // Needs no mask, since a count of 0 subtracts 0.
        w = dade_sub(ctx, w, dade_scale(ctx, cp, s->penalty_freq));
    }
    if (s->penalty_present != 0.0f) {
        w = dade_sub(ctx, w, dade_scale(ctx, present, s->penalty_present));
    }
    if (s->has_candidates) {
        data->logits = w;
    } else {
        // Writes the gathered logits back to their ids and leaves the rest of the row alone.
        // Several slots may hold the filler id, but all of them carry its unchanged logit, so the
        // order of the writes does not matter.
        dade_tensor * out = dade_set_rows(ctx, dade_reshape_2d(ctx, row, 1, n), dade_reshape_2d(ctx, w, 1, s->n_max),
                                          s->token_ids_input);
        data->logits = dade_reshape_1d(ctx, out, n);
    }
}

// Uploads the window's counts for the graph built by penalties_backend_apply. It has to run after
// the latest accept and before the computation. With counts 1 for token 0 and 2 for token 4 and
// four slots, the ids are 0, 4, 1, 1 and the counts 1, 2, 0, 0.
static void penalties_backend_set_input(rodiv_sampler * smpl) {
    auto * s = state<rodiv_sampler_penalties>(smpl);
    if (!s->token_ids_input || !s->counts_input || s->n_max <= 0 || s->n_vocab <= 0 || s->penalty_last_n == 0 ||
        s->neutral()) {
        return;
    }
    std::vector<std::pair<int32_t, int32_t>> pairs;
    pairs.reserve(s->token_count.size());
    for (const auto & [token, count] : s->token_count) {
        // Holds because accept lets in only ids of the vocabulary and keeps at most penalty_last_n
        // of them.
        DADE_ASSERT((int32_t) pairs.size() < s->n_max && "n_active < sctx->n_max");
        pairs.emplace_back(token, count);
    }
    // The search for the filler walks the ids in ascending order, while the map yields them in no
    // particular order.
    std::sort(pairs.begin(), pairs.end());
    const size_t n_active = pairs.size();
    // the smallest id without an entry: its count of 0 changes no logit
    int32_t filler = 0;
    for (const auto & pr : pairs) {
        // For ids 0, 1, 3 the filler stops at 2; for 0, 1, 2 it ends at 3.
        if (pr.first == filler) {
            filler++;
        } else if (pr.first > filler) {
            break;
        }
    }
    // A filler is needed only if slots are left over. Then fewer than n_vocab ids are taken, so a
    // free one exists within the vocabulary. With all slots in use the filler may equal n_vocab,
    // but nothing reads it.
    if (n_active < (size_t) s->n_max) {
        DADE_ASSERT(filler < s->n_vocab);
    }
    for (size_t i = 0; i < (size_t) s->n_max; ++i) {
        s->token_ids_host[i] = i < n_active ? pairs[i].first : filler;
        s->counts_host[i]    = i < n_active ? pairs[i].second : 0;
    }
    dade_backend_tensor_set(s->token_ids_input, s->token_ids_host.data(), 0, s->n_max * sizeof(int32_t));
    dade_backend_tensor_set(s->counts_input, s->counts_host.data(), 0, s->n_max * sizeof(int32_t));
}

// The tensors go away with their graph, so the pointers are dropped and
// penalties_backend_set_input returns early until a new graph is built. The token window is kept.
static void penalties_backend_reset(rodiv_sampler * smpl) {
    auto * s = state<rodiv_sampler_penalties>(smpl);
    s->token_ids_input = nullptr;
    s->counts_input    = nullptr;
}

// backend_accept is null, so a token picked inside the graph reaches the window only when the host
// calls accept.
static const rodiv_sampler_i rodiv_sampler_penalties_i = {
    /*.name              =*/ backend_get_name<rodiv_sampler_penalties>,
    /*.accept            =*/ penalties_accept,
    /*.apply             =*/ penalties_apply,
    /*.reset             =*/ penalties_reset,
    /*.clone             =*/ penalties_clone,
    /*.free              =*/ backend_free<rodiv_sampler_penalties>,
    /*.backend_init      =*/ penalties_backend_init,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ penalties_backend_apply,
    /*.backend_set_input =*/ penalties_backend_set_input,
    /*.backend_reset     =*/ penalties_backend_reset,
    /*.copy_state        =*/ penalties_copy_state,
};

rodiv_sampler * rodiv_sampler_init_penalties(int32_t n_vocab, int32_t penalty_last_n, float penalty_repeat,
                                             float penalty_freq, float penalty_present) {
    // logit / 0 is +inf, and a negative penalty raises the tokens it should
    // lower
    if (!rodiv_sampler_setting_ok("penalties", "penalty_repeat", penalty_repeat,
                                  penalty_repeat > 0.0f && std::isfinite(penalty_repeat),
                                  "must be above 0 and finite") ||
        !rodiv_sampler_finite_ok("penalties", "penalty_freq", penalty_freq) ||
        !rodiv_sampler_finite_ok("penalties", "penalty_present", penalty_present)) {
        return nullptr;
    }
    // Settings without any effect give an empty sampler instead. Its state is not a
    // rodiv_sampler_penalties, so it must not be cast to one. Invalid penalties were refused above
    // even when the window length is 0.
    if (penalty_last_n <= 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return rodiv_sampler_init_empty("?penalties");
    }
    return rodiv_sampler_init(&rodiv_sampler_penalties_i, new rodiv_sampler_penalties(n_vocab, penalty_last_n,
                                                                                      penalty_repeat, penalty_freq,
                                                                                      penalty_present));
}

// ---------------------------------------------------------------------------
// DRY
// ---------------------------------------------------------------------------

namespace {

// Counted in bytes, so the cut may fall inside a multi-byte character.
constexpr size_t k_dry_max_breaker_bytes    = 40;
constexpr size_t k_dry_max_breakers         = 64;
// A longer tail is shortened to this many tokens, and a breaker then counts as found once these
// have matched.
constexpr size_t k_dry_max_tail_tokens      = 20;

// Settings, breakers, scratch space and token window of the DRY sampler. dry_new fills it with a
// positional brace list, so adding or moving a field means changing that list too.
struct rodiv_sampler_dry {
    float   multiplier;
    float   base;
    int32_t allowed_length;
    int32_t last_n;
    int32_t n_vocab;  // accepted ids at or past it are ignored; -1: no limit known

    // Maps the first token of a breaker to the tokens that must follow it. One head may have
    // several tails, and an empty tail means the head alone completes a breaker.
    std::unordered_multimap<rodiv_token, std::vector<rodiv_token>> restart_sequences;
    // Scratch for dry_apply, rebuilt there on each full run. max_token_repeat holds, for each
    // token, the longest repeat that picking it would continue.
    std::vector<int32_t>                                           repeat_count;
    std::unordered_map<rodiv_token, int32_t>                       max_token_repeat;
    ring_buffer<rodiv_token>                                       last_tokens;

    // The same test as in rodiv_sampler_init_dry. A base below 1 would make longer repeats cost
    // less.
    bool enabled() const { return multiplier != 0.0f && base >= 1.0f && last_n > 0; }
};

// Compares whole tails. It keeps duplicates out while the breakers are scanned and, called with an
// empty tail, recognises a token that is a breaker by itself.
bool has_tail(const rodiv_sampler_dry & d, rodiv_token head, const std::vector<rodiv_token> & tail) {
    auto range = d.restart_sequences.equal_range(head);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == tail) {
            return true;
        }
    }
    return false;
}

// The restart sequences of one breaker s: a token whose text holds s heads
// an empty tail; a token whose text ends with a prefix of s heads the
// tokenization of the rest of s.
void dry_scan_breaker(rodiv_sampler_dry & d, const rodiv_vocab & vocab, const std::vector<std::string> & pieces,
                      const std::string & s) {
    // by the bytes of s the token covers; empty when the rest cannot be tokenized
    std::map<size_t, std::optional<std::vector<rodiv_token>>> tails;
    const size_t L = s.size();
    for (rodiv_token t = 0; t < (rodiv_token) pieces.size(); ++t) {
        const std::string & w = pieces[t];
        if (w.find(s) != std::string::npos) {
            d.restart_sequences.emplace(t, std::vector<rodiv_token>());
            continue;
        }
        // Tries each place in the piece where s could begin, as one token can head several tails.
        // For s = "aab" the piece "xaa" ends with "aa", leaving "b", and also with "a", leaving
        // "ab". The caller never passes an empty s, so s[0] exists.
        for (size_t q = w.find(s[0]); q != std::string::npos; q = w.find(s[0], q + 1)) {
            size_t k = 1;
            while (k < L && q + k < w.size() && w[q + k] == s[k]) {
                ++k;
            }
            // Only an overlap that reaches the end of the piece can go on in the next token. For s
            // = "user:" the piece "the us" covers 2 bytes and leaves "er:" as the tail.
            if (q + k != w.size() || k >= L) {
                continue;  // a differing byte (a whole s would have been found above)
            }
            const size_t j  = k;  // bytes of s the token's end covers
            auto         it = tails.find(j);
            // This remainder has failed to tokenize before; the stored nullopt keeps the attempt
            // and its warning from being repeated for each token with the same overlap.
            if (it != tails.end() && !it->second) {
                continue;
            }
            if (it == tails.end()) {
                std::vector<rodiv_token> tail;
                try {
                    tail = vocab.tokenize(s.substr(j), false, false);
                } catch (const std::exception & e) {
                    // a text the vocabulary cannot spell leaves this token no tail
                    RODIV_LOG_WARN("%s: DRY sequence breaker tail '%s' cannot be tokenized: %s\n", __func__,
                                   s.substr(j).c_str(), e.what());
                    tails.emplace(j, std::nullopt);
                    continue;
                }
                if (tail.size() > k_dry_max_tail_tokens) {
                    tail.resize(k_dry_max_tail_tokens);
                }
                // The tail depends only on how many bytes are covered, so each remainder is
                // tokenized once, however many tokens share it.
                it = tails.emplace(j, std::move(tail)).first;
            }
            if (!has_tail(d, t, *it->second)) {
                d.restart_sequences.emplace(t, *it->second);
            }
        }
    }
}

// Cleans the caller's list of breakers and scans the vocabulary for each one that remains. The
// text of each token is produced once up front, because every scan walks the whole vocabulary.
void dry_process_breakers(rodiv_sampler_dry & d, const rodiv_vocab & vocab, const char ** breakers, size_t n) {
    const int32_t            n_tokens = vocab.n_tokens();
    std::vector<std::string> pieces(n_tokens > 0 ? n_tokens : 0);
    for (rodiv_token t = 0; t < n_tokens; ++t) {
        pieces[t] = vocab.detokenize({t}, true);
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < n; ++i) {
        if (breakers[i] == nullptr || breakers[i][0] == '\0') {
            RODIV_LOG_WARN("skipping null or empty DRY sequence breaker at index %zu\n", i);
            continue;
        }
        std::string s = breakers[i];
        if (s.size() > k_dry_max_breaker_bytes) {
            RODIV_LOG_WARN("truncating DRY sequence breaker to %d characters\n", (int) k_dry_max_breaker_bytes);
            s.resize(k_dry_max_breaker_bytes);
        }
        // Checked after the cut to 40 bytes, so two breakers that differ only beyond it count as
        // one.
        if (!seen.insert(s).second) {
            continue;
        }
        // The set already contains the current breaker, so 64 distinct ones are scanned and the
        // 65th ends the loop, along with those after it.
        if (seen.size() > k_dry_max_breakers) {
            RODIV_LOG_WARN("ignoring DRY sequence breaker at index %zu: more than %d distinct breakers\n", i,
                           (int) k_dry_max_breakers);
            break;
        }
        dry_scan_breaker(d, vocab, pieces, s);
    }
}

} // namespace

static void dry_accept(rodiv_sampler * smpl, rodiv_token token) {
    auto * ctx = state<rodiv_sampler_dry>(smpl);
    if (!ctx->enabled() || token < 0 || (ctx->n_vocab >= 0 && token >= ctx->n_vocab)) {
        return;
    }
    ctx->last_tokens.push_back(token);
}

// Finds the limit set by the nearest breaker, measures how long each earlier block matches the
// newest tokens, notes which token followed each block, and lowers the logits of those tokens.
static void dry_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p) {
    auto * ctx = state<rodiv_sampler_dry>(smpl);
    if (!ctx->enabled()) {
        return;
    }
    const int32_t N = (int32_t) std::min<size_t>((size_t) ctx->last_n, ctx->last_tokens.size());
    // An earlier block ends at least one token before the newest, so it matches at most N - 1
    // tokens, which is below the allowed length here.
    if (N <= ctx->allowed_length) {
        return;
    }
    ctx->repeat_count.assign(N, 0);
    ctx->max_token_repeat.clear();
    const auto & lt = ctx->last_tokens;
    auto         h  = [&](int32_t i) { return lt.from_newest((size_t) i); };

    // the restart sequence nearest to the newest token limits every repeat
    int32_t rep_limit = N;
    for (int32_t i = 0; i < N; ++i) {
        auto range = ctx->restart_sequences.equal_range(h(i));
        if (range.first == range.second) {
            continue;
        }
        int32_t longest = -1;
        for (auto it = range.first; it != range.second; ++it) {
            const auto &  tail = it->second;
            const int32_t len  = (int32_t) tail.size();
            // The tail follows its head in time and so lies at smaller indices; len <= i asks that
            // all of it has already been accepted.
            if (len > longest && len <= i) {
                bool match = true;
                for (int32_t o = 0; o < len && match; ++o) {
                    match = tail[o] == h(i - o - 1);
                }
                if (match) {
                    longest = len;
                }
            }
        }
        if (longest >= 0) {
            // The number of tokens after the breaker. With head 9, tail 4 and a window ending in
            // 9, 4, 5, 6, the head is at i = 3 and the limit is 2. Taking the longest matching
            // tail gives the smallest limit for this head.
            rep_limit = i - longest;
            break;
        }
    }
    if (rep_limit < ctx->allowed_length) {
        return;
    }

    // repeat_count[last - k]: the length of the block ending at h(k) that
    // equals the block ending at the newest token (the Z-algorithm, run
    // from the newest token backwards)
    const int32_t last = N - 1;
    // lt_i and rt bound the match that reaches furthest back: h(lt_i) to h(rt) equals the run from
    // h(0) on. They use the full match length, not the one cut to rep_limit, because later steps
    // rely on the real extent.
    int32_t       lt_i = 0, rt = 0;
    for (int32_t k = 1; k < N; ++k) {
        if (k > rt) {
            int32_t n = 0;
            while (n + k < N && h(n) == h(n + k)) {
                ++n;
            }
            ctx->repeat_count[last - k] = std::min(n, rep_limit);
            if (n > 0) {
                lt_i = k;
                rt   = k + n - 1;
            }
        } else {
            const int32_t p = k - lt_i;
            // Inside the known match the count at p can be reused if it ends before rt. A stored
            // count that was cut to rep_limit still gives the right result, because the true
            // length here is then at least rep_limit too.
            if (ctx->repeat_count[last - p] < rt - k + 1) {
                ctx->repeat_count[last - k] = std::min(ctx->repeat_count[last - p], rep_limit);
            } else {
                // The match reaches the edge of what is known, so comparing resumes just past rt.
                // Since rt never moves back, the whole loop takes time linear in N.
                int32_t e = rt + 1;
                while (e < N && h(e) == h(e - k)) {
                    ++e;
                }
                ctx->repeat_count[last - k] = std::min(e - k, rep_limit);
                lt_i = k;
                rt   = e - 1;
            }
        }
    }

    for (int32_t x = 0; x + 1 < N; ++x) {
        const int32_t r = ctx->repeat_count[x];
        if (r >= ctx->allowed_length) {
            // The token that came right after the earlier block. In the window 1, 2, 3, 1, 2 the
            // block 1, 2 matches with k = 3, which is stored at x = 1, and h(2) is 3: picking 3
            // would extend the repeat.
            const rodiv_token t  = h(N - 2 - x);
            auto              it = ctx->max_token_repeat.find(t);
            if (it == ctx->max_token_repeat.end() || it->second < r) {
                ctx->max_token_repeat[t] = r;
            }
        }
    }

    // beyond this exponent the penalty overflows a float
    int32_t max_exponent = 0;
    // For a base of 1.75 the cap is 158. A base of practically 1 leaves it at 0, which means no
    // cap, as its powers hardly grow.
    if (ctx->base > 1.000001f) {
        max_exponent = (int32_t) (88.72284f / logf(ctx->base));
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        const auto it = ctx->max_token_repeat.find(cur_p->data[i].id);
        if (it == ctx->max_token_repeat.end()) {
            continue;
        }
        // a single-token breaker is never penalised
        if (has_tail(*ctx, cur_p->data[i].id, {})) {
            continue;
        }
        // A repeat of just the allowed length gives exponent 0 and so costs the plain multiplier.
        // With length 4, allowed 2, base 1.75 and multiplier 0.8 the penalty is 0.8 * 1.75^2 =
        // 2.45.
        int32_t e = it->second - ctx->allowed_length;
        if (max_exponent > 0 && e > max_exponent) {
            e = max_exponent;
        }
        const float penalty = (float) (pow((double) ctx->base, (double) e) * (double) ctx->multiplier);
        cur_p->data[i].logit -= penalty;
    }
    cur_p->sorted = false;
}

// Forgets the window and the scratch data but keeps the restart sequences, which belong to the
// configuration.
static void dry_reset(rodiv_sampler * smpl) {
    auto * ctx = state<rodiv_sampler_dry>(smpl);
    ctx->last_tokens.clear();
    ctx->repeat_count.clear();
    ctx->max_token_repeat.clear();
}

// Declared early because the table below refers to it, while its body needs dry_new, which in turn
// needs the table.
static rodiv_sampler * dry_clone(const rodiv_sampler * smpl);

static const rodiv_sampler_i rodiv_sampler_dry_i = {
    /*.name              =*/ [](const rodiv_sampler *) { return "dry"; },
    /*.accept            =*/ dry_accept,
    /*.apply             =*/ dry_apply,
    /*.reset             =*/ dry_reset,
    /*.clone             =*/ dry_clone,
    /*.free              =*/ backend_free<rodiv_sampler_dry>,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
    /*.backend_reset     =*/ nullptr,
    /*.copy_state        =*/ nullptr,
};

// Does not check the settings. Callers must pass a positive last_n, since it becomes the unsigned
// size of the ring buffer.
static rodiv_sampler * dry_new(float multiplier, float base, int32_t allowed_length, int32_t last_n, int32_t n_vocab) {
    auto * ctx = new rodiv_sampler_dry{multiplier, base, allowed_length, last_n, n_vocab, {}, {}, {},
                                       ring_buffer<rodiv_token>((size_t) last_n)};
    return rodiv_sampler_init(&rodiv_sampler_dry_i, ctx);
}

static rodiv_sampler * dry_clone(const rodiv_sampler * smpl) {
    const auto *    src = state<rodiv_sampler_dry>(smpl);
    rodiv_sampler * res = dry_new(src->multiplier, src->base, src->allowed_length, src->last_n, src->n_vocab);
    auto *          dst = state<rodiv_sampler_dry>(res);
    // Copied instead of scanned again: the sampler keeps no pointer to the vocabulary, which is
    // needed only while the breakers are processed.
    dst->restart_sequences = src->restart_sequences;
    dst->repeat_count      = src->repeat_count;
    dst->max_token_repeat  = src->max_token_repeat;
    dst->last_tokens       = src->last_tokens;
    return res;
}

// Returns null for a multiplier or base that fails its check, and an empty sampler for settings
// that switch DRY off. Without a vocabulary the breakers are skipped and accepted ids have no
// upper limit.
rodiv_sampler * rodiv_sampler_init_dry(const rodiv_vocab * vocab, float multiplier, float base, int32_t allowed_length,
                                       int32_t last_n, const char ** seq_breakers, size_t num_breakers) {
    if (!rodiv_sampler_finite_ok("dry", "multiplier", multiplier) || !rodiv_sampler_finite_ok("dry", "base", base)) {
        return nullptr;
    }
    if (!(multiplier != 0.0f && base >= 1.0f && last_n > 0)) {
        return rodiv_sampler_init_empty("?dry");
    }
    rodiv_sampler * res = dry_new(multiplier, base, allowed_length, last_n, vocab ? vocab->n_tokens() : -1);
    if (vocab && seq_breakers && num_breakers > 0) {
        dry_process_breakers(*state<rodiv_sampler_dry>(res), *vocab, seq_breakers, num_breakers);
    }
    return res;
}

// Takes breakers as token ids, so no vocabulary is needed and neither the byte nor the tail limits
// apply.
rodiv_sampler * rodiv_sampler_init_dry_testing(float multiplier, float base, int32_t allowed_length, int32_t last_n,
                                               const std::vector<std::vector<rodiv_token>> & seq_breakers) {
    rodiv_sampler * res = rodiv_sampler_init_dry(nullptr, multiplier, base, allowed_length, last_n, nullptr, 0);
    // Checked before the state is used as a rodiv_sampler_dry, because the empty sampler holds
    // something else.
    if (res == nullptr || res->iface != &rodiv_sampler_dry_i) {
        return res;  // settings that switch DRY off: the empty "?dry"
    }
    auto * ctx = state<rodiv_sampler_dry>(res);
    ctx->restart_sequences.clear();
    if (seq_breakers.empty()) {
        RODIV_LOG_WARN("empty DRY sequence breakers list in rodiv_sampler_init_dry_testing\n");
        return res;
    }
    for (const auto & seq : seq_breakers) {
        if (seq.empty()) {
            RODIV_LOG_WARN("skipping DRY empty sequence breaker\n");
            continue;
        }
        // A sequence 9, 4 is stored as head 9 with tail 4; a single token gets an empty tail and
        // is thereby exempt from the penalty.
        ctx->restart_sequences.emplace(seq[0], std::vector<rodiv_token>(seq.begin() + 1, seq.end()));
    }
    if (ctx->restart_sequences.empty()) {
        RODIV_LOG_WARN("no valid DRY sequence breakers processed in rodiv_sampler_init_dry_testing\n");
    }
    return res;
}
