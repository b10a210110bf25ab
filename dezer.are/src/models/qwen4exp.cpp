// Qwen4exp: hyper-parameters and their refusals, and the tensors of a
// stage's block range.
//
// Every refusal a file can cause is a sentence naming the key or block and
// the value, thrown before any tensor is created. The PLE block's tensors
// go with the first stage, which applies the PLE of later stages' blocks to
// its outgoing streams; a middle or last stage that holds a PLE block loads
// none of them.
#include "models/qwen4exp.h"

#include "models/qwen4exp-ple.h"

#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include "gguf.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Reads the file's metadata into the shared hyper-parameters and the model's own members, then
// creates the tensors that one stage needs. The hyper-parameters must be loaded first, because
// tensor shapes are computed from the stream count, the low rank, the PLE description and the
// layer kinds settled there. The PLE description has further users: mounting part files measures
// them against it, and the n-gram hash relies on the limits enforced here for its buffer size, its
// divisor and its int32 result. Destroying the model also releases any part files mounted for it.
constexpr uint64_t k_qwen4exp_int32_max = 2147483647u;

// The message takes the key's full name from the loader, so it reads as the key is spelled in the
// file.
void qwen4exp_require_nonzero(const rodiv_model_loader & ml, llm_kv kid, uint32_t value) {
    if (value == 0) {
        throw std::runtime_error(format("%s must be greater than zero, got %u", ml.llm_kv(kid).c_str(), value));
    }
}

// Sets a lower bound, not an exact length: longer arrays pass. It has to run before the values are
// read into fixed arrays, where missing entries would otherwise remain as zeros.
void qwen4exp_require_arr_len(rodiv_model_loader & ml, llm_kv kid, uint32_t n) {
    uint32_t len = 0;
    ml.get_arr_n(kid, len, true);
    if (len < n) {
        throw std::runtime_error(format("%s has %u entries, but at least %u are required", ml.llm_kv(kid).c_str(),
                                        len, n));
    }
}

} // namespace

std::string qwen4exp_latent_groups_key(const rodiv_model_loader & ml) {
    return ml.get_arch_name() + ".expert_latent_groups";
}

// A missing key, a key of another type and a stored zero all come back as 0, so the caller needs
// one test to refuse each of them.
uint32_t qwen4exp_latent_groups(const rodiv_model_loader & ml) {
    const std::string key = qwen4exp_latent_groups_key(ml);
    const int64_t     k   = gguf_find_key(ml.metadata, key.c_str());
    if (k < 0 || gguf_get_kv_type(ml.metadata, k) != GGUF_TYPE_UINT32) {
        return 0;
    }
    return gguf_get_val_u32(ml.metadata, k);
}

// Takes the end of the farthest head range rather than the sum of sizes, so ranges may come in any
// order. Offsets 0 and 1000 with sizes 1000 and 500 need 1500 rows; without heads the answer is 0.
// The sum is made in 64 bits.
int64_t rodiv_qwen4exp_ple::rows_needed() const {
    int64_t rows = 0;
    for (uint32_t h = 0; h < n_head; ++h) {
        rows = std::max(rows, int64_t(offsets[h]) + int64_t(sizes[h]));
    }
    return rows;
}

// Also runs for models that never had a mount, for which the clearing does nothing.
rodiv_model_qwen4exp::~rodiv_model_qwen4exp() { rodiv_qwen4exp_clear_ple(this); }

// The order of the steps matters: the stream count precedes hop(), the selection budget precedes
// the compress ratio that must divide it, and both the PLE layers and the recurrent layers are
// known before they are compared.
void rodiv_model_qwen4exp::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp    = hparams;
    const uint32_t  n_all = hp.n_layer_all;

    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, n_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // Zeroed first because the key is optional, and zero is what the rest of the loading takes as
    // experts without a latent space.
    hp.expert_latent_length = 0;
    ml.get_key(LLM_KV_EXPERT_LATENT_LENGTH, hp.expert_latent_length, false);
    // The group count sizes the latent projections, so a latent length without it would give
    // tensors of zero width.
    if (hp.expert_latent_length != 0 && qwen4exp_latent_groups(ml) == 0) {
        throw std::runtime_error(format("%s is set but %s is missing or zero; a latent MoE needs both",
                                        ml.llm_kv(LLM_KV_EXPERT_LATENT_LENGTH).c_str(),
                                        qwen4exp_latent_groups_key(ml).c_str()));
    }

    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, true);
    const std::pair<llm_kv, uint32_t *> ssm[] = {
        { LLM_KV_SSM_CONV_KERNEL, &hp.ssm_d_conv },    { LLM_KV_SSM_INNER_SIZE, &hp.ssm_d_inner },
        { LLM_KV_SSM_STATE_SIZE, &hp.ssm_d_state },    { LLM_KV_SSM_TIME_STEP_RANK, &hp.ssm_dt_rank },
        { LLM_KV_SSM_GROUP_COUNT, &hp.ssm_n_group },
    };
    for (const auto & [kid, v] : ssm) {
        ml.get_key(kid, *v);
    }
    for (const auto & [kid, v] : ssm) {
        qwen4exp_require_nonzero(ml, kid, *v);
    }

    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, n_hc);
    ml.get_key(LLM_KV_HYPER_CONNECTION_LOW_RANK, hc_rank);
    // Must hold before the stream count goes into the widths below.
    if (n_hc < 2) {
        throw std::runtime_error(format("%s must be greater than one, got %u",
                                        ml.llm_kv(LLM_KV_HYPER_CONNECTION_COUNT).c_str(), n_hc));
    }
    qwen4exp_require_nonzero(ml, LLM_KV_HYPER_CONNECTION_LOW_RANK, hc_rank);
    // hop() depends on n_hc, so the widths are taken after it is read and checked. A stage
    // receives and hands on all streams of a token, not a single embedding.
    hp.dsv4_hc_mult = n_hc;
    hp.n_embd_inp   = hop();
    hp.n_embd_out   = hop();
    // the NextN rows are the final streams too: the draft block reads them
    hp.n_embd_h_nextn = hop();

    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    qwen4exp_require_nonzero(ml, LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    qwen4exp_require_nonzero(ml, LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    // A zero budget has to be caught here: it would pass the divisibility test below, as 0 is a
    // multiple of any ratio.
    qwen4exp_require_nonzero(ml, LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);

    // Layers the file says nothing about keep ratio 0, which the loop below skips.
    hp.dsv4_compress_ratios.fill(0);
    ml.get_key_or_arr(LLM_KV_ATTENTION_COMPRESS_RATIOS, hp.dsv4_compress_ratios, n_all, false);
    kpool = 0;
    for (uint32_t il = 0; il < n_all; ++il) {
        const uint32_t r = hp.dsv4_compress_ratios[il];
        if (r == 0) {
            continue;
        }
        // The first nonzero ratio becomes the shared one and later ones are held to it: 0, 4, 0, 4
        // gives 4, while 0, 4, 8 is refused.
        if (kpool == 0) {
            kpool = r;
        } else if (r != kpool) {
            throw std::runtime_error(format("QSA layers must share one compress ratio, got %u and %u", kpool, r));
        }
    }
    // A kpool of 0 means no layer has a ratio, and testing that first avoids a division by zero. A
    // budget of 64 fits a ratio of 4 but not 6, which leaves a remainder of 4.
    if (kpool != 0 && (kpool == 1 || hp.indexer_top_k % kpool != 0)) {
        throw std::runtime_error(format("QSA needs a compress ratio above 1 that divides the budget, got %u and %u",
                                        kpool, hp.indexer_top_k));
    }
    hp.indexer_kpool             = kpool;
    hp.indexer_kpool_select_tail = true;
    // an indexer-cache row: the token's key, then a pooled-key slot as wide
    hp.indexer_kpool_parts = 2;
    hp.indexer_kpool_by_rank = true;

    // Cleared first so that a file without PLE layers ends with no heads; the tensor loading takes
    // n_head != 0 as the sign that a PLE block exists.
    hp.ple_layers.reset();
    hp.ple_n_heads = 0;
    ple            = rodiv_qwen4exp_ple{};
    uint32_t n_ple = 0;
    ml.get_arr_n(LLM_KV_PLE_LAYERS, n_ple, false);
    if (n_ple != 0) {
        std::vector<uint32_t> listed;
        ml.get_arr(LLM_KV_PLE_LAYERS, listed, true);
        if (listed.size() != 1) {
            throw std::runtime_error(format("%s lists %u layers, but only one PLE layer is supported",
                                            ml.llm_kv(LLM_KV_PLE_LAYERS).c_str(), uint32_t(listed.size())));
        }
        for (uint32_t il : listed) {
            // The range covers draft blocks too, and is checked before the number is used as a bit
            // index.
            if (il >= n_all) {
                throw std::runtime_error(format("PLE layer %u is out of range", il));
            }
            hp.ple_layers.set(il);
        }
        ml.get_key(LLM_KV_PLE_NGRAM_SIZE, ple.n_gram);
        ml.get_key(LLM_KV_PLE_HEADS_PER_NGRAM, ple.per_gram);
        ml.get_key(LLM_KV_PLE_CONV_KERNEL, ple.conv);
        ml.get_key(LLM_KV_PLE_EOS_TOKEN_ID, ple.eos_token);
        ml.get_key(LLM_KV_PLE_IMAGE_TOKEN_ID, ple.img_token, false);
        ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, ple.width);
        qwen4exp_require_nonzero(ml, LLM_KV_PLE_CONV_KERNEL, ple.conv);
        qwen4exp_require_nonzero(ml, LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, ple.width);
        // Multiplied in 64 bits so that a huge per_gram cannot wrap into the accepted range, and
        // an n-gram size of 0 is kept from wrapping when one is subtracted. An n-gram size of 3
        // with 4 heads each gives (3 - 1) x 4 = 8 heads.
        const uint64_t n_head = uint64_t(ple.n_gram > 0 ? ple.n_gram - 1 : 0) * ple.per_gram;
        // An id of 0 counts as not given; the end-of-sequence token then stands in for image
        // positions.
        if (ple.img_token == 0) {
            ple.img_token = ple.eos_token;
        }
        // One token has no n-gram, and more than 8 would overrun the word buffer of the hash and
        // the multiplier array below.
        if (ple.n_gram < 2 || ple.n_gram > 8) {
            throw std::runtime_error(format("PLE n-gram size %u is out of range", ple.n_gram));
        }
        // The upper bound is the length of the offset and size arrays filled below.
        if (n_head < 1 || n_head > 64) {
            throw std::runtime_error(format("PLE head count %u is out of range", uint32_t(std::min<uint64_t>(n_head, UINT32_MAX))));
        }
        ple.n_head = uint32_t(n_head);
        // the PLE block's key and value matrices read one token's rows as
        // an n_embd-wide input
        if (uint64_t(ple.n_head) * ple.width != hp.n_embd) {
            // For example, 8 heads with rows of 128 floats make 1024 values per token, so the
            // embedding length has to be 1024.
            throw std::runtime_error(format("PLE heads x row width (%u x %u) must equal the embedding length %u",
                                            ple.n_head, ple.width, hp.n_embd));
        }
        // The multipliers need one entry per token of the longest n-gram, the offsets and sizes
        // one per head.
        qwen4exp_require_arr_len(ml, LLM_KV_PLE_LAYER_MULTIPLIERS, ple.n_gram);
        qwen4exp_require_arr_len(ml, LLM_KV_PLE_HEAD_OFFSETS, ple.n_head);
        qwen4exp_require_arr_len(ml, LLM_KV_PLE_HEAD_VOCAB_SIZES, ple.n_head);
        std::array<uint64_t, 8>  mult{};
        std::array<uint64_t, 64> offs{}, sizes{};
        ml.get_arr(LLM_KV_PLE_LAYER_MULTIPLIERS, mult, true);
        ml.get_arr(LLM_KV_PLE_HEAD_OFFSETS, offs, true);
        ml.get_arr(LLM_KV_PLE_HEAD_VOCAB_SIZES, sizes, true);
        // Copies all 8 slots; those past the n-gram size are not read by the hash.
        ple.multipliers.assign(mult.begin(), mult.end());
        for (uint32_t h = 0; h < ple.n_head; ++h) {
            // A size of 0 would be a division by zero in the hash. Both terms are bounded before
            // they are added, so the sum cannot wrap. Offset 2147483000 with size 1000 is refused,
            // as it ends at 2147484000, above the limit of 2147483647.
            if (sizes[h] == 0 || offs[h] > k_qwen4exp_int32_max || sizes[h] > k_qwen4exp_int32_max || offs[h] + sizes[h] > k_qwen4exp_int32_max) {
                throw std::runtime_error(format("PLE head %u range does not fit the int32 row index", h));
            }
            // Kept in two places that must agree: ple serves the hash and the table checks, and
            // the hyper-parameters carry the same ranges as int32.
            ple.offsets.push_back(uint32_t(offs[h]));
            ple.sizes.push_back(uint32_t(sizes[h]));
            hp.ple_head_offsets[h] = int32_t(offs[h]);
            hp.ple_head_sizes[h]   = int32_t(sizes[h]);
        }
        std::copy(mult.begin(), mult.end(), hp.ple_multipliers.begin());
        hp.ple_ngram_size      = ple.n_gram;
        hp.ple_heads_per_ngram = ple.per_gram;
        hp.ple_conv_kernel     = ple.conv;
        hp.ple_conv            = true;
        hp.ple_n_heads         = ple.n_head;
        hp.ple_head_dim        = ple.width;
        hp.ple_eos_token_id    = int32_t(ple.eos_token);
        hp.ple_image_token_id  = int32_t(ple.img_token);
        hp.n_embd_per_layer    = ple.width;
        hp.ple_n_layers        = 1;
        // the cache keeps each cell's token for the n-grams of later tokens
        hp.n_ngram_ids = ple.n_gram - 1;
    }

    // A per-layer list in the file takes precedence; the interval is consulted just when there is
    // none.
    if (!ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, n_all, false)) {
        uint32_t every = 4;
        ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, every, false);
        qwen4exp_require_nonzero(ml, LLM_KV_FULL_ATTENTION_INTERVAL, every);
        for (uint32_t il = 0; il < n_all; ++il) {
            // With the default interval of 4, blocks 3, 7, 11 and so on use full attention and the
            // others are recurrent. Blocks past the main ones, the draft blocks, are given full
            // attention whatever their number. The check above keeps a zero interval out of the
            // modulo.
            hp.recurrent_layer_arr[il] = il < hp.n_layer() && (il + 1) % every != 0;
        }
    }
    for (uint32_t il = 0; il < n_all; ++il) {
        // Has to follow both branches above, since either one may decide which layers are
        // recurrent.
        if (hp.ple_layers.test(il) && !hp.recurrent_layer_arr[il]) {
            throw std::runtime_error(format("PLE layer %u is not a linear attention layer", il));
        }
    }
    // conditions the graphs rely on, refused here rather than at the first run
    if (hp.n_embd_head_k != hp.n_embd_head_v) {
        throw std::runtime_error(format("qwen4exp: the value head size %u must equal the key head size %u",
                                        hp.n_embd_head_v, hp.n_embd_head_k));
    }
    // The tensor shapes use state size x rank as the width of the values and the gate, so a state
    // size of 64 and a rank of 8 require an inner size of 512.
    if (hp.ssm_d_inner != hp.ssm_d_state * hp.ssm_dt_rank) {
        throw std::runtime_error(format("qwen4exp: ssm.inner_size (%u) must equal ssm.state_size (%u) x "
                                        "ssm.time_step_rank (%u)",
                                        hp.ssm_d_inner, hp.ssm_d_state, hp.ssm_dt_rank));
    }
    type = hp.n_layer() == 48 ? llm_type_by_name("A3B") : 0;
}

// Computes the shapes once, then creates what the stage needs: embeddings and output head by its
// position, main blocks by its range, PLE tensors with the first stage and draft blocks with the
// last. The lambdas take the creation flags as an argument, so one description of a block serves
// main and draft blocks alike.
void rodiv_model_qwen4exp::load_arch_tensors(rodiv_model_loader & ml) {
    const rodiv_hparams & hp      = hparams;
    const int             n_main  = int(hp.n_layer());
    const int             start   = std::max(params.layer_start, 0);
    // An end below 1 means the range was not set and runs to the last main block.
    const int             end     = params.layer_end < 1 ? n_main : params.layer_end;
    const bool            first   = params.is_first_stage;
    const bool            last    = params.is_last_stage;
    // True when a single stage holds everything; an unset start and a start of 0 both qualify.
    const bool            whole   = params.layer_start <= 0 && first && last && end >= n_main;
    const int64_t         n_embd  = hp.n_embd;
    const int64_t         n_vocab = vocab.n_tokens();
    const int64_t         hc      = n_hc;
    const int64_t         R       = hc_rank;
    const int64_t         hd      = hp.n_embd_head_k;
    // Head counts are taken from layer 0 and applied to each block, so the shapes assume they do
    // not vary by layer.
    const int64_t         n_head  = hp.n_head(0);
    const int64_t         d_k     = hp.ssm_d_state;
    const int64_t         n_k     = hp.ssm_n_group;
    const int64_t         n_v     = hp.ssm_dt_rank;
    // Two parts of state size x groups for query and key, then one of state size x rank for the
    // value: with 64, 4 and 8 this is 512 + 512 = 1024.
    const int64_t         qkv_w   = 2 * d_k * n_k + d_k * n_v;
    const int64_t         ih      = hp.indexer_n_head;
    const int64_t         ik      = hp.indexer_head_size;
    const int64_t         E       = hp.n_expert;
    // Without a latent space the experts work at the full embedding width, so the expert shapes
    // below need no second case.
    const int64_t         lat     = hp.expert_latent_length != 0 ? int64_t(hp.expert_latent_length) : n_embd;
    const int64_t         G       = hp.expert_latent_length != 0 ? int64_t(qwen4exp_latent_groups(ml)) : 0;
    int64_t               F_e     = hp.n_ff_exp(0);
    // When the file gives no expert width, the block's feed-forward width is shared out among the
    // experts in use: 8192 with 8 used gives 1024. The check before the division keeps a zero
    // count out of it.
    if (F_e == 0 && E != 0) {
        if (hp.n_expert_used(0) == 0) {
            throw std::runtime_error("qwen4exp: expert_used_count must be greater than 0 when the file gives no "
                                     "expert_feed_forward_length");
        }
        F_e = int64_t(hp.n_ff(0)) / int64_t(hp.n_expert_used(0));
    }
    const int64_t F_s = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : int64_t(hp.n_ff(0));

    // Two sets of creation flags come packed in one number: the low half for main blocks, the high
    // half for draft blocks.
    const uint64_t nf      = nextn_flags(ml, LLM_TENSOR_HC_ATTN_NORM);
    const int      f_main  = int(uint32_t(nf));
    const int      f_nextn = int(uint32_t(nf >> 32));

    if (!whole) {
        RODIV_LOG_INFO("%s: [Zorv qwen4exp-stage] layers [%d, %d) first=%d last=%d hop=%u floats/token\n",
                       "load_arch_tensors", start, end, int(first), int(last), hop());
    }

    if (first) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    } else if (last) {
        // Optional at this point, because a last stage without drafting can do without it; the
        // case that cannot is refused further down. A middle stage creates no embedding.
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    }
    if (last) {
        output_hc_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_NORM, "weight"), { n_embd, hc }, f_main | TENSOR_RESHAPE);
        output_hc_down = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_DOWN, "weight"), { n_embd * hc, R }, f_main);
        output_hc_up   = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_UP, "weight"), { R, n_embd * hc }, f_main);
        output         = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        // A file without an output matrix shares the token embedding as its output head.
        if (output == nullptr) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
    }

    // A split model leaves the table out even if the file has one; its first stage gets the rows
    // from mounted part files.
    if (ple.n_head != 0 && whole) {
        const std::string name = tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight").str();
        // An empty weights map means there is no file to take the row count from, so the table is
        // then created with exactly the rows the heads need.
        const bool        none = ml.weights_map.empty();
        if (dade_tensor * meta = ml.get_tensor_meta(name.c_str()); meta != nullptr || none) {
            int64_t rows = ple.rows_needed();
            if (meta != nullptr) {
                // Too few rows would let a hashed row fall past the end of the table. Extra rows
                // are kept, and the tensor takes the file's own count.
                if (meta->ne[1] < rows) {
                    throw std::runtime_error(format("%s has %lld rows, too few for the PLE head ranges (%lld)",
                                                    name.c_str(), (long long) meta->ne[1], (long long) rows));
                }
                rows = meta->ne[1];
            }
            // rows are read on demand: only the hashed ones are ever touched
            per_layer_tok_embd = create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"), { int64_t(ple.width), rows },
                                               TENSOR_LAZY);
            per_layer_tok_embd_scale =
                create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale"), { 1 }, TENSOR_NOT_REQUIRED);
            if (per_layer_tok_embd_scale && per_layer_tok_embd_scale->type != DADE_TYPE_F32) {
                const std::string sname = tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale").str();
                throw std::runtime_error(format("%s must be F32", sname.c_str()));
            }
        }
    }

    // Sized for all blocks, draft ones included, and indexed by global block number. Blocks
    // outside this stage keep their empty entries, which later checks recognise by null tensors.
    q4_layers.assign(hp.n_layer_all, rodiv_qwen4exp_layer{});

    // one of the two hyper-connection mixes of block il
    auto hc_mix = [&](int il, int f, bool attn, dade_tensor *& norm, dade_tensor *& up, dade_tensor *& down,
                      dade_tensor *& inject, dade_tensor *& down_inject) {
        norm = create_tensor(tn(attn ? LLM_TENSOR_HC_ATTN_NORM : LLM_TENSOR_HC_FFN_NORM, "weight", il), { n_embd, hc },
                             f | TENSOR_RESHAPE);
        up   = create_tensor(tn(attn ? LLM_TENSOR_HC_ATTN_UP : LLM_TENSOR_HC_FFN_UP, "weight", il), { R, n_embd * hc }, f);
        const llm_tensor fused = attn ? LLM_TENSOR_HC_ATTN_DOWN_INJECT : LLM_TENSOR_HC_FFN_DOWN_INJECT;
        const llm_tensor d     = attn ? LLM_TENSOR_HC_ATTN_DOWN : LLM_TENSOR_HC_FFN_DOWN;
        const llm_tensor i     = attn ? LLM_TENSOR_HC_ATTN_INJECT : LLM_TENSOR_HC_FFN_INJECT;
        // When the block is skipped, both storage forms are named as optional because either may
        // be in the file. The results are dropped and the block's pointers stay unset.
        if (f & TENSOR_SKIP) {
            create_tensor(tn(fused, "weight", il), { n_embd * hc, R + hc }, TENSOR_SKIP | TENSOR_NOT_REQUIRED);
            create_tensor(tn(d, "weight", il), { n_embd * hc, R }, TENSOR_SKIP | TENSOR_NOT_REQUIRED);
            create_tensor(tn(i, "weight", il), { n_embd * hc, hc }, TENSOR_SKIP | TENSOR_NOT_REQUIRED);
            return;
        }
        // The fused matrix holds both outputs side by side, R for the down projection and hc for
        // the injection. If it exists, the separate pointers remain unset, so a user of the block
        // must look at the fused one first.
        down_inject = create_tensor(tn(fused, "weight", il), { n_embd * hc, R + hc },
                                    TENSOR_NOT_REQUIRED | TENSOR_SKIP_WITHOUT_FILES);
        if (down_inject == nullptr) {
            down   = create_tensor(tn(d, "weight", il), { n_embd * hc, R }, f);
            inject = create_tensor(tn(i, "weight", il), { n_embd * hc, hc }, f);
        }
    };
    // a fused tensor, or its two halves when the file has no fused form
    auto fused_pair = [&](int il, int f, llm_tensor fused, std::initializer_list<int64_t> ne_fused, dade_tensor *& out,
                          llm_tensor a, std::initializer_list<int64_t> ne_a, dade_tensor *& out_a, llm_tensor b,
                          std::initializer_list<int64_t> ne_b, dade_tensor *& out_b) {
        if (f & TENSOR_SKIP) {
            create_tensor(tn(fused, "weight", il), ne_fused, TENSOR_SKIP | TENSOR_NOT_REQUIRED);
            create_tensor(tn(a, "weight", il), ne_a, TENSOR_SKIP | TENSOR_NOT_REQUIRED);
            create_tensor(tn(b, "weight", il), ne_b, TENSOR_SKIP | TENSOR_NOT_REQUIRED);
            return;
        }
        out = create_tensor(tn(fused, "weight", il), ne_fused, TENSOR_NOT_REQUIRED | TENSOR_SKIP_WITHOUT_FILES);
        // Just one form ends up set: the halves are created, with the block's own flags, when the
        // fused tensor is absent.
        if (out == nullptr) {
            out_a = create_tensor(tn(a, "weight", il), ne_a, f);
            out_b = create_tensor(tn(b, "weight", il), ne_b, f);
        }
    };
    // Kept apart from the block description because the first stage may need these tensors for a
    // block whose other tensors belong to a later stage.
    auto ple_tensors = [&](int il, int f) {
        rodiv_qwen4exp_layer & q = q4_layers[size_t(il)];
        q.ple_key        = create_tensor(tn(LLM_TENSOR_PLE_KEY, "weight", il), { n_embd, n_embd * hc }, f);
        q.ple_value      = create_tensor(tn(LLM_TENSOR_PLE_VALUE, "weight", il), { n_embd, n_embd }, f);
        q.ple_norm_key   = create_tensor(tn(LLM_TENSOR_PLE_NORM_KEY, "weight", il), { n_embd, hc }, f | TENSOR_RESHAPE);
        q.ple_norm_query = create_tensor(tn(LLM_TENSOR_PLE_NORM_QUERY, "weight", il), { n_embd, hc }, f | TENSOR_RESHAPE);
        q.ple_norm_conv  = create_tensor(tn(LLM_TENSOR_PLE_NORM_CONV, "weight", il), { n_embd, hc }, f | TENSOR_RESHAPE);
        q.ple_conv1d     = create_tensor(tn(LLM_TENSOR_PLE_CONV1D, "weight", il), { int64_t(ple.conv), n_embd * hc }, f);
    };
    auto block = [&](int il, int f) {
        rodiv_layer &          l = layers[size_t(il)];
        rodiv_qwen4exp_layer & q = q4_layers[size_t(il)];
        hc_mix(il, f, true, q.hc_attn_norm, q.hc_attn_up, q.hc_attn_down, q.hc_attn_inject, q.hc_attn_down_inject);
        hc_mix(il, f, false, q.hc_ffn_norm, q.hc_ffn_up, q.hc_ffn_down, q.hc_ffn_inject, q.hc_ffn_down_inject);
        if (hp.is_recr(uint32_t(il))) {
            // The fused form appends the gate, as wide as the value part, to query, key and value:
            // 1024 + 512 = 1536 outputs for a state size of 64, 4 groups and a rank of 8.
            fused_pair(il, f, LLM_TENSOR_ATTN_QKV_GATE, { n_embd, qkv_w + d_k * n_v }, l.wqkv_gate, LLM_TENSOR_ATTN_QKV,
                       { n_embd, qkv_w }, l.wqkv, LLM_TENSOR_ATTN_GATE, { n_embd, d_k * n_v }, l.wq_gate);
            l.ssm_conv1d = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { int64_t(hp.ssm_d_conv), qkv_w }, f);
            l.ssm_dt_b   = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { n_v }, f);
            l.ssm_a      = create_tensor(tn(LLM_TENSOR_SSM_A, nullptr, il), { n_v }, f);
            fused_pair(il, f, LLM_TENSOR_SSM_BETA_ALPHA, { n_embd, 2 * n_v }, l.ssm_beta_alpha, LLM_TENSOR_SSM_BETA,
                       { n_embd, n_v }, l.ssm_beta, LLM_TENSOR_SSM_ALPHA, { n_embd, n_v }, l.ssm_alpha);
            l.ssm_norm = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { d_k }, f);
            l.ssm_out  = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { d_k * n_v, n_embd }, f);
        } else {
            create_tensor_qkv(l, il, n_embd, 2 * hd * n_head, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
            l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { hd * n_head, n_embd }, f);
            l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, f);
            l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, f);
            // Full attention blocks also carry the indexer's projections: its queries have one
            // key-sized part per indexer head, its keys a single part shared by all heads.
            q.indexer_q_proj = create_tensor(tn(LLM_TENSOR_INDEXER_Q_PROJ, "weight", il), { n_embd, ik * ih }, f);
            q.indexer_k_proj = create_tensor(tn(LLM_TENSOR_INDEXER_K_PROJ, "weight", il), { n_embd, ik }, f);
            q.indexer_q_norm = create_tensor(tn(LLM_TENSOR_INDEXER_Q_NORM, "weight", il), { ik }, f);
            q.indexer_k_norm = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", il), { ik }, f);
        }
        // A main block's PLE tensors are left out on any stage but the first, even when the block
        // lies in that stage's range.
        if (ple.n_head != 0 && hp.is_ple(uint32_t(il)) && (whole || first || il >= n_main)) {
            ple_tensors(il, f);
        }
        l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, E }, f);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { F_e, lat, E }, f);
        create_tensor_gate_up_exps(l, il, lat, F_e, E, f);
        if (hp.expert_latent_length != 0) {
            // The down projection produces all G latent inputs at once, so 4 groups of 256 make
            // 1024 outputs, while the up projection keeps one matrix per group in its third
            // dimension.
            l.ffn_latent_down = create_tensor(tn(LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), { n_embd, G * lat }, f);
            l.ffn_latent_up   = create_tensor(tn(LLM_TENSOR_FFN_LATENT_UP, "weight", il), { lat, n_embd, G }, f);
            // One group number per expert. Its values are not known at this point;
            // rodiv_qwen4exp_latent_group_error checks them against G once the data is present.
            q.ffn_latent_group = create_tensor(tn(LLM_TENSOR_FFN_LATENT_GROUP, "weight", il), { E }, f);
            q.ffn_latent_in_scale =
                create_tensor(tn(LLM_TENSOR_FFN_LATENT_IN_SCALE, "weight", il), { lat }, f | TENSOR_NOT_REQUIRED);
        }
        // A single weight vector, giving one gate value per token for the shared expert.
        l.ffn_gate_inp_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), { n_embd }, f);
        l.ffn_gate_shexp     = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, F_s }, f);
        l.ffn_up_shexp       = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, F_s }, f);
        l.ffn_down_shexp     = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { F_s, n_embd }, f);
    };

    // The range is cut at the last main block, so a larger end does not create draft blocks here;
    // those have other flags and follow below.
    for (int il = start; il < std::min(end, n_main); ++il) {
        block(il, f_main);
    }
    if (first && !whole && ple.n_head != 0) {
        for (int j = 0; j < n_main; ++j) {
            // Blocks inside the range got their PLE tensors in the loop above; this test keeps
            // them from being created a second time.
            if (hp.is_ple(uint32_t(j)) && (j < start || j >= end)) {
                ple_tensors(j, f_main);
            }
        }
    }
    // The draft block embeds tokens itself. A stage that is also the first is exempt because it
    // created the embedding as required.
    if (last && !first && hp.n_layer_nextn != 0 && ml.load_nextn && tok_embd == nullptr) {
        throw std::runtime_error("qwen4exp: a last stage that drafts with its NextN block needs token_embd");
    }
    // Needs the finished blocks, since it looks at what was actually created. Recurrent blocks are
    // passed over because a combined attn_qkv is a regular form for them.
    for (int il = start; il < std::min(end, n_main); ++il) {
        if (!hp.is_recr(uint32_t(il)) && layers[size_t(il)].wqkv != nullptr) {
            throw std::runtime_error(format("qwen4exp: block %d stores only the fused attn_qkv; the graph needs "
                                            "attn_q, attn_k and attn_v",
                                            il));
        }
    }
    if (last) {
        // Draft blocks follow the main ones in the global numbering, from n_main up to
        // n_layer_all, and come with the last stage whatever its range says.
        for (int il = n_main; il < int(hp.n_layer_all); ++il) {
            // Creates the same set as a main block, then adds the projections and norms that a
            // draft block alone has.
            block(il, f_nextn);
            rodiv_layer &          l = layers[size_t(il)];
            rodiv_qwen4exp_layer & q = q4_layers[size_t(il)];
            // Takes two embedding-wide inputs joined end to end and brings them back to one
            // embedding width.
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, f_nextn);
            l.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, f_nextn);
            q.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd, hc },
                                            f_nextn | TENSOR_RESHAPE);
            q.nextn_hc_head_norm = create_tensor(tn(LLM_TENSOR_NEXTN_HC_HEAD_NORM, "weight", il), { n_embd, hc },
                                                 f_nextn | TENSOR_RESHAPE);
            // The draft block has its own stream-merging head, with the same shapes as the model's
            // output_hc tensors.
            q.nextn_hc_head_down =
                create_tensor(tn(LLM_TENSOR_NEXTN_HC_HEAD_DOWN, "weight", il), { n_embd * hc, R }, f_nextn);
            q.nextn_hc_head_up = create_tensor(tn(LLM_TENSOR_NEXTN_HC_HEAD_UP, "weight", il), { R, n_embd * hc }, f_nextn);
        }
    }
}
