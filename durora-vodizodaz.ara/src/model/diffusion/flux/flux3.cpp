// The FLUX.3 block tree, its block's forward step and the two passes: the
// whole model (classic road) and one stage (staged road).
//
// Segments are views of one token tensor: the norm and modulation run per
// segment and the pieces meet in one concatenation before the products,
// so each projection is one product over the whole sequence. Marks after
// the prelude and after every block let the executor cut the graph at
// block boundaries.
#include "model/diffusion/flux/flux3.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"

#include <string>

namespace Flux3 {

namespace {

using dv::dade_graph_cut::mark_graph_cut;
using Flux::child;
using Flux::ModulationOut;

// Tokens [o, o + n) of x [hidden, L, N].
dade_tensor * tokens(dade_context * c, dade_tensor * x, int64_t o, int64_t n) {
    // The view shares x's memory and keeps its strides, so nothing is copied. The offset o counts
    // tokens and becomes bytes through nb[1]; o + n must stay within L.
    return dade_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], size_t(o) * x->nb[1]);
}

// A null a stands for an empty running result, so loops can fold segments without a special first
// step. Axis 1 is the token axis, so both sides must agree in hidden width.
dade_tensor * join(dade_context * c, dade_tensor * a, dade_tensor * b) {
    return a == nullptr ? b : dade_concat(c, a, b, 1);
}

// The rotary table's entries [o, o + n).
dade_tensor * rope_slice(dade_context * c, dade_tensor * pe, int64_t o, int64_t n) {
    // Token positions lie on the table's last axis. Slicing there gives a stream the same rotary
    // entries in its early blocks that its tokens meet again in the joint blocks.
    return dade_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], n, pe->nb[1], pe->nb[2], pe->nb[3],
                        size_t(o) * pe->nb[3]);
}

// The 256 values produced here must match the input width that the constructor gives time_in and
// ref_time_in.
dade_tensor * embed_time(dade_context * c, dade_tensor * t) {
    return dade_ext_timestep_embedding(c, t, 256, 10000, 1000.0f);
}

// A [hidden, N] vector as one hop row [hidden, 1, 1].
dade_tensor * as_row(dade_context * c, dade_tensor * v) {
    // The copy comes first because a reshape needs contiguous memory and v may be a view. The
    // target shape holds exactly one hidden vector, so N must be 1.
    return dade_reshape_3d(c, dade_cont(c, v), v->ne[0], 1, 1);
}

// m is the position in kStreams and i the absolute block index: (0, 3) gives
// "content_mode_blocks.image.3" and (2, 3) gives "txt_mode_blocks.3". The constructor registers
// blocks through this function and both passes look them up through it, so the names can't drift
// apart.
std::string early_block_name(int m, int32_t i) {
    const std::string n = std::to_string(i);
    return m == 2 ? "txt_mode_blocks." + n : std::string("content_mode_blocks.") + kStreams[m] + "." + n;
}

} // namespace

// -- Block --

Block::Block(const Flux3Config & c) : num_heads(c.num_heads) {
    const int64_t h = c.hidden_size;
    for (const char * name : { "q_proj", "k_proj", "v_proj", "attn_out" }) {
        blocks[name] = std::make_shared<Linear>(h, h, false);
    }
    // The projection is twice as wide as mlp_out's input because the gated activation in forward
    // folds two halves into one.
    blocks["mlp_in"]  = std::make_shared<Linear>(h, 2 * c.mlp_hidden_size, false);
    blocks["mlp_out"] = std::make_shared<Linear>(c.mlp_hidden_size, h, false);
    // The norm has the width of one head, since queries and keys are normalised after the split
    // into heads.
    blocks["norm"]    = std::make_shared<Flux::QKNorm>(h / c.num_heads);
}

// With one count the block is an early block and a stream attends only to itself; with two or
// three counts the segments share one attention and exchange information. mods[k] belongs to the
// segment of length counts[k], so both lists must keep the token order of x.
dade_tensor * Block::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                             const std::vector<ModulationOut> & mods, const std::vector<int64_t> & counts) {
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(mods.size() == counts.size() && !counts.empty());
    const int64_t hidden = x->ne[0], L = x->ne[1], N = x->ne[2];
    const int64_t D      = hidden / num_heads;

    dade_tensor * y = nullptr;
    int64_t       o = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        // A lone segment is x itself, which saves a view that would cover everything.
        dade_tensor * v = counts.size() == 1 ? x : tokens(c, x, o, counts[k]);
        dade_tensor * a = dade_norm(c, v, 1e-6f);
        y               = join(c, y, Flux::modulate(c, a, mods[k].shift, mods[k].scale));
        o += counts[k];
    }
    // The counts must cover x exactly. Otherwise trailing tokens would be missing from y and the
    // reshape into heads below would not fit L.
    DADE_ASSERT(o == L);

    auto heads = [&](const char * name) {
        return dade_reshape_4d(c, child<Linear>(*this, name)->forward(ctx, y), D, num_heads, L, N);
    };
    auto          norm = child<Flux::QKNorm>(*this, "norm");
    // Only queries and keys are rotated, after their norms; the values go into attention without
    // position information.
    dade_tensor * q    = Rope::apply_rope_fused(ctx, norm->query_norm(ctx, heads("q_proj")), pe, true);
    dade_tensor * k    = Rope::apply_rope_fused(ctx, norm->key_norm(ctx, heads("k_proj")), pe, true);
    dade_tensor * att  = dade_ext_attention_ext(ctx, q, k, heads("v_proj"), num_heads, nullptr, true,
                                                ctx->flash_attn_enabled, 1.0f, nullptr);

    dade_tensor * m   = dade_ext_silu_act(c, child<Linear>(*this, "mlp_in")->forward(ctx, y), true);
    // Both branches read the same modulated y and are summed before gating, so neither sees the
    // other's result within a block.
    dade_tensor * out = dade_add(c, child<Linear>(*this, "attn_out")->forward(ctx, att),
                                 child<Linear>(*this, "mlp_out")->forward(ctx, m));

    if (counts.size() == 1) {
        // With a single segment its gate applies to the whole sum, so the split and concatenation
        // below are not needed.
        return dade_add(c, x, dade_mul(c, out, mods[0].gate));
    }
    dade_tensor * r = nullptr;
    o               = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        const int64_t n = counts[k];
        // The residual is added to the tokens of x from before the norm, cut at the same offsets
        // as out, so each segment is scaled by its own gate and keeps its place in the sequence.
        r = join(c, r, dade_add(c, tokens(c, x, o, n), dade_mul(c, tokens(c, out, o, n), mods[k].gate)));
        o += n;
    }
    return r;
}

// -- Model --

Model::Model(const Flux3Config & c, const Flux3StageSpec & s) : config(c), spec(s) {
    const int64_t h         = c.hidden_size;
    const bool    whole     = !s.enabled;
    // Text, image and time projections and the six modulation tables exist only where raw inputs
    // enter. Later stages receive the evaluated modulation rows in the hop instead of recomputing
    // them.
    const bool    embedders = whole || s.owns_embedders;
    if (embedders) {
        blocks["txt_in"]  = std::make_shared<Linear>(c.context_dim, h, false);
        blocks["time_in"] = std::make_shared<Flux::MLPEmbedder>(256, h, false);
        if (c.flow_map) {
            blocks["ref_time_in"] = std::make_shared<Flux::MLPEmbedder>(256, h, false);
        }
        for (const char * stream : { "image", "image_cond" }) {
            blocks[std::string("emb_in.") + stream] = std::make_shared<Linear>(c.in_channels, h, false);
        }
        for (const char * stream : kStreams) {
            blocks[std::string("early_stream_modulations.") + stream]  = std::make_shared<Flux::Modulation>(h, false, false);
            blocks[std::string("single_stream_modulations.") + stream] = std::make_shared<Flux::Modulation>(h, false, false);
        }
    }
    const int32_t begins[3] = { s.image_begin, s.image_cond_begin, s.txt_begin };
    const int32_t ends[3]   = { s.image_end, s.image_cond_end, s.txt_end };
    for (int m = 0; m < 3; ++m) {
        // A whole model ignores the spec's ranges and builds every early stack from 0 to depth. In
        // a stage, equal begin and end values simply create no block for that stream.
        const int32_t b = whole ? 0 : begins[m], e = whole ? c.depth : ends[m];
        for (int32_t i = b; i < e; ++i) {
            blocks[early_block_name(m, i)] = std::make_shared<Block>(c);
        }
    }
    const int32_t sb = whole ? 0 : s.single_begin, se = whole ? c.single_depth : s.single_end;
    for (int32_t i = sb; i < se; ++i) {
        blocks["single_blocks." + std::to_string(i)] = std::make_shared<Block>(c);
    }
    if (whole || s.owns_final_layer) {
        blocks["final_layer.image"] = std::make_shared<Flux::LastLayer>(h, 1, c.in_channels, false, false, 0);
    }
}

// Two vectors come from the one time_in embedder: vec_t from the timestep drives the image stream,
// vec_c from clean drives references and text. In flow-map mode the target's embedding is added to
// both, so it reaches all three streams.
Model::Conditioning Model::condition(DADERunnerContext * ctx, dade_tensor * timestep, dade_tensor * clean,
                                     dade_tensor * target) {
    dade_context * c       = ctx->dade_ctx;
    auto           time_in = child<Flux::MLPEmbedder>(*this, "time_in");
    Conditioning   out;
    // This must run before the loop below, which reads vec_t after any flow-map addition; the
    // final layer later uses that same sum.
    out.vec_t              = time_in->forward(ctx, embed_time(c, timestep));
    dade_tensor * vec_c    = time_in->forward(ctx, embed_time(c, clean));
    if (config.flow_map) {
        DADE_ASSERT(target != nullptr);
        dade_tensor * r = child<Flux::MLPEmbedder>(*this, "ref_time_in")->forward(ctx, embed_time(c, target));
        out.vec_t       = dade_add(c, out.vec_t, r);
        vec_c           = dade_add(c, vec_c, r);
    }
    for (int m = 0; m < 3; ++m) {
        dade_tensor * v   = m == 0 ? out.vec_t : vec_c;
        auto          rec = [&](const char * table) {
            auto mod = child<Flux::Modulation>(*this, std::string(table) + kStreams[m]);
            // The tables are packed as single modulations, so the first unpacked record is the one
            // taken. Records are pushed in stream order, which lets callers index early and joint
            // by m.
            return Flux::Modulation::unpack(c, mod->forward_packed(ctx, v), false)[0];
        };
        out.early.push_back(rec("early_stream_modulations."));
        out.joint.push_back(rec("single_stream_modulations."));
    }
    return out;
}

// The name serves both as the lookup key and as the label of the graph cut. Asking for a block
// outside the stage's ranges trips the assertion rather than dereferencing null.
dade_tensor * Model::run_block(DADERunnerContext * ctx, const std::string & name, dade_tensor * x, dade_tensor * pe,
                               const std::vector<ModulationOut> & mods, const std::vector<int64_t> & counts) {
    auto block = child<Block>(*this, name);
    DADE_ASSERT(block != nullptr);
    dade_tensor * out = block->forward(ctx, x, pe, mods, counts);
    mark_graph_cut(out, "flux3." + name, "tokens");
    return out;
}

dade_tensor * Model::final_layer(DADERunnerContext * ctx, dade_tensor * joined, dade_tensor * vec_t, int64_t n_img,
                                 int64_t W, int64_t H_lat) {
    dade_context * c   = ctx->dade_ctx;
    // Image tokens lead the sequence, so the first n_img entries are the prediction; reference and
    // text tokens served only as context and are dropped here.
    dade_tensor *  img = tokens(c, joined, 0, n_img);
    dade_tensor *  out = child<Flux::LastLayer>(*this, "final_layer.image")->forward(ctx, img, vec_t);
    return DiT::unpatchify(c, out, H_lat, W, 1, 1, true);
}

dade_tensor * Model::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * text, dade_tensor * refs,
                             dade_tensor * timestep, dade_tensor * clean, dade_tensor * target, dade_tensor * pe) {
    dade_context *     c    = ctx->dade_ctx;
    const Conditioning cond = condition(ctx, timestep, clean, target);

    // With 1 x 1 patches each latent position is a token: a 64 x 64 latent yields 4096 image
    // tokens, so without references the text starts at offset 4096.
    dade_tensor * stream_tokens[3] = { DiT::patchify(c, x, 1, 1, true), refs, text };
    dade_tensor * joined           = nullptr;
    std::vector<int64_t>       counts;
    std::vector<ModulationOut> joint;
    int64_t                    o = 0;
    for (int m = 0; m < 3; ++m) {
        // Only absent references are expected to be null. Skipping them adds neither a count nor a
        // joint record, which keeps the two lists in step for the joint blocks.
        if (stream_tokens[m] == nullptr) {
            continue;
        }
        const int64_t n = stream_tokens[m]->ne[1];
        counts.push_back(n);
        joint.push_back(cond.joint[size_t(m)]);
        const std::string emb = m == 2 ? "txt_in" : std::string("emb_in.") + kStreams[m];
        dade_tensor *     h   = child<Linear>(*this, emb)->forward(ctx, stream_tokens[m]);
        dade_tensor *     pe_m = rope_slice(c, pe, o, n);
        // Each stream finishes its whole early stack before it is joined, so streams first meet in
        // the joint blocks.
        for (int32_t j = 0; j < config.depth; ++j) {
            h = run_block(ctx, early_block_name(m, j), h, pe_m, { cond.early[size_t(m)] }, { n });
        }
        joined = join(c, joined, h);
        o += n;
    }
    mark_graph_cut(joined, "flux3.prelude", "tokens");
    mark_graph_cut(cond.vec_t, "flux3.prelude", "vec_t");
    for (int32_t j = 0; j < config.single_depth; ++j) {
        joined = run_block(ctx, "single_blocks." + std::to_string(j), joined, pe, joint, counts);
    }
    return final_layer(ctx, joined, cond.vec_t, counts[0], x->ne[0], x->ne[1]);
}

dade_tensor * Model::forward_stage(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * text, dade_tensor * refs,
                                   dade_tensor * timestep, dade_tensor * clean, dade_tensor * target,
                                   dade_tensor * pe, dade_tensor * hop, const std::vector<int64_t> & counts,
                                   int64_t W, int64_t H_lat) {
    dade_context * c = ctx->dade_ctx;
    // Two counts mean image and text, three put the references between them. The count list, not
    // the refs pointer, decides the layout, because a stage fed by a hop has no refs tensor to
    // look at.
    DADE_ASSERT(counts.size() == 2 || counts.size() == 3);
    const bool with_refs = counts.size() == 3;
    int64_t    T         = 0;
    for (int64_t n : counts) {
        T += n;
    }

    Conditioning  cond;
    dade_tensor * joined = nullptr;
    if (spec.owns_embedders) {
        cond   = condition(ctx, timestep, clean, target);
        joined = child<Linear>(*this, "emb_in.image")->forward(ctx, DiT::patchify(c, x, 1, 1, true));
        if (with_refs) {
            DADE_ASSERT(refs != nullptr);
            joined = join(c, joined, child<Linear>(*this, "emb_in.image_cond")->forward(ctx, refs));
        }
        joined = join(c, joined, child<Linear>(*this, "txt_in")->forward(ctx, text));
    } else {
        // The hop's width and row count are checked first, since all offsets below are derived
        // from T; a hop built for other token counts would be read at the wrong rows.
        DADE_ASSERT(hop != nullptr && hop->ne[1] == T + kHopExtraRows && hop->ne[0] == config.hidden_size);
        const int64_t hidden = hop->ne[0];
        const size_t  r      = hop->nb[1];
        auto          row    = [&](int64_t i) { return dade_cont(c, dade_view_2d(c, hop, hidden, 1, r, size_t(i) * r)); };
        joined               = dade_cont(c, dade_view_3d(c, hop, hidden, T, 1, r, hop->nb[2], 0));
        cond.vec_t           = row(T);
        for (int64_t k = 0; k < 3; ++k) {
            // For T = 100 the tokens are rows 0 to 99, vec_t is row 100, the joint records are
            // rows 101 to 109 and the early ones rows 110 to 118. The packing at the end of this
            // function writes the same order, so the two must change together.
            cond.joint.push_back({ row(T + 1 + 3 * k), row(T + 2 + 3 * k), row(T + 3 + 3 * k) });
        }
        for (int64_t k = 0; k < 3; ++k) {
            cond.early.push_back({ row(T + 10 + 3 * k), row(T + 11 + 3 * k), row(T + 12 + 3 * k) });
        }
    }
    mark_graph_cut(joined, "flux3.prelude", "tokens");
    mark_graph_cut(cond.vec_t, "flux3.prelude", "vec_t");

    const int32_t begins[3] = { spec.image_begin, spec.image_cond_begin, spec.txt_begin };
    const int32_t ends[3]   = { spec.image_end, spec.image_cond_end, spec.txt_end };
    // If no early block is in range the sequence stays in one piece, sparing the graph the views
    // and concatenations.
    if (ends[0] > begins[0] || ends[1] > begins[1] || ends[2] > begins[2]) {
        dade_tensor * result = nullptr;
        int64_t       o = 0;
        size_t        next = 0;
        for (int m = 0; m < 3; ++m) {
            if (m == 1 && !with_refs) {
                continue;
            }
            // next moves through counts while m moves through streams. Without references m jumps
            // from 0 to 2 but next goes from 0 to 1, so text still picks up its own length.
            const int64_t n   = counts[next++];
            dade_tensor * seg = tokens(c, joined, o, n);
            if (ends[m] > begins[m]) {
                dade_tensor * pe_m = rope_slice(c, pe, o, n);
                for (int32_t i = begins[m]; i < ends[m]; ++i) {
                    seg = run_block(ctx, early_block_name(m, i), seg, pe_m, { cond.early[size_t(m)] }, { n });
                }
            }
            // A stream whose early range is empty here passes through unchanged, so stages may
            // split the three stacks at different depths.
            result = join(c, result, seg);
            o += n;
        }
        joined = result;
    }
    if (spec.single_end > spec.single_begin) {
        // The conditioning holds three joint records even without references, so the middle one is
        // left out here to match counts.
        std::vector<ModulationOut> joint = { cond.joint[0] };
        if (with_refs) {
            joint.push_back(cond.joint[1]);
        }
        joint.push_back(cond.joint[2]);
        for (int32_t i = spec.single_begin; i < spec.single_end; ++i) {
            joined = run_block(ctx, "single_blocks." + std::to_string(i), joined, pe, joint, counts);
        }
        // The latent-shaped output is returned only after joint blocks have run in this stage;
        // otherwise control falls through to packing the hop.
        if (spec.owns_final_layer) {
            return final_layer(ctx, joined, cond.vec_t, counts[0], W, H_lat);
        }
    }
    dade_tensor * tail = as_row(c, cond.vec_t);
    // The tail has 1 row for vec_t plus 2 lists of 3 records with 3 rows each, 19 in all, which is
    // kHopExtraRows. Reference records are packed even when there are no references, so the tail
    // length never depends on the inputs.
    for (const std::vector<ModulationOut> * list : { &cond.joint, &cond.early }) {
        for (const ModulationOut & rec : *list) {
            for (dade_tensor * t : { rec.shift, rec.scale, rec.gate }) {
                tail = dade_concat(c, tail, as_row(c, t), 1);
            }
        }
    }
    return dade_concat(c, joined, tail, 1);
}

} // namespace Flux3
