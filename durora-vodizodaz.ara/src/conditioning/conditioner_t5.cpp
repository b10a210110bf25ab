// The SD3, T5-only and Flux conditioners: tokenizing into each encoder's
// windows, encoding window by window, the zero blocks of absent encoders,
// and the T5 conditioner's additive mask with its padding unmask.
#include "conditioning/conditioner_t5.h"

#include "core/log.h"
#include "core/shape_ops.h"
#include "core/tensor_ops.h"
#include "core/util.h"
#include "tokenizers/clip_tokenizer.h"

#include <cmath>
#include <limits>

namespace {

// Builds the text conditioning of four conditioners, SD3, T5 only, Flux and MiniT2I, from the
// encoders whose weights are in the tensor map. Each constructor creates runners for the encoders
// it finds, and a null runner afterwards means "absent" in every later step. In the first three,
// tokenize splits the prompt into weighted pieces and pads the joined ids, then
// get_learned_condition_common encodes full windows, applies the weights and joins the windows
// along the token axis. MiniT2I encodes one fixed window without weights. An empty
// DiffusionCondition reports a failure or nothing to encode.
const char * kNoEncoders = "IMPORTANT NOTICE: No text encoders provided, cannot process prompts!";

// Matches the part anywhere in a name, so a longer prefix in front of it does no harm.
bool any_name_contains(const TensorStorageMap & tensors, const char * part) {
    for (const auto & kv : tensors) {
        if (kv.first.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The external tokenizer of a slot, else the compiled-in CLIP one.
std::shared_ptr<Tokenizer> clip_tokenizer_of(const TokenizerConfig & config, TokenizerConfig::Slot slot,
                                             int32_t pad_id) {
    // The pad id goes to whichever tokenizer is chosen, so a file from the user and the built-in
    // one pad alike.
    std::shared_ptr<Tokenizer> t = config.create(slot, 49408, pad_id, false, true);
    return t != nullptr ? t : std::make_shared<CLIPTokenizer>(pad_id);
}

std::shared_ptr<CLIPTextModelRunner> clip_runner(dade_backend * backend, const TensorStorageMap & tensors,
                                                 const char * prefix, const std::optional<CLIPConfig> & size,
                                                 CLIPVersion version, bool final_norm_hidden,
                                                 std::shared_ptr<DeviceResidencyManager> residency) {
    // A given size replaces the configuration of the version, which lets reduced models run
    // through the same code.
    return std::make_shared<CLIPTextModelRunner>(backend, tensors, prefix, size.value_or(CLIPConfig::of(version)),
                                                 final_norm_hidden, false, std::move(residency));
}

// Position of the first end id among the first 77 ids, capped at 76.
size_t pooled_index_of(const std::vector<int32_t> & ids, size_t from, int32_t eos) {
    // The answer counts from the window's start, not from the list's. The first match matters
    // because CLIP-L also pads with 49407: for start, a, b, end, end, ... the answer is 3, the
    // true end, and the later copies are padding.
    for (size_t i = 0; i < 77 && from + i < ids.size(); ++i) {
        if (ids[from + i] == eos) {
            return i;
        }
    }
    return 76;
}

// The caller must make sure that from + n does not pass the end of ids; nothing is checked here.
// The same holds for window_weights.
dv::Tensor<int> window_ids(const std::vector<int32_t> & ids, size_t from, size_t n) {
    return dv::Tensor<int>({ int64_t(n) }, std::vector<int>(ids.begin() + long(from), ids.begin() + long(from + n)));
}

std::vector<float> window_weights(const std::vector<float> & w, size_t from, size_t n) {
    return std::vector<float>(w.begin() + long(from), w.begin() + long(from + n));
}

long long elapsed_ms(int64_t start) {
    return (long long) (dade_time_ms() - start);
}

// The refusal of a prompt too long to encode, before any encoder runs.
bool too_many_chunks(size_t chunks, size_t window) {
    // The limit itself is still accepted; one window more is refused.
    if (chunks <= kMaxConditionChunks) {
        return false;
    }
    LOG_ERROR("the prompt fills %zu windows of %zu tokens; at most %zu are encoded", chunks, window,
              kMaxConditionChunks);
    return true;
}

// Widens the feature axis with zeros on its far side and never cuts: 2048 features brought to 4096
// keep their places and gain 2048 zeros, while an input already wide enough comes back unchanged.
dv::Tensor<float> width_of(const dv::Tensor<float> & x, int64_t width) {
    if (x.shape(0) >= width) {
        return x;
    }
    std::vector<int64_t> shape = x.shape();
    shape[0]                   = width - x.shape(0);
    return dv::ops::concat(x, dv::Tensor<float>(shape), 0);
}

} // namespace

// ---------------------------------------------------------------------------
// SD3
// ---------------------------------------------------------------------------

SD3CLIPEmbedder::SD3CLIPEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                                 std::shared_ptr<DeviceResidencyManager> residency,
                                 const TokenizerConfig & tokenizer_config, const T5ConditionerSizes & sizes) {
    // Which encoders exist is read from tensor names alone, and one matching tensor is enough to
    // have the runner built.
    bool has_l = false;
    bool has_g = false;
    bool has_t5 = false;
    for (const auto & kv : tensors) {
        if (kv.first.find("text_encoders.clip_l") != std::string::npos) {
            has_l = true;
        } else if (kv.first.find("text_encoders.clip_g") != std::string::npos) {
            has_g = true;
        } else if (kv.first.find("text_encoders.t5xxl") != std::string::npos) {
            has_t5 = true;
        }
    }
    // All three runners stay null after this return. tokenize then yields three empty lists, and
    // the encoding step answers with an empty condition.
    if (!has_l && !has_g && !has_t5) {
        LOG_WARN("%s", kNoEncoders);
        return;
    }
    if (has_l) {
        // A CLIP tokenizer is created together with its runner, so testing the runner is enough
        // before using either. CLIP-L pads with 49407 and CLIP-G with 0.
        clip_l_tokenizer = clip_tokenizer_of(tokenizer_config, TokenizerConfig::clip_l, 49407);
        clip_l = clip_runner(backend, tensors, kClipLPrefix, sizes.clip_l, CLIP_L, false, residency);
    }
    if (has_g) {
        clip_g_tokenizer = clip_tokenizer_of(tokenizer_config, TokenizerConfig::clip_g, 0);
        clip_g = clip_runner(backend, tensors, kClipGPrefix, sizes.clip_g, CLIP_G, false, residency);
    }
    if (has_t5) {
        t5 = std::make_shared<T5Runner>(backend, tensors, kT5Prefix, false, residency);
    }
}

void SD3CLIPEmbedder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    if (clip_l) {
        clip_l->get_param_tensors(tensors);
    }
    if (clip_g) {
        clip_g->get_param_tensors(tensors);
    }
    if (t5) {
        t5->get_param_tensors(tensors);
    }
}

// Offers T5 alone for splitting by layers; the CLIP parameters are reported by get_param_tensors
// but not here.
void SD3CLIPEmbedder::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    if (t5) {
        t5->get_param_tensors(tensors);
    }
}


// Returns three lists in the fixed order CLIP-L, CLIP-G, T5, which the encoding step indexes by
// position. An absent encoder leaves its list empty, whereas a failed encoding returns no lists at
// all; the caller tells the two apart by lists.empty().
std::vector<TokenList> SD3CLIPEmbedder::tokenize(const std::string & text, size_t padding_length, size_t max_length,
                                                 bool padding) {
    const WeightedPrompt parsed = parse_prompt_logged(text);
    std::vector<TokenList> lists(3);
    const TokenPieceCallback never = [](const std::string &, std::vector<int32_t> &) { return false; };
    for (const auto & [piece, weight] : parsed) {
        Tokenizer * tokenizers[3] = { clip_l ? clip_l_tokenizer.get() : nullptr,
                                      clip_g ? clip_g_tokenizer.get() : nullptr, t5 ? &t5_tokenizer : nullptr };
        for (int e = 0; e < 3; ++e) {
            if (tokenizers[e] == nullptr) {
                continue;
            }
            std::vector<int32_t> ids;
            if (!tokenizers[e]->encode(piece, ids, e < 2 ? never : TokenPieceCallback(), nullptr)) {
                return {};
            }
            lists[e].first.insert(lists[e].first.end(), ids.begin(), ids.end());
            // One weight per id keeps the two vectors aligned: a piece of 3 ids at weight 1.2 adds
            // 1.2 three times.
            lists[e].second.insert(lists[e].second.end(), ids.size(), weight);
        }
    }
    // Padding waits until all pieces are joined, so it applies to the prompt as a whole and not to
    // each weighted piece. The weights are passed along so that they grow with the ids.
    if (clip_l) {
        clip_l_tokenizer->pad_tokens(lists[0].first, &lists[0].second, nullptr, padding_length, max_length, padding);
    }
    if (clip_g) {
        clip_g_tokenizer->pad_tokens(lists[1].first, &lists[1].second, nullptr, padding_length, max_length, padding);
    }
    if (t5) {
        // T5 is padded whatever the padding argument says; that argument governs the two CLIP
        // lists.
        t5_tokenizer.pad_tokens(lists[2].first, &lists[2].second, nullptr, padding_length, max_length, true);
    }
    return lists;
}

DiffusionCondition SD3CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams & params) {
    // All three encoders work in windows of 77 here, T5 included, so that window c of each covers
    // the same positions.
    std::vector<TokenList> lists = tokenize(params.text, 77, 77, true);
    if (lists.empty()) {
        return {};
    }
    return get_learned_condition_common(n_threads, std::move(lists), params.clip_skip, params.zero_masked);
}

// Expects the three lists of tokenize in their order. Every window adds a CLIP block followed by a
// T5 block to the context, while the pooled vector comes from window 0 alone.
DiffusionCondition SD3CLIPEmbedder::get_learned_condition_common(int n_threads, std::vector<TokenList> lists,
                                                                 int clip_skip, bool zero_masked) {
    // Zero or a negative value selects the default of 2.
    if (clip_skip <= 0) {
        clip_skip = 2;
    }
    const int64_t start   = dade_time_ms();
    size_t        longest = 0;
    // The longest list sets the number of windows for all encoders: with lists of 77, 77 and 154
    // ids there are 154 / 77 = 2.
    for (const TokenList & l : lists) {
        longest = std::max(longest, l.first.size());
    }
    const size_t chunks = longest / 77;
    if (too_many_chunks(chunks, 77)) {
        return {};
    }
    const Tokenizer * toks[3] = { clip_l ? clip_l_tokenizer.get() : nullptr, clip_g ? clip_g_tokenizer.get() : nullptr,
                                  t5 ? &t5_tokenizer : nullptr };
    // Brings shorter lists up to the common length, since window_ids would otherwise read past
    // their end. The filler is what the encoder's own tokenizer makes of an empty prompt, so each
    // encoder gets its own markers and padding. With 77 ids and 2 windows, filler is appended
    // until the list holds at least 154. Ids and weights must be extended together.
    for (int e = 0; e < 3; ++e) {
        if (toks[e] == nullptr || lists[e].first.size() >= chunks * 77) {
            continue;
        }
        std::vector<int32_t> ids;
        std::vector<float>   ws;
        toks[e]->pad_tokens(ids, &ws, nullptr, 77, 77, false);
        while (lists[e].first.size() < chunks * 77) {
            lists[e].first.insert(lists[e].first.end(), ids.begin(), ids.end());
            lists[e].second.insert(lists[e].second.end(), ws.begin(), ws.end());
        }
    }
    // Less than one window means there is nothing to encode, as when no encoder was loaded.
    if (longest <= 76) {
        return {};
    }
    // An absent encoder still occupies the width of the full-size model, so the columns of the
    // others do not move.
    const int64_t width_l  = clip_l ? clip_l->model.config.hidden_size : 768;
    const int64_t width_g  = clip_g ? clip_g->model.config.hidden_size : 1280;
    const int64_t width_t5 = t5 ? t5->config.model_dim : 4096;
    dv::Tensor<float> context;
    dv::Tensor<float> pooled;
    // One encoder's window: hidden states weighted, and for window 0 the
    // pooled row; zeros of its widths when the encoder is absent.
    auto clip_window = [&](CLIPTextModelRunner * m, const Tokenizer * tok, const TokenList & l, size_t c,
                           int64_t width, int64_t pooled_width, dv::Tensor<float> * pooled_out) -> dv::Tensor<float> {
        // Zeros stand in for the missing encoder. They are not an empty tensor, because the caller
        // reads empty as failure.
        if (m == nullptr) {
            if (pooled_out != nullptr) {
                *pooled_out = dv::Tensor<float>({ pooled_width });
            }
            return dv::Tensor<float>({ width, 77, 1 });
        }
        const dv::Tensor<int> ids = window_ids(l.first, c * 77, 77);
        dv::Tensor<float>     h   = m->compute(n_threads, ids, 0, nullptr, 0, 0, false, clip_skip, false);
        if (h.empty()) {
            return h;
        }
        // The prompt weights act on the hidden states only; the pooled row below comes from a
        // separate run and stays unweighted.
        h = apply_token_weights(std::move(h), window_weights(l.second, c * 77, 77));
        if (pooled_out != nullptr) {
            // The position is relative to the window, as are the ids given to compute. The same
            // ids are run a second time, now asking for the pooled row at that position.
            const size_t at = pooled_index_of(l.first, c * 77, tok->eos_token_id);
            *pooled_out     = m->compute(n_threads, ids, 0, nullptr, 0, at, true, clip_skip, false);
            if (pooled_out->empty()) {
                // A failed pooled run is passed on as empty hidden states, so the caller's one
                // test on hl and hg covers it too.
                return {};
            }
        }
        return h;
    };
    for (size_t c = 0; c < chunks; ++c) {
        dv::Tensor<float> pooled_l;
        dv::Tensor<float> pooled_g;
        const int64_t     pw_l = clip_l ? width_l : 768;
        const int64_t     pw_g = clip_g ? (clip_g->model.config.with_projection ? clip_g->model.config.projection_dim
                                                                                  : width_g)
                                        : 1280;
        // The pooled row is requested for the first window only; a null pointer in later windows
        // skips the second run.
        dv::Tensor<float> hl   = clip_window(clip_l.get(), toks[0], lists[0], c, width_l, pw_l,
                                           c == 0 ? &pooled_l : nullptr);
        dv::Tensor<float> hg   = clip_window(clip_g.get(), toks[1], lists[1], c, width_g, pw_g,
                                           c == 0 ? &pooled_g : nullptr);
        if (hl.empty() || hg.empty()) {
            LOG_ERROR("SD3 CLIP encoding failed at chunk %zu/%zu", c + 1, chunks);
            return {};
        }
        // Starts as zeros and stays so when T5 is absent; otherwise the encoder's output replaces
        // it. The empty tensor passed to compute means T5 runs without a padding mask here.
        dv::Tensor<float> ht({ width_t5, 77, 1 });
        if (t5) {
            ht = t5->compute(n_threads, window_ids(lists[2].first, c * 77, 77), dv::Tensor<float>(), false);
            if (ht.empty()) {
                LOG_ERROR("SD3 T5 encoding failed at chunk %zu/%zu", c + 1, chunks);
                return {};
            }
            ht = apply_token_weights(std::move(ht), window_weights(lists[2].second, c * 77, 77));
        }
        // Both halves as wide as the wider one (4,096 for the full models):
        // a narrower T5 never meets CLIP columns it cannot sit beside.
        const int64_t     width = std::max(width_l + width_g, width_t5);
        // For the full models hl and hg give 768 + 1280 = 2048 features, which are widened to 4096
        // to match T5.
        dv::Tensor<float> chunk = width_of(dv::ops::concat(hl, hg, 0), width);
        // Joined along the token axis with CLIP first: one window contributes 77 + 77 = 154
        // positions.
        chunk                   = dv::ops::concat(chunk, width_of(ht, width), 1);
        if (c == 0) {
            // CLIP-L comes first, then CLIP-G. With both absent this is 768 + 1280 = 2048 zeros.
            pooled = dv::ops::concat(pooled_l, pooled_g, 0);
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", elapsed_ms(start));
        // Blanks the whole context of the window, real tokens included, but leaves the pooled
        // vector as computed.
        if (zero_masked) {
            chunk.fill_(0.0f);
        }
        // The first window is moved in because there is nothing yet to join it to.
        context = c == 0 ? std::move(chunk) : dv::ops::concat(context, chunk, 1);
    }
    DiffusionCondition out;
    out.c_crossattn = std::move(context);
    out.c_vector    = std::move(pooled);
    return out;
}

// ---------------------------------------------------------------------------
// T5 only
// ---------------------------------------------------------------------------

namespace {

// Where Wan's publisher ships the UMT5 tokenizer.
constexpr const char * kUmt5TokenizerFile =
    "the tokenizer.json in google/umt5-xxl/ of the Wan checkpoint's repository (Wan-AI/Wan2.1-T2V-14B and its "
    "siblings), the same file as tokenizer.json of google/umt5-xxl";

// The UMT5 vocabulary of the main slot's file when one is named, else the
// compiled-in one (T5's is the published vocabulary).
T5UniGramTokenizer t5_tokenizer_of(bool is_umt5, const TokenizerConfig & config) {
    // A file in the main slot counts for UMT5 only; plain T5 takes the built-in vocabulary even
    // when that slot is filled.
    if (is_umt5 && config.has(TokenizerConfig::main)) {
        const std::string text = config.read(TokenizerConfig::main);
        try {
            return T5UniGramTokenizer(true, text);
        } catch (const std::exception & e) {
            // Adds the file's path to the message, since the parser is given only the text and
            // cannot name its source.
            throw std::runtime_error("failed to load tokenizer '" + config.path(TokenizerConfig::main) +
                                     "': " + e.what());
        }
    }
    return T5UniGramTokenizer(is_umt5);
}

} // namespace

// The tokenizer is built in the initialiser list, before the tensors are looked at, so an
// unreadable UMT5 vocabulary throws even if no T5 weights are present. Recognised model arguments
// then override the two mask settings passed in.
T5CLIPEmbedder::T5CLIPEmbedder(dade_backend * backend, const TensorStorageMap & tensors, bool use_t5_mask,
                               int t5_mask_pad, bool is_umt5, std::shared_ptr<DeviceResidencyManager> residency,
                               const char * model_args, const TokenizerConfig & tokenizer_config) :
    t5_tokenizer(t5_tokenizer_of(is_umt5, tokenizer_config)),
    use_t5_mask(use_t5_mask),
    t5_mask_pad(t5_mask_pad) {
    for (const auto & [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key == "chroma_use_t5_mask") {
            bool on = false;
            if (parse_strict_bool(value, on)) {
                // The parameter of the same name hides the member here, so without "this->" the
                // setting would be lost when the constructor ends. An invalid value leaves the
                // passed setting in force.
                this->use_t5_mask = on;
            } else {
                LOG_WARN("ignoring invalid Chroma T5 model arg '%s=%s'", key.c_str(), value.c_str());
            }
        } else if (key == "chroma_t5_mask_pad") {
            int pad = 0;
            if (parse_strict_int(value, pad)) {
                this->t5_mask_pad = pad;
            } else {
                LOG_WARN("ignoring invalid Chroma T5 model arg '%s=%s'", key.c_str(), value.c_str());
            }
        }
    }
    // Leaves t5 null, which makes tokenize return no ids and every condition empty.
    if (tensors.empty() || !any_name_contains(tensors, "text_encoders.t5xxl")) {
        LOG_WARN("%s", kNoEncoders);
        return;
    }
    // Asked only after the encoder is known to be present, so a model without T5 weights is not
    // held up over a tokenizer it will not use.
    if (is_umt5 && !tokenizer_config.has(TokenizerConfig::main)) {
        tokenizer_config.require_stand_in_allowed("the UMT5 text encoder", "UMT5", kUmt5TokenizerFile);
    }
    t5 = std::make_shared<T5Runner>(backend, tensors, SD3CLIPEmbedder::kT5Prefix, is_umt5, residency);
}

void T5CLIPEmbedder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    if (t5) {
        t5->get_param_tensors(tensors);
    }
}
// T5 is the sole encoder here, so the parameters to split are all of them.
void T5CLIPEmbedder::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    get_param_tensors(tensors);
}

// Returns ids, weights and mask of equal purpose per token: entry i of each describes token i.
// Empty ids mean no encoder or a failed encoding.
T5TokenData T5CLIPEmbedder::tokenize(const std::string & text, size_t padding_length, size_t max_length) {
    const WeightedPrompt parsed = parse_prompt_logged(text);
    if (!t5) {
        return {};
    }
    T5TokenData out;
    for (const auto & [piece, weight] : parsed) {
        std::vector<int32_t> ids;
        if (!t5_tokenizer.encode(piece, ids, TokenPieceCallback(), nullptr)) {
            return {};
        }
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        out.weights.insert(out.weights.end(), ids.size(), weight);
    }
    t5_tokenizer.pad_tokens(out.ids, &out.weights, &out.mask, padding_length, max_length, true);
    // Turns the keep mask into a bias added to the attention scores: 1, 1, 0 becomes 0, 0,
    // -infinity. Softmax gives a score of -infinity no weight, so padding is not attended to.
    for (float & m : out.mask) {
        m = m > 0.0f ? 0.0f : -std::numeric_limits<float>::infinity();
    }
    return out;
}

DiffusionCondition T5CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams & params) {
    const T5TokenData tokens = tokenize(params.text, chunk_len, chunk_len);
    if (tokens.ids.empty()) {
        return {};
    }
    return get_learned_condition_common(n_threads, tokens, params.clip_skip, params.zero_masked);
}

// Encodes the windows one by one and returns the additive mask in c_vector, where SD3 and Flux
// return a pooled row. The unnamed parameter is the CLIP skip, which has no meaning for T5.
DiffusionCondition T5CLIPEmbedder::get_learned_condition_common(int n_threads, const T5TokenData & tokens, int,
                                                                bool zero_masked) {
    const int64_t start  = dade_time_ms();
    // Integer division, so only full windows are encoded; callers pass ids padded to the window
    // length.
    const size_t  chunks = tokens.ids.size() / chunk_len;
    if (!t5 || too_many_chunks(chunks, chunk_len)) {
        return {};
    }
    // A copy of the mask for the result. It is edited after the loop, while the encoder takes its
    // slices from the untouched tokens.mask.
    dv::Tensor<float> mask_vec = dv::Tensor<float>::from_vector(tokens.mask);
    dv::Tensor<float> context;
    for (size_t c = 0; c < chunks; ++c) {
        const size_t            at = c * chunk_len;
        const std::vector<float> chunk_mask = window_weights(tokens.mask, at, chunk_len);
        dv::Tensor<float> encoder_mask;
        // The setting decides only whether the encoder sees the mask; the returned condition
        // carries it either way.
        if (use_t5_mask) {
            encoder_mask = dv::Tensor<float>({ int64_t(chunk_len) }, chunk_mask);
        }
        dv::Tensor<float> h = t5->compute(n_threads, window_ids(tokens.ids, at, chunk_len), encoder_mask, false);
        if (h.empty()) {
            LOG_ERROR("T5 encoding failed at chunk %zu/%zu", c + 1, chunks);
            return {};
        }
        h = apply_token_weights(std::move(h), window_weights(tokens.weights, at, chunk_len));
        if (zero_masked) {
            // Shaped as one row so that it spreads over all features of a token. Padded tokens
            // hold -infinity and are zeroed, real ones hold 0 and keep their states; SD3 and Flux
            // blank the whole context instead.
            const dv::Tensor<float> m({ 1, int64_t(chunk_len) }, chunk_mask);
            h.masked_fill_(m < 0.0f, 0.0f);
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", elapsed_ms(start));
        context = c == 0 ? std::move(h) : dv::ops::concat(context, h, 1);
    }
    // Opens the first t5_mask_pad padded positions for the consumer of the mask, counted over all
    // windows together. With a count of 1, the mask 0, 0, -inf, -inf becomes 0, 0, 0, -inf; a
    // count of 0 changes nothing. This comes after encoding, so the encoder's own masking is
    // unaffected.
    int32_t changed = 0;
    for (int64_t i = 0; i < mask_vec.numel() && changed < t5_mask_pad; ++i) {
        if (std::isinf(mask_vec[i])) {
            mask_vec[i] = 0.0f;
            ++changed;
        }
    }
    DiffusionCondition out;
    out.c_crossattn = std::move(context);
    out.c_vector    = std::move(mask_vec);
    return out;
}

// ---------------------------------------------------------------------------
// Flux
// ---------------------------------------------------------------------------

FluxCLIPEmbedder::FluxCLIPEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                                   std::shared_ptr<DeviceResidencyManager> residency,
                                   const TokenizerConfig & tokenizer_config, const T5ConditionerSizes & sizes) {
    if (tensors.empty()) {
        LOG_WARN("%s", kNoEncoders);
        return;
    }
    bool has_l  = false;
    bool has_t5 = false;
    for (const auto & kv : tensors) {
        if (kv.first.find("text_encoders.clip_l") != std::string::npos) {
            has_l = true;
        } else if (kv.first.find("text_encoders.t5xxl") != std::string::npos) {
            has_t5 = true;
        }
    }
    if (has_l) {
        // The CLIP-L slot wins; without it the main slot is tried, and clip_tokenizer_of falls
        // back to the built-in tokenizer if that gives none.
        const TokenizerConfig::Slot slot =
            tokenizer_config.has(TokenizerConfig::clip_l) ? TokenizerConfig::clip_l : TokenizerConfig::main;
        clip_l_tokenizer = clip_tokenizer_of(tokenizer_config, slot, 49407);
        // Asks for the final norm on the hidden states, which SD3 does not.
        clip_l = clip_runner(backend, tensors, SD3CLIPEmbedder::kClipLPrefix, sizes.clip_l, CLIP_L, true, residency);
        if (!has_t5) {
            LOG_WARN("t5xxl text encoder not found! Prompt adherence might be degraded.");
            // CLIP-L alone is usable: t5 stays null and the context becomes zeros.
            return;
        }
    } else if (has_t5) {
        // T5 alone is usable too: the pooled vector becomes 768 zeros. Control goes on to build
        // the T5 runner.
        LOG_WARN("clip_l text encoder not found! Prompt adherence might be degraded.");
    } else {
        LOG_WARN("%s", kNoEncoders);
        return;
    }
    t5 = std::make_shared<T5Runner>(backend, tensors, SD3CLIPEmbedder::kT5Prefix, false, residency);
}

void FluxCLIPEmbedder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    if (clip_l) {
        clip_l->get_param_tensors(tensors);
    }
    if (t5) {
        t5->get_param_tensors(tensors);
    }
}
void FluxCLIPEmbedder::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    if (t5) {
        t5->get_param_tensors(tensors);
    }
}


// Returns two lists, CLIP-L then T5, and none at all when an encoding fails. The two length
// arguments govern T5 alone.
std::vector<TokenList> FluxCLIPEmbedder::tokenize(const std::string & text, size_t padding_length,
                                                  size_t max_length) {
    const WeightedPrompt parsed = parse_prompt_logged(text);
    std::vector<TokenList> lists(2);
    const TokenPieceCallback never = [](const std::string &, std::vector<int32_t> &) { return false; };
    for (const auto & [piece, weight] : parsed) {
        std::vector<int32_t> ids;
        if (clip_l) {
            if (!clip_l_tokenizer->encode(piece, ids, never, nullptr)) {
                return {};
            }
            lists[0].first.insert(lists[0].first.end(), ids.begin(), ids.end());
            lists[0].second.insert(lists[0].second.end(), ids.size(), weight);
        }
        if (t5) {
            if (!t5_tokenizer.encode(piece, ids, TokenPieceCallback(), nullptr)) {
                return {};
            }
            lists[1].first.insert(lists[1].first.end(), ids.begin(), ids.end());
            lists[1].second.insert(lists[1].second.end(), ids.size(), weight);
        }
    }
    if (clip_l) {
        // CLIP-L uses its fixed window of 77 and not the chunk length of T5, because it supplies
        // only the pooled vector.
        clip_l_tokenizer->pad_tokens(lists[0].first, &lists[0].second, nullptr, 77, 77, true);
    }
    if (t5) {
        t5_tokenizer.pad_tokens(lists[1].first, &lists[1].second, nullptr, padding_length, max_length, true);
    }
    return lists;
}

DiffusionCondition FluxCLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams & params) {
    std::vector<TokenList> lists = tokenize(params.text, chunk_len, chunk_len);
    if (lists.empty()) {
        return {};
    }
    return get_learned_condition_common(n_threads, std::move(lists), params.clip_skip, params.zero_masked);
}

// Needs both lists present, though either may be empty. The context comes from T5 windows and the
// pooled vector from one CLIP-L run.
DiffusionCondition FluxCLIPEmbedder::get_learned_condition_common(int n_threads, std::vector<TokenList> lists,
                                                                  int clip_skip, bool zero_masked) {
    if (clip_skip <= 0) {
        clip_skip = 2;
    }
    const int64_t start   = dade_time_ms();
    // Any CLIP-L ids count as one full chunk, though there may be only 77 of them. Otherwise a
    // setup with CLIP-L alone would fall below chunk_len and be refused; this way it gets one
    // chunk with a zero context.
    const size_t  longest = std::max(lists[0].first.empty() ? size_t(0) : chunk_len, lists[1].first.size());
    const size_t  chunks  = longest / chunk_len;
    if (longest < chunk_len || too_many_chunks(chunks, chunk_len)) {
        return {};
    }
    const int64_t     width_t5 = t5 ? t5->config.model_dim : 4096;
    dv::Tensor<float> vec;
    dv::Tensor<float> context;
    // Counts from 1, so window m starts at (m - 1) * chunk_len: the first at 0, the second at
    // chunk_len.
    for (size_t m = 1; m <= chunks; ++m) {
        if (m == 1) {
            if (clip_l) {
                // Runs once per prompt however many T5 windows follow, and reads only the first 77
                // CLIP-L ids.
                const size_t at = pooled_index_of(lists[0].first, 0, clip_l_tokenizer->eos_token_id);
                vec = clip_l->compute(n_threads, window_ids(lists[0].first, 0, 77), 0, nullptr, 0, at, true,
                                      clip_skip, false);
                if (vec.empty()) {
                    LOG_ERROR("Flux CLIP-L encoding failed");
                    return {};
                }
            } else {
                vec = dv::Tensor<float>({ 768 });
            }
        }
        // Zeros of the T5 width serve as the context when T5 is absent.
        dv::Tensor<float> chunk({ width_t5, int64_t(chunk_len) });
        if (t5) {
            const size_t at = (m - 1) * chunk_len;
            chunk = t5->compute(n_threads, window_ids(lists[1].first, at, chunk_len), dv::Tensor<float>(), false);
            if (chunk.empty()) {
                LOG_ERROR("Flux T5 encoding failed at chunk %d/%zu", int(m), chunks);
                return {};
            }
            chunk = apply_token_weights(std::move(chunk), window_weights(lists[1].second, at, chunk_len));
            // Needed only inside the T5 branch, as the other case is zeros already. The pooled
            // vector keeps its values.
            if (zero_masked) {
                chunk.fill_(0.0f);
            }
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", elapsed_ms(start));
        context = m == 1 ? std::move(chunk) : dv::ops::concat(context, chunk, 1);
    }
    DiffusionCondition out;
    out.c_crossattn = std::move(context);
    out.c_vector    = std::move(vec);
    return out;
}

// ---------------------------------------------------------------------------
// MiniT2I
// ---------------------------------------------------------------------------

MiniT2IConditioner::MiniT2IConditioner(dade_backend * backend, const TensorStorageMap & tensors,
                                       std::shared_ptr<DeviceResidencyManager> residency) {
    // With t5 left null, get_learned_condition returns zeros of the normal shape.
    if (!any_name_contains(tensors, "text_encoders.t5xxl")) {
        LOG_WARN("IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!");
        return;
    }
    t5 = std::make_shared<T5Runner>(backend, tensors, SD3CLIPEmbedder::kT5Prefix, false, residency);
}

void MiniT2IConditioner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    if (t5) {
        t5->get_param_tensors(tensors);
    }
}
void MiniT2IConditioner::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    get_param_tensors(tensors);
}

// Encodes the prompt as plain text, with no emphasis parsing, into exactly max_tokens positions.
// c_vector marks real tokens with 1 and padding with 0, unlike the additive mask of
// T5CLIPEmbedder.
DiffusionCondition MiniT2IConditioner::get_learned_condition(int n_threads, const ConditionerParams & params) {
    const int64_t n = int64_t(max_tokens);
    if (!t5) {
        // A missing encoder gives a usable zero condition and not an empty one. The zero c_vector
        // marks every position as padding.
        DiffusionCondition zeros;
        zeros.c_crossattn = dv::Tensor<float>({ 1024, n });
        zeros.c_vector    = dv::Tensor<float>({ n });
        return zeros;
    }
    std::vector<int32_t> ids;
    if (!t5_tokenizer.encode(params.text, ids, TokenPieceCallback(), nullptr)) {
        return {};
    }
    // A longer prompt loses its tail; there is no second window.
    if (ids.size() > max_tokens) {
        ids.resize(max_tokens);
    }
    // Sized before the padding is added, so the ones cover exactly the real tokens. Three ids with
    // max_tokens 5 would give 1, 1, 1, 0, 0.
    std::vector<float> mask(ids.size(), 1.0f);
    while (ids.size() < max_tokens) {
        ids.push_back(t5_tokenizer.pad_token_id);
        mask.push_back(0.0f);
    }
    // The encoder needs the additive form and the result the 1 and 0 form, so the bias is a second
    // vector and mask survives for c_vector.
    std::vector<float> bias(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) {
        bias[i] = mask[i] > 0.0f ? 0.0f : -std::numeric_limits<float>::infinity();
    }
    // Padding is masked in every run here, with no setting to turn it off.
    dv::Tensor<float> hidden = t5->compute(n_threads, window_ids(ids, 0, max_tokens),
                                           dv::Tensor<float>::from_vector(std::move(bias)), false);
    if (hidden.empty()) {
        LOG_ERROR("MiniT2I T5 encoding failed");
        return {};
    }
    DiffusionCondition out;
    out.c_crossattn = std::move(hidden);
    out.c_vector    = dv::Tensor<float>::from_vector(std::move(mask));
    return out;
}
