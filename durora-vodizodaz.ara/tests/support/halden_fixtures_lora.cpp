// The LoRA fixtures: one small LoRA file per factor case, against the weights
// of lora_model_targets (their runtime names under "model.diffusion_model.").
// Files mix the key formats a LoRA may use: runtime names with role suffixes
// ("x.weight.lora_up"), the dotted form ("x.lora_up.weight", "x.alpha") and
// the PEFT form ("x.lora_B.weight").
#include "halden_fixtures.h"

namespace dv_fixture {

namespace {

// Builds the LoRA test inputs as descriptions of tensors: the small helpers make a tensor, a
// low-rank pair or a file record, and lora_fixture_sets gathers the records into one set. The
// target tables give the weights' shapes with the input width first, so a factor's sizes can be
// checked against them by multiplying. Nothing is computed from tensor values here; a record
// carries names, shapes, types, fills and a seed. Well-formed files come first, then shapes and
// metadata at the edges, and last a Flux LoRA written under two namings.
const std::string kRoot = "diffusion_model.";

// Fields not set here keep the defaults of FixtureTensor; callers that need a constant fill or
// borrowed values set them on the returned record.
FixtureTensor t(const std::string & name, std::vector<int64_t> ne, dade_type type = DADE_TYPE_F32) {
    FixtureTensor out;
    out.name = name;
    out.ne   = std::move(ne);
    out.type = type;
    return out;
}

// The default shape is a single element, which is how the alpha and scale entries below are
// stored. The alpha-pair file passes { 2 } to get the same value twice.
FixtureTensor constant(const std::string & name, float value, std::vector<int64_t> ne = { 1 }) {
    FixtureTensor out = t(name, std::move(ne));
    out.fill          = Fill::Constant;
    out.value         = value;
    return out;
}

// These three share the shape { 64, 48 } in lora_model_targets, and the loops below write 64 and
// 48 out by hand. A target of another shape added here would get factors that do not fit it.
const char * const kLinear[] = { "lin_f32", "lin_f16", "lin_q8" };

// A rank-r pair for each linear target, in one of the key formats.
enum class Keys { Runtime, Dotted, Peft };

// The up factor is { r, outs } and the down factor { in, r }, so the shared rank cancels in their
// product. For in 64, outs 48 and r 8 that is { 8, 48 } and { 64, 8 }, giving a { 64, 48 } weight.
void low_rank(std::vector<FixtureTensor> & out, const std::string & target, int64_t in, int64_t outs, int64_t r,
              Keys keys) {
    std::string up, down;
    // Only the runtime form carries the leading "model."; the other two start at kRoot. The switch
    // has no default, so a new key format needs its own case or both names stay empty.
    switch (keys) {
        case Keys::Runtime:
            up   = "model." + kRoot + target + ".weight.lora_up";
            down = "model." + kRoot + target + ".weight.lora_down";
            break;
        case Keys::Dotted:
            up   = kRoot + target + ".lora_up.weight";
            down = kRoot + target + ".lora_down.weight";
            break;
        case Keys::Peft:
            up   = kRoot + target + ".lora_B.weight";
            down = kRoot + target + ".lora_A.weight";
            break;
    }
    out.push_back(t(up, { r, outs }));
    // The down factor is half precision while up stays F32, so each pair mixes two types.
    out.push_back(t(down, { in, r }, DADE_TYPE_F16));
}

// Takes its tensors by value, so a caller's list is copied and stays usable. The seed is the same
// for every file made here, and metadata is empty unless given.
FixtureFile file(const std::string & name, std::vector<FixtureTensor> tensors,
                 std::map<std::string, std::string> metadata = {}) {
    FixtureFile f;
    f.file_name = name + ".safetensors";
    f.tensors   = std::move(tensors);
    f.seed      = 168;
    f.metadata  = std::move(metadata);
    return f;
}

}  // namespace

// The qkv weight has 96 = 3 x 32 rows to hold the three parts written further down, and conv is a
// 3 x 3 kernel with 8 inputs and 16 outputs. The factor sizes in lora_fixture_sets are spelled out
// separately, so change both together.
std::vector<LoraTarget> lora_model_targets() {
    return {
        { "lin_f32", { 64, 48 }, DADE_TYPE_F32 },
        { "lin_f16", { 64, 48 }, DADE_TYPE_F16 },
        { "lin_q8", { 64, 48 }, DADE_TYPE_Q8_0 },
        { "qkv", { 32, 96 }, DADE_TYPE_F32 },
        { "conv", { 3, 3, 8, 16 }, DADE_TYPE_F32 },
    };
}

// The row counts are sums of the parts in the Flux table below: 96 = 3 x 32 for qkv, and 160 = 3 x
// 32 + 64 for linear1.
std::vector<LoraTarget> lora_flux_targets() {
    return {
        { "double_blocks.0.img_attn.qkv", { 32, 96 }, DADE_TYPE_F32 },
        { "single_blocks.0.linear1", { 32, 160 }, DADE_TYPE_F32 },
        { "img_in", { 16, 32 }, DADE_TYPE_F16 },
        { "final_layer.adaLN_modulation.1", { 32, 64 }, DADE_TYPE_F32 },
    };
}

// lora_fixture_sets reads this table for the lr-wide file, so a shape changed here reaches the
// factors without a second edit.
std::vector<LoraTarget> lora_wide_targets() {
    return {
        { "wide_f16", { 2048, 1030 }, DADE_TYPE_F16 },
        { "wide_f32", { 1100, 1000 }, DADE_TYPE_F32 },
    };
}

std::vector<FixtureSet> lora_fixture_sets() {
    std::vector<FixtureFile> files;
    // A file-wide alpha for the files that pass it. Under the usual alpha / rank rule it means 16
    // / 8 = 2 for the rank-8 pairs.
    const std::map<std::string, std::string> meta16 = { { "alpha", "16" } };
    {
        std::vector<FixtureTensor> ts;
        for (const char * x : kLinear) {
            low_rank(ts, x, 64, 48, 8, Keys::Peft);
        }
        // Neither an alpha tensor nor metadata is present, so this file states no scale at all.
        files.push_back(file("lr-plain", ts));
    }
    {
        std::vector<FixtureTensor> ts;
        for (const char * x : kLinear) {
            low_rank(ts, x, 64, 48, 8, Keys::Runtime);
        }
        files.push_back(file("lr-meta", ts, meta16));
    }
    {
        std::vector<FixtureTensor> ts;
        for (const char * x : kLinear) {
            low_rank(ts, x, 64, 48, 8, Keys::Dotted);
            // The tensor's alpha disagrees with the metadata on purpose of contrast: 4 / 8 = 0.5
            // against 16 / 8 = 2, so the result shows which one was used.
            ts.push_back(constant(kRoot + x + ".alpha", 4.0f));
        }
        files.push_back(file("lr-alpha", ts, meta16));
    }
    {
        std::vector<FixtureTensor> ts;
        for (const char * x : kLinear) {
            low_rank(ts, x, 64, 48, 8, Keys::Dotted);
            // An explicit scale next to a metadata alpha, with no alpha tensor; 0.3 differs from
            // the 2 that 16 / 8 would give.
            ts.push_back(constant(kRoot + x + ".scale", 0.3f));
        }
        files.push_back(file("lr-scale", ts, meta16));
    }
    {
        // a convolution's pair through a 3 x 3 core: down and up are 1 x 1
        files.push_back(file("lr-mid", { t(kRoot + "conv.lora_down.weight", { 1, 1, 8, 4 }),
                                         t(kRoot + "conv.lora_mid.weight", { 3, 3, 4, 4 }),
                                         t(kRoot + "conv.lora_up.weight", { 1, 1, 4, 16 }) }));
    }
    {
        std::vector<FixtureTensor> ts;
        for (const char * x : kLinear) {
            // A whole difference has the weight's own shape and no rank that an alpha could be
            // divided by, though the metadata still names one.
            ts.push_back(t(kRoot + x + ".diff", { 64, 48 }, DADE_TYPE_F16));
        }
        files.push_back(file("diff", ts, meta16));
    }
    {
        std::vector<FixtureTensor> ts;
        for (const char * x : kLinear) {
            // Each product of an "_a" { 4, 48 } and a "_b" { 64, 4 } is a full { 64, 48 } matrix
            // of rank 4, and LoHa multiplies the two matrices element by element. Alpha 2 over
            // rank 4 gives 0.5, where the metadata's 16 would give 4.
            for (const char * w : { ".hada_w1_a", ".hada_w2_a" }) {
                ts.push_back(t(kRoot + x + w, { 4, 48 }));
            }
            for (const char * w : { ".hada_w1_b", ".hada_w2_b" }) {
                ts.push_back(t(kRoot + x + w, { 64, 4 }));
            }
            ts.push_back(constant(kRoot + x + ".alpha", 2.0f));
        }
        files.push_back(file("loha", ts, meta16));
    }
    {
        // with cores, "_a" is stored rank-outermost: [out, r]
        files.push_back(file("loha-t", { t(kRoot + "conv.hada_w1_a", { 16, 4 }), t(kRoot + "conv.hada_w1_b", { 8, 4 }),
                                         t(kRoot + "conv.hada_t1", { 3, 3, 4, 4 }),
                                         t(kRoot + "conv.hada_w2_a", { 16, 4 }), t(kRoot + "conv.hada_w2_b", { 8, 4 }),
                                         t(kRoot + "conv.hada_t2", { 3, 3, 4, 4 }), constant(kRoot + "conv.alpha", 8.0f) },
                             meta16));
    }
    {
        std::vector<FixtureTensor> ts;
        for (const char * x : kLinear) {
            // The Kronecker product multiplies sizes axis by axis: 4 x 16 = 64 and 6 x 8 = 48.
            // Both factors are whole, so there is no rank to read from the shapes although an
            // alpha is given.
            ts.push_back(t(kRoot + x + ".lokr_w1", { 4, 6 }));
            ts.push_back(t(kRoot + x + ".lokr_w2", { 16, 8 }, DADE_TYPE_F16));
            ts.push_back(constant(kRoot + x + ".alpha", 8.0f));
        }
        files.push_back(file("lokr-whole", ts, meta16));
    }
    {
        std::vector<FixtureTensor> ts;
        for (const char * x : kLinear) {
            ts.push_back(t(kRoot + x + ".lokr_w1", { 4, 6 }));
            // The second factor is itself a rank-4 product, { 4, 8 } with { 16, 4 }, which gives
            // back the { 16, 8 } of the whole form. Here alpha 8 has a rank to go with: 8 / 4 = 2.
            ts.push_back(t(kRoot + x + ".lokr_w2_a", { 4, 8 }));
            ts.push_back(t(kRoot + x + ".lokr_w2_b", { 16, 4 }));
            ts.push_back(constant(kRoot + x + ".alpha", 8.0f));
        }
        files.push_back(file("lokr-pair", ts, meta16));
    }
    {
        // the three parts of a fused projection, and the same with part 1
        // missing (part 2 is then never reached)
        std::vector<FixtureTensor> all, gap;
        // The first part has no number, so the suffixes run "", ".1", ".2". Each up factor covers
        // 32 of the weight's 96 rows, while the input width 32 is common to all three.
        for (const char * part : { "", ".1", ".2" }) {
            const std::string base = "model." + kRoot + "qkv.weight" + part;
            std::vector<FixtureTensor> pair = { t(base + ".lora_up", { 4, 32 }), t(base + ".lora_down", { 32, 4 }) };
            all.insert(all.end(), pair.begin(), pair.end());
            if (std::string(part) != ".1") {
                gap.insert(gap.end(), pair.begin(), pair.end());
            }
        }
        files.push_back(file("qkv-parts", all));
        files.push_back(file("qkv-gap", gap));
    }
    {
        std::vector<FixtureTensor> ts;
        for (const LoraTarget & w : lora_wide_targets()) {
            // In the target's shape ne[0] is the input width and ne[1] the output width, the order
            // low_rank expects.
            low_rank(ts, w.name, w.ne[0], w.ne[1], 8, Keys::Runtime);
        }
        files.push_back(file("lr-wide", ts));
    }
    // shapes that do not fit their weight
    files.push_back(file("mismatch", { t(kRoot + "lin_f32.lora_up.weight", { 8, 48 }),
                                       t(kRoot + "lin_f32.lora_down.weight", { 60, 8 }) }));
    // Both factors agree on the rank and their outer sizes fit the weight, but a zero dimension
    // leaves them without elements.
    files.push_back(file("hostile-rank0", { t(kRoot + "lin_f32.lora_up.weight", { 0, 48 }),
                                            t(kRoot + "lin_f32.lora_down.weight", { 64, 0 }) }));
    // The outer sizes 64 and 48 fit; the inner ones, 4 and 8, do not match each other.
    files.push_back(file("hostile-ranks", { t(kRoot + "lin_f32.lora_up.weight", { 4, 48 }),
                                            t(kRoot + "lin_f32.lora_down.weight", { 64, 8 }) }));
    // One axis fits, 6 x 8 = 48, and the other misses by one: 5 x 13 = 65 against 64.
    files.push_back(file("hostile-lokr", { t(kRoot + "lin_f32.lokr_w1", { 5, 6 }),
                                           t(kRoot + "lin_f32.lokr_w2", { 13, 8 }) }));
    // factors of 2^20 elements each whose product claims 2^40
    files.push_back(file("hostile-huge", { t(kRoot + "lin_f32.lokr_w1", { 1024, 1024 }, DADE_TYPE_F16),
                                           t(kRoot + "lin_f32.lokr_w2", { 1024, 1024 }, DADE_TYPE_F16) }));
    // a two-element alpha is a tensor like any other
    files.push_back(file("alpha-pair", { t(kRoot + "lin_f32.lora_up.weight", { 8, 48 }),
                                         t(kRoot + "lin_f32.lora_down.weight", { 64, 8 }),
                                         constant(kRoot + "lin_f32.alpha", 4.0f, { 2 }) }));
    // The pair is well formed in each of these files, so only the metadata text differs. "8" is a
    // plain number, "8x" has a trailing letter, and "inf" and "nan" are spellings that the C
    // library's strtod family accepts.
    for (const char * bad : { "8", "8x", "-1", "inf", "nan" }) {
        files.push_back(file(std::string("meta-") + bad, { t(kRoot + "lin_f32.lora_up.weight", { 8, 48 }),
                                                           t(kRoot + "lin_f32.lora_down.weight", { 64, 8 }) },
                             { { "alpha", bad } }));
    }

    {
        // One Flux LoRA in two namings with the same values: each diffusers
        // tensor draws its values from its runtime twin's name. Parts of a
        // fused weight follow its rows: the double block's query, key and
        // value, the single block's query, key, value and MLP input; the
        // final modulation's up rows come in diffusers' order.
        struct Part {
            const char * runtime;    // weight name below the root, part suffix included
            const char * diffusers;  // module below "transformer."
            int64_t      in, outs;
        };
        // Parts of one weight must stay in the order of their rows, since the number in the
        // runtime name gives the position. For linear1 the rows are 0-31, 32-63 and 64-95, then
        // 96-159 for the MLP part.
        const Part parts[] = {
            { "double_blocks.0.img_attn.qkv.weight", "transformer_blocks.0.attn.to_q", 32, 32 },
            { "double_blocks.0.img_attn.qkv.weight.1", "transformer_blocks.0.attn.to_k", 32, 32 },
            { "double_blocks.0.img_attn.qkv.weight.2", "transformer_blocks.0.attn.to_v", 32, 32 },
            { "single_blocks.0.linear1.weight", "single_transformer_blocks.0.attn.to_q", 32, 32 },
            { "single_blocks.0.linear1.weight.1", "single_transformer_blocks.0.attn.to_k", 32, 32 },
            { "single_blocks.0.linear1.weight.2", "single_transformer_blocks.0.attn.to_v", 32, 32 },
            { "single_blocks.0.linear1.weight.3", "single_transformer_blocks.0.proj_mlp", 32, 64 },
            { "img_in.weight", "x_embedder", 16, 32 },
            // diffusers' continuous norm keeps scale before shift: the up
            // tensor's rows exchanged
            { "final_layer.adaLN_modulation.1.weight", "norm_out.linear", 32, 64 },
        };
        std::vector<FixtureTensor> runtime, diffusers;
        for (const Part & p : parts) {
            const std::string up   = "model." + kRoot + p.runtime + ".lora_up";
            const std::string down = "model." + kRoot + p.runtime + ".lora_down";
            runtime.push_back(t(up, { 4, p.outs }));
            runtime.push_back(t(down, { p.in, 4 }, DADE_TYPE_F16));
            FixtureTensor b = t(std::string("transformer.") + p.diffusers + ".lora_B.weight", { 4, p.outs });
            FixtureTensor a = t(std::string("transformer.") + p.diffusers + ".lora_A.weight", { p.in, 4 }, DADE_TYPE_F16);
            // B takes the up name and A the down name; crossing them would draw values for the
            // wrong factor. Shapes and types equal the twin's, so the stored values can agree as
            // well.
            b.value_name    = up;
            a.value_name    = down;
            // The row ranges are start and count: with 64 rows they read { 32, 32 } and then { 0,
            // 32 }, so the second half comes first. Output rows live in the up factor alone, which
            // is why the down factor needs no exchange.
            if (std::string(p.diffusers) == "norm_out.linear") {
                b.value_ne   = b.ne;
                b.value_rows = { { p.outs / 2, p.outs / 2 }, { 0, p.outs / 2 } };
            }
            diffusers.push_back(b);
            diffusers.push_back(a);
        }
        files.push_back(file("flux-runtime", runtime));
        files.push_back(file("flux-diffusers", diffusers));
    }

    FixtureSet set;
    set.name  = "lora";
    set.files = std::move(files);
    return { set };
}

}  // namespace dv_fixture
