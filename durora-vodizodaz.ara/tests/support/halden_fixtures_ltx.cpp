// The LTX audio-video transformer's records in halden's fixture writer.
#include "halden_fixtures.h"

#include <utility>

namespace dv_fixture {

namespace {

// Describes the tensors of an LTX audio-video transformer and of its text path, as names, shapes
// and fills for the fixture writer. The linear, attention and modulation helpers append to a
// caller's list, and ltx_tensors and the connector file are put together from them. The text path
// starts from a Gemma fixture, cuts it into layer ranges, and gives each range its share of two
// large projections. Tensors of the text path also pass through tame, which replaces some seeded
// values by milder ones. One seed has to serve all the text files, or the cut files would no
// longer agree with the whole one.
void ltx_linear(std::vector<FixtureTensor> & out, const std::string & name, int64_t in, int64_t o) {
    out.push_back({ name + ".weight", { in, o } });
    out.push_back({ name + ".bias", { o }, Fill::Bias });
}

// Queries come from a stream of width q, keys and values from one of width c, and the output
// returns to q, so the result can be added to the query stream. The norms span the whole inner
// width rather than one head. The head count shapes a tensor only when gated, as one gate logit
// per head.
void ltx_attention(std::vector<FixtureTensor> & out, const std::string & name, int64_t q, int64_t c, int64_t heads,
                   int64_t inner, bool gated) {
    out.push_back({ name + ".q_norm.weight", { inner }, Fill::NormOne });
    out.push_back({ name + ".k_norm.weight", { inner }, Fill::NormOne });
    ltx_linear(out, name + ".to_q", q, inner);
    ltx_linear(out, name + ".to_k", c, inner);
    ltx_linear(out, name + ".to_v", c, inner);
    if (gated) {
        ltx_linear(out, name + ".to_gate_logits", q, heads);
    }
    ltx_linear(out, name + ".to_out.0", inner, q);
}

// The last linear yields chunks vectors of the model width side by side: width 64 with 6 chunks
// would give 384 outputs.
void ltx_adaln(std::vector<FixtureTensor> & out, const std::string & name, int64_t width, int64_t chunks) {
    ltx_linear(out, name + ".emb.timestep_embedder.linear_1", 256, width);
    ltx_linear(out, name + ".emb.timestep_embedder.linear_2", width, width);
    ltx_linear(out, name + ".linear", width, width * chunks);
}

} // namespace

std::vector<FixtureTensor> ltx_tensors(const LtxFixture & f, const std::string & prefix) {
    // The dot is added only to a non-empty prefix, so an empty one leaves names that start at the
    // module itself.
    const std::string          p = prefix.empty() ? "" : prefix + ".";
    // R is both the chunk count of the two main modulation layers and the row count of each
    // block's scale_shift_table; the two must stay equal for the rows to pair up.
    const int64_t              D = f.hidden, A = f.audio_hidden, R = f.adaln ? 9 : 6;
    std::vector<FixtureTensor> out;
    ltx_linear(out, p + "patchify_proj", 128, D);
    ltx_linear(out, p + "audio_patchify_proj", 128, A);
    ltx_adaln(out, p + "adaln_single", D, R);
    ltx_adaln(out, p + "audio_adaln_single", A, R);
    // The same flag adds the prompt tables inside each block below, with 2 rows to match the 2
    // chunks here.
    if (f.adaln) {
        ltx_adaln(out, p + "prompt_adaln_single", D, 2);
        ltx_adaln(out, p + "audio_prompt_adaln_single", A, 2);
    }
    // For each stream the 4 chunks here and the 1 chunk of the gate layer add up to the 5 rows of
    // the block's a2v_ca tables.
    ltx_adaln(out, p + "av_ca_video_scale_shift_adaln_single", D, 4);
    ltx_adaln(out, p + "av_ca_a2v_gate_adaln_single", D, 1);
    ltx_adaln(out, p + "av_ca_audio_scale_shift_adaln_single", A, 4);
    ltx_adaln(out, p + "av_ca_v2a_gate_adaln_single", A, 1);
    out.push_back({ p + "keyframes_abs_pos_embedding", { D, 1 }, Fill::Bias });
    // Integer division, so audio_heads must not be zero. The product audio_heads * da used below
    // equals A only when the heads divide it: a width of 100 with 8 heads would give 12 each and
    // an inner width of 96.
    const int64_t da = A / f.audio_heads;
    for (int32_t i = 0; i < f.layers; ++i) {
        const std::string b = p + "transformer_blocks." + std::to_string(i) + ".";
        ltx_attention(out, b + "attn1", D, D, f.heads, D, f.gated);
        ltx_attention(out, b + "audio_attn1", A, A, f.audio_heads, A, f.gated);
        ltx_attention(out, b + "attn2", D, f.cross_dim, f.heads, D, f.gated);
        ltx_attention(out, b + "audio_attn2", A, f.audio_cross_dim, f.audio_heads, A, f.gated);
        // The two cross-modal layers mirror each other: the first queries from video and reads
        // audio, the second the reverse. Both work at the audio stream's inner width and head
        // count, and each returns to the width of its own queries.
        ltx_attention(out, b + "audio_to_video_attn", D, A, f.audio_heads, f.audio_heads * da, f.gated);
        ltx_attention(out, b + "video_to_audio_attn", A, D, f.audio_heads, f.audio_heads * da, f.gated);
        ltx_linear(out, b + "ff.net.0.proj", D, 4 * D);
        ltx_linear(out, b + "ff.net.2", 4 * D, D);
        ltx_linear(out, b + "audio_ff.net.0.proj", A, 4 * A);
        ltx_linear(out, b + "audio_ff.net.2", 4 * A, A);
        out.push_back({ b + "scale_shift_table", { D, R }, Fill::Bias });
        out.push_back({ b + "audio_scale_shift_table", { A, R }, Fill::Bias });
        if (f.adaln) {
            out.push_back({ b + "prompt_scale_shift_table", { D, 2 }, Fill::Bias });
            out.push_back({ b + "audio_prompt_scale_shift_table", { A, 2 }, Fill::Bias });
        }
        out.push_back({ b + "scale_shift_table_a2v_ca_audio", { A, 5 }, Fill::Bias });
        out.push_back({ b + "scale_shift_table_a2v_ca_video", { D, 5 }, Fill::Bias });
    }
    // These share their last name part with the per-block tables but sit directly under the
    // prefix, and they have 2 rows instead of R.
    out.push_back({ p + "scale_shift_table", { D, 2 }, Fill::Bias });
    out.push_back({ p + "audio_scale_shift_table", { A, 2 }, Fill::Bias });
    // The projections back end at 128 channels, the width that both patchify layers take in.
    ltx_linear(out, p + "proj_out", D, 128);
    ltx_linear(out, p + "audio_proj_out", A, 128);
    return out;
}

// Uses a default LtxFixture and leaves the seeded values as drawn, without the softening that the
// text path gets.
std::vector<FixtureSet> ltx_fixture_sets() {
    FixtureFile dit;
    dit.file_name = "ltx-2.5-dit.safetensors";
    dit.tensors   = ltx_tensors(LtxFixture(), "model.diffusion_model");
    dit.seed      = 152;
    return { { "ltx-2.5-dit", { dit } } };
}

// ---- the text path ----------------------------------------------------------

LLMFixture ltx_text_gemma_fixture(const LtxTextFixture & t) {
    // Starts from the named fixture and overrides some fields; whatever is not set here comes from
    // llm_fixture. The 48 layers are also written into the ranges of ltx_text_fixture_sets, and
    // the file whose range ends at this count is the one that gets the norm.
    LLMFixture f          = llm_fixture("gemma4_12b");
    f.num_layers          = 48;
    f.hidden_size         = t.gemma_width;
    f.sliding_windows     = { 1024, 1024, 1024, 1024, 1024, 0 };
    f.vocab_size          = 262144;
    f.embed_type          = DADE_TYPE_BF16;
    return f;
}

// Cuts the columns of states first to first + count out of a projection over all states. The state
// index runs fastest within each channel, so the columns wanted are scattered, not one block. With
// width 2, states 3, first 1 and count 2, the first output row takes elements 1, 2, 4 and 5. The
// caller must keep first + count within states; nothing checks it here.
std::vector<float> ltx_projection_slice(const std::vector<float> & whole, int64_t width, int64_t states, int64_t out,
                                        int64_t first, int64_t count) {
    std::vector<float> slice(size_t(count * width * out));
    for (int64_t o = 0; o < out; ++o) {
        for (int64_t j = 0; j < width; ++j) {
            for (int64_t s = 0; s < count; ++s) {
                slice[size_t(o * count * width + j * count + s)] =
                    whole[size_t(o * states * width + j * states + first + s)];
            }
        }
    }
    return slice;
}

namespace {

// 48 layers of seeded weights are chaotic: a half-precision rounding of
// the GELU's input that one side takes and the other does not grows into
// whole percents by the last layer. Smaller query and key norms soften the
// attention and smaller post-norms let every layer add a tenth to the
// residual stream, and layer scalars near 1 keep the stream from fading
// (0.75 a layer leaves a millionth after 48), so a reference in double
// follows the worker to the end.
void tame(std::vector<FixtureTensor> & tensors, uint64_t seed) {
    struct Scale {
        const char * suffix;
        // With centre and target 0 this is a plain multiplication by k. For layer_scalar, 0.75
        // maps to 1.0 and 0.85 to 1.0 + 0.2 x 0.1 = 1.02.
        float        k, centre, target;  // v -> target + k (v - centre)
    };
    // No suffix here is the tail of another, so a tensor matches at most one row. A renamed tensor
    // would simply stop matching and keep its seeded values.
    const Scale scales[] = { { "self_attn.q_norm.weight", 0.3f, 0.0f, 0.0f },
                             { "self_attn.k_norm.weight", 0.3f, 0.0f, 0.0f },
                             { "post_attention_layernorm.weight", 0.1f, 0.0f, 0.0f },
                             { "post_feedforward_layernorm.weight", 0.1f, 0.0f, 0.0f },
                             { "layer_scalar", 0.2f, 0.75f, 1.0f },
                             // and the same for the connectors' 8 blocks
                             { "attn1.q_norm.weight", 0.3f, 0.0f, 0.0f },
                             { "attn1.k_norm.weight", 0.3f, 0.0f, 0.0f },
                             { "attn1.to_out.0.weight", 0.1f, 0.0f, 0.0f },
                             { "ff.net.2.weight", 0.1f, 0.0f, 0.0f } };
    for (FixtureTensor & t : tensors) {
        for (const Scale & s : scales) {
            const std::string end = s.suffix;
            // Matches the end of the name, which must be longer than the suffix itself. Tensors of
            // other types are passed over even when the name fits.
            if (t.type == DADE_TYPE_F32 && t.name.size() > end.size() &&
                t.name.compare(t.name.size() - end.size(), end.size(), end) == 0) {
                // Draws the tensor's own values first and then changes them, so the seed must be
                // the one the file carries. The same layer in two files keeps the same values this
                // way.
                t.given = fixture_values(t, seed);
                for (float & v : t.given) {
                    v = s.target + s.k * (v - s.centre);
                }
            }
        }
    }
}

} // namespace

// Each range of layers becomes one file that can stand for that part of the whole model. Ranges
// are half-open, may overlap between files, and are taken in the order given.
std::vector<FixtureFile> ltx_text_gemma_files(const LtxTextFixture & t, uint64_t seed,
                                              const std::vector<std::pair<int32_t, int32_t>> & ranges,
                                              const std::string & stem) {
    const LLMFixture     gemma  = ltx_text_gemma_fixture(t);
    // There is one more state than there are layers, 48 + 1 = 49, because the token table's output
    // counts as a state.
    const int64_t        W      = t.gemma_width, all = gemma.num_layers + 1;
    const std::string    P      = "text_embedding_projection.";
    const FixtureTensor  video  = { P + "video_aggregate_embed.weight", { all * W, t.video } };
    const FixtureTensor  audio  = { P + "audio_aggregate_embed.weight", { all * W, t.audio } };
    // Drawn once at full width, before the loop, so that each file holds a cut of the same
    // numbers. Drawing each file's narrower tensor by itself would not guarantee that.
    const std::vector<float> video_values = fixture_values(video, seed), audio_values = fixture_values(audio, seed);
    std::vector<FixtureFile> files;
    for (const auto & [begin, end] : ranges) {
        LLMFixture part  = gemma;
        part.layer_begin = begin;
        part.layer_end   = end;
        // A range that starts at 0 brings the token table, and one that ends at the last layer
        // brings the final norm. The range 0 to 48 has both, 16 to 32 neither.
        part.embed       = begin == 0;
        part.norm        = end == gemma.num_layers;
        // state 0 is the token table's, state l + 1 follows layer l
        const int64_t first = begin == 0 ? 0 : begin + 1, count = end - begin + (begin == 0 ? 1 : 0);
        FixtureFile   file;
        file.file_name = stem + std::to_string(begin) + "-" + std::to_string(end) + ".safetensors";
        file.seed      = seed;
        file.tensors   = llm_text_tensors(part, "text_encoders.llm");
        tame(file.tensors, seed);
        // The width shrinks to count * W while the name stays that of the full projection, and the
        // values are handed over ready-made instead of being drawn for the smaller shape.
        file.tensors.push_back({ video.name, { count * W, t.video }, Fill::Weight, DADE_TYPE_F32, 0,
                                 ltx_projection_slice(video_values, W, all, t.video, first, count) });
        file.tensors.push_back({ audio.name, { count * W, t.audio }, Fill::Weight, DADE_TYPE_F32, 0,
                                 ltx_projection_slice(audio_values, W, all, t.audio, first, count) });
        // Only a file with the last layer holds the biases. When the partial products of a split
        // are added together, the bias is then counted once and not once per part.
        if (part.norm) {
            file.tensors.push_back({ P + "video_aggregate_embed.bias", { t.video }, Fill::Bias });
            file.tensors.push_back({ P + "audio_aggregate_embed.bias", { t.audio }, Fill::Bias });
        }
        // Tells a reader which columns the file holds: first_state and states place the cut within
        // all_states. The text is joined by hand, so the braces and commas must be kept balanced.
        file.config_json = "{\"gemma\":" + llm_fixture_json(part, "text_encoders.llm") +
                           ",\"first_state\":" + std::to_string(first) + ",\"states\":" + std::to_string(count) +
                           ",\"all_states\":" + std::to_string(all) + "}";
        files.push_back(std::move(file));
    }
    return files;
}

// Writes the video connector, the audio connector or both, as the two flags ask; a connector left
// out adds no tensors.
FixtureFile ltx_text_connector_file(const LtxTextFixture & t, uint64_t seed, const std::string & file_name,
                                    bool video, bool audio) {
    FixtureFile connectors;
    connectors.file_name = file_name;
    connectors.seed      = seed;
    for (const auto & [name, dim] : { std::pair<std::string, int64_t>{ "video_embeddings_connector", t.video },
                                      std::pair<std::string, int64_t>{ "audio_embeddings_connector", t.audio } }) {
        if (!(dim == t.video ? video : audio)) {
            continue;
        }
        const std::string c = "model.diffusion_model." + name + ".";
        connectors.tensors.push_back({ c + "learnable_registers", { dim, 128 }, Fill::Embedding });
        for (int32_t i = 0; i < t.connector_blocks; ++i) {
            const std::string b = c + "transformer_1d_blocks." + std::to_string(i) + ".";
            // Self-attention at a single width, so query, context and inner size are all dim, and
            // the gate is always present here.
            ltx_attention(connectors.tensors, b + "attn1", dim, dim, t.heads, dim, true);
            ltx_linear(connectors.tensors, b + "ff.net.0.proj", dim, 4 * dim);
            ltx_linear(connectors.tensors, b + "ff.net.2", 4 * dim, dim);
        }
    }
    // Runs after the loop because it changes the tensors already in the list; one appended later
    // would keep its untamed values.
    tame(connectors.tensors, seed);
    // Both widths are written even when only one connector is in the file, so the config does not
    // say which are present.
    connectors.config_json = "{\"video\":" + std::to_string(t.video) + ",\"audio\":" + std::to_string(t.audio) +
                             ",\"heads\":" + std::to_string(t.heads) + ",\"blocks\":" +
                             std::to_string(t.connector_blocks) + "}";
    return connectors;
}

std::vector<FixtureSet> ltx_text_fixture_sets() {
    const LtxTextFixture t;
    const uint64_t       seed = 153;
    // The whole model comes first, then the same layers in three parts, so results from the parts
    // can be compared with the whole. The names follow from the stem and range, as in
    // "ltx-2.5-text-gemma-16-32.safetensors".
    FixtureSet set{ "ltx-2.5-text", ltx_text_gemma_files(t, seed, { { 0, 48 }, { 0, 16 }, { 16, 32 }, { 32, 48 } },
                                                         "ltx-2.5-text-gemma-") };
    set.files.push_back(ltx_text_connector_file(t, seed, "ltx-2.5-text-connectors.safetensors", true, true));
    return { set };
}

} // namespace dv_fixture
