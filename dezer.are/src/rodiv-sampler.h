// Samplers: small objects behind one table of twelve operations that turn a
// row of next-token logits into one chosen token, stacked in chains (a chain
// is itself a sampler). A chain's leading samplers may instead run inside the
// decode graph; the host then continues from what the device left.
#pragma once

#include "dade.h"
#include "dade-backend.h"
#include "rodiv.h"

#include <cstdint>
#include <random>
#include <vector>

#define RODIV_SEED_RANDOM 0xFFFFFFFFu

struct rodiv_context;
struct rodiv_sampler;

struct rodiv_token_data {
    rodiv_token id;
    float       logit;
    float       p;
};

// Does not own data; entries at and past size are scratch.
struct rodiv_token_data_array {
    rodiv_token_data * data;
    size_t             size;
    int64_t            selected;
    bool               sorted;
};

// The tensors of one sampler step: logits set by the builder, the rest by
// the sampler (null when it produces none).
struct rodiv_sampler_data {
    dade_tensor * logits     = nullptr;
    dade_tensor * probs      = nullptr;
    dade_tensor * sampled    = nullptr;
    dade_tensor * candidates = nullptr;
};

struct rodiv_sampler_i {
    const char * (*name)(const rodiv_sampler * smpl)                                          = nullptr;
    void (*accept)(rodiv_sampler * smpl, rodiv_token token)                                   = nullptr;
    void (*apply)(rodiv_sampler * smpl, rodiv_token_data_array * cur_p)                       = nullptr;
    void (*reset)(rodiv_sampler * smpl)                                                       = nullptr;
    rodiv_sampler * (*clone)(const rodiv_sampler * smpl)                                      = nullptr;
    void (*free)(rodiv_sampler * smpl)                                                        = nullptr;
    bool (*backend_init)(rodiv_sampler * smpl, dade_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq) = nullptr;
    void (*backend_accept)(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph * gf,
                           dade_tensor * selected_token)                                       = nullptr;
    void (*backend_apply)(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph * gf,
                          rodiv_sampler_data * data)                                          = nullptr;
    void (*backend_set_input)(rodiv_sampler * smpl)                                          = nullptr;
    void (*backend_reset)(rodiv_sampler * smpl)                                              = nullptr;
    void (*copy_state)(const rodiv_sampler * src, rodiv_sampler * dst)                        = nullptr;
};

struct rodiv_sampler {
    const rodiv_sampler_i * iface = nullptr;
    void *                  ctx   = nullptr;
};

struct rodiv_sampler_chain_params {
    bool no_perf;
};

struct rodiv_perf_sampler_data {
    double  t_sample_ms;
    int32_t n_sample;
};

rodiv_sampler_chain_params rodiv_sampler_chain_default_params(void);

// Generic sampler functions
rodiv_sampler * rodiv_sampler_init(const rodiv_sampler_i * iface, void * ctx);
const char *    rodiv_sampler_name(const rodiv_sampler * smpl);
void            rodiv_sampler_accept(rodiv_sampler * smpl, rodiv_token token);
void            rodiv_sampler_apply(rodiv_sampler * smpl, rodiv_token_data_array * cur_p);
void            rodiv_sampler_reset(rodiv_sampler * smpl);
rodiv_sampler * rodiv_sampler_clone(const rodiv_sampler * smpl);
void            rodiv_sampler_free(rodiv_sampler * smpl);
void            rodiv_sampler_copy(const rodiv_sampler * src, rodiv_sampler * dst);
rodiv_token     rodiv_sampler_sample(rodiv_sampler * smpl, rodiv_context * lctx, int32_t idx);
uint32_t        rodiv_sampler_get_seed(const rodiv_sampler * smpl);

// Chains
rodiv_sampler * rodiv_sampler_chain_init(rodiv_sampler_chain_params params);
void            rodiv_sampler_chain_add(rodiv_sampler * chain, rodiv_sampler * smpl);
rodiv_sampler * rodiv_sampler_chain_get(rodiv_sampler * chain, int32_t i);
rodiv_sampler * rodiv_sampler_chain_remove(rodiv_sampler * chain, int32_t i);
int             rodiv_sampler_chain_n(const rodiv_sampler * chain);
// Who prepared a chain for on-device sampling: 0 when it is not prepared (or
// not a chain), the owner recorded with set_owner, else UINT64_MAX. The
// device inputs of a prepared chain belong to its owner's graphs.
uint64_t        rodiv_sampler_chain_owner(const rodiv_sampler * chain);
void            rodiv_sampler_chain_set_owner(rodiv_sampler * chain, uint64_t owner);

rodiv_perf_sampler_data rodiv_perf_sampler(const rodiv_sampler * chain);
void                    rodiv_perf_sampler_print(const rodiv_sampler * chain);
void                    rodiv_perf_sampler_reset(rodiv_sampler * chain);

// Constructors
rodiv_sampler * rodiv_sampler_init_empty(const char * name);
rodiv_sampler * rodiv_sampler_init_greedy(void);
rodiv_sampler * rodiv_sampler_init_dist(uint32_t seed);
rodiv_sampler * rodiv_sampler_init_top_k(int32_t k);
// The cuts by probability mass: the smallest best prefix whose mass reaches
// p, the candidates at least p times as likely as the best, and those whose
// surprise is nearest the entropy until their mass exceeds p. Each keeps at
// least min_keep when it can; p >= 1 (min-p: p <= 0) gives "?top-p" etc.
rodiv_sampler * rodiv_sampler_init_top_p(float p, size_t min_keep);
rodiv_sampler * rodiv_sampler_init_min_p(float p, size_t min_keep);
rodiv_sampler * rodiv_sampler_init_typical(float p, size_t min_keep);
// Logits divided by temp (temp <= 0: only the first best survives); the
// extended form moves the temperature within temp +- delta with the
// normalised entropy raised to exponent.
rodiv_sampler * rodiv_sampler_init_temp(float temp);
rodiv_sampler * rodiv_sampler_init_temp_ext(float temp, float delta, float exponent);
// With the given probability, drops every candidate at or above threshold
// but the least likely of them.
rodiv_sampler * rodiv_sampler_init_xtc(float probability, float threshold, size_t min_keep, uint32_t seed);
// Removes the candidates more than n standard deviations below the best.
rodiv_sampler * rodiv_sampler_init_top_n_sigma(float n);
// Selecting samplers that keep the surprise of their picks near tau.
rodiv_sampler * rodiv_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m);
rodiv_sampler * rodiv_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta);
// Selects so that the picks' probabilities follow target on average (a
// moving average with decay in [0, 0.99]); a negative target draws from the
// plain distribution.
rodiv_sampler * rodiv_sampler_init_adaptive_p(float target, float decay, uint32_t seed);
// The weighted draw of the selecting samplers: an index by the candidates'
// p (two generator outputs per call).
int32_t rodiv_sample_dist(const rodiv_token_data_array * cur_p, std::mt19937 & rng);
// Repeat, frequency and presence penalties over the last penalty_last_n
// accepted tokens (ids outside [0, n_vocab) are not counted).
rodiv_sampler * rodiv_sampler_init_penalties(int32_t n_vocab, int32_t penalty_last_n, float penalty_repeat,
                                             float penalty_freq, float penalty_present);
// DRY: a token that would continue a repeat of the last last_n tokens longer
// than allowed_length loses multiplier * base^(length - allowed_length);
// repeats stop at the restart sequences made from the text breakers.
rodiv_sampler * rodiv_sampler_init_dry(const struct rodiv_vocab * vocab, float multiplier, float base,
                                       int32_t allowed_length, int32_t last_n, const char ** seq_breakers,
                                       size_t num_breakers);
// The same with restart sequences given as token lists (head, then tail).
// Settings that switch DRY off give "?dry" unchanged.
rodiv_sampler * rodiv_sampler_init_dry_testing(float multiplier, float base, int32_t allowed_length, int32_t last_n,
                                               const std::vector<std::vector<rodiv_token>> & seq_breakers);

struct rodiv_logit_bias {
    rodiv_token token;
    float       bias;
};
// Adds each bias to its token's logit; entries outside [0, n_vocab) are
// dropped here with one warning.
rodiv_sampler * rodiv_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias, const rodiv_logit_bias * logit_bias);
// Fill-in-the-middle: ends, or text candidates merged by prefix and pruned.
rodiv_sampler * rodiv_sampler_init_infill(const struct rodiv_vocab * vocab);
// A GBNF grammar over the vocabulary's pieces: every candidate the grammar
// cannot take next gets -infinity, and accepting a token it cannot take
// throws std::runtime_error. Null (with an error line) when the text does
// not parse, lacks the root rule or is left-recursive; an empty or null
// text gives a "grammar" sampler that changes nothing.
rodiv_sampler * rodiv_sampler_init_grammar(const struct rodiv_vocab * vocab, const char * grammar_str,
                                           const char * grammar_root);
// The same grammar, lazy: nothing is masked until a trigger token is
// accepted or a trigger pattern (an ECMAScript regular expression) matches
// the text generated so far; the grammar then takes the text from the
// trigger on (a pattern's first non-empty capture group, else its match).
// An invalid pattern also gives null.
rodiv_sampler * rodiv_sampler_init_grammar_lazy_patterns(const struct rodiv_vocab * vocab, const char * grammar_str,
                                                         const char * grammar_root, const char ** trigger_patterns,
                                                         size_t num_trigger_patterns,
                                                         const rodiv_token * trigger_tokens,
                                                         size_t num_trigger_tokens);

// Candidate sorting: the first npartial candidates in non-increasing logit
// order. The in-place form cuts size to npartial and sets sorted; the bucket
// form leaves cur_p alone and may put more than npartial entries into out.
void rodiv_token_data_array_partial_sort_inplace(rodiv_token_data_array * cur_p, size_t npartial);
void rodiv_token_data_array_partial_sort(const rodiv_token_data_array * cur_p, size_t npartial,
                                         std::vector<rodiv_token_data> & out);
// The histogram bucket of one logit, 0..127 (-inf and NaN give 0).
int  rodiv_sampler_logit_bucket(float logit);
// The in-place sort's selection of a small prefix (npartial <= 128) in the
// form of the given width (1: portable, 8: AVX2, 16: AVX-512, 0: the widest
// the CPU has); false, and nothing changed, where the CPU lacks that form.
// Equal logits keep their array order, NaN comes last.
bool rodiv_token_data_array_select_top(rodiv_token_data_array * cur_p, size_t npartial, int width);

// The exponential the dist sampler weighs candidates with, n values in
// place: the portable form, and the vector form where the CPU has AVX2 and
// FMA (elsewhere it returns false and writes nothing). Both give the same bits.
void rodiv_sampler_dist_exp(float * x, size_t n);
bool rodiv_sampler_dist_exp_avx2(float * x, size_t n);

// On-device sampling
void rodiv_sampler_backend_begin(rodiv_sampler * smpl);
int  rodiv_sampler_backend_n_nodes(const rodiv_sampler * smpl);
bool rodiv_sampler_backend_support(rodiv_sampler * smpl, dade_backend_buffer_type_t buft);

