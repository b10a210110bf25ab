// The fixtures of Ming-Image's and LLaDA-Image's text stacks: LLaDA-Image's
// query former, text projection and SigVQ at reduced sizes under their
// names, the set of a whole LLaDA-Image conditioner, and a reduced
// Ming-Image encoder whose two language models come from the language-model
// records, renamed to sit where the encoder's tree puts them.
#include "halden_fixtures.h"

namespace dv_fixture {

namespace {

// Lists the tensors of two image models' text stacks, each put together from a language-model
// listing and a few extra layers. For LLaDA-Image the query former, projection and SigVQ parts are
// built on their own and then appended behind the language model, so each can also be had alone.
// For Ming-Image two language models are moved to new roots and joined by projections. Widths must
// agree across the parts, which is why the records pass them on to one another.
void linear(std::vector<FixtureTensor> & out, const std::string & name, int64_t in, int64_t outw,
            dade_type type = DADE_TYPE_F32) {
    out.push_back({ name + ".weight", { in, outw }, Fill::Weight, type });
    out.push_back({ name + ".bias", { outw }, Fill::Bias });
}

// The language-model tensors with root + ".model." taken to root + ".",
// the token table dropped when asked.
std::vector<FixtureTensor> text_model_at(const LLMFixture & f, const std::string & root, bool embed) {
    std::vector<FixtureTensor> out;
    const std::string          from = root + ".model.";
    // Taken by value, since the name is rewritten before the tensor is stored.
    for (FixtureTensor t : llm_text_tensors(f, root)) {
        // Cuts by length, so each name must start with root + ".model.": with root "te.backbone",
        // "te.backbone.model.norm.weight" becomes "te.backbone.norm.weight".
        t.name = root + "." + t.name.substr(from.size());
        // Compared after the rename, hence without ".model." in the name.
        if (embed || t.name != root + ".embed_tokens.weight") {
            out.push_back(t);
        }
    }
    return out;
}

} // namespace

std::vector<FixtureTensor> query_former_tensors(const LLaDAImageFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const int64_t              E = f.width;
    out.push_back({ prefix + ".meta_queries", { E, f.queries }, Fill::Embedding });
    const std::string b = prefix + ".query_blocks.0.";
    // Query, key and value are fused into 3 * E outputs. The names end in "_weight" and "_bias"
    // without a dot, so the linear helper cannot make them, and the weight has a type of its own
    // in the record.
    out.push_back({ b + "cross_attn.in_proj_weight", { E, 3 * E }, Fill::Weight, f.in_proj_type });
    out.push_back({ b + "cross_attn.in_proj_bias", { 3 * E }, Fill::Bias });
    linear(out, b + "cross_attn.out_proj", E, E);
    linear(out, b + "mlp.fc1", E, f.qf_intermediate);
    linear(out, b + "mlp.fc2", f.qf_intermediate, E);
    return out;
}

// Here the four attention projections are separate matrices. With tp_layers at zero only the final
// projector is left.
std::vector<FixtureTensor> text_projection_tensors(const LLaDAImageFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const int64_t              E = f.width;
    for (int64_t i = 0; i < f.tp_layers; ++i) {
        const std::string l = prefix + ".layers." + std::to_string(i) + ".";
        for (const char * proj : { "q_proj", "k_proj", "v_proj", "out_proj" }) {
            linear(out, l + "self_attn." + proj, E, E);
        }
        linear(out, l + "mlp.fc1", E, f.tp_intermediate);
        linear(out, l + "mlp.fc2", f.tp_intermediate, E);
    }
    linear(out, prefix + ".projector", E, f.tp_output);
    return out;
}

std::vector<FixtureTensor> sigvq_tensors(const LLaDAImageFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out;
    const int64_t              H = f.vq_hidden;
    const std::string          p = prefix + ".";
    // One row per grid cell: a vq_grid of 4 gives 16 positions.
    out.push_back({ p + "visual.embeddings.position_embedding.weight", { H, f.vq_grid * f.vq_grid }, Fill::Embedding });
    out.push_back({ p + "vqmodel.quantize.embedding.weight", { f.vq_code_dim, f.vq_codes }, Fill::Embedding });
    // Has as many rows as the quantizer's codebook above, so one code index fits both tables.
    out.push_back({ p + "prior_token_embedding.weight", { f.vq_prior, f.vq_codes }, Fill::Embedding });
    // A convolution kernel, with the three colour channels as input and H as output.
    out.push_back({ p + "visual.patch_embed.proj.weight", { f.vq_patch, f.vq_patch, 3, H }, Fill::Fan, DADE_TYPE_F16 });
    out.push_back({ p + "visual.patch_embed.proj.bias", { H }, Fill::Bias });
    for (int64_t i = 0; i < f.vq_layers; ++i) {
        const std::string b = p + "visual.blocks." + std::to_string(i) + ".";
        for (const char * norm : { "norm1", "norm2" }) {
            out.push_back({ b + norm + ".weight", { H }, Fill::NormOne });
            out.push_back({ b + norm + ".bias", { H }, Fill::Bias });
        }
        linear(out, b + "attn.qkv", H, 3 * H);
        linear(out, b + "attn.proj", H, H);
        linear(out, b + "mlp.fc1", H, f.vq_intermediate);
        linear(out, b + "mlp.fc2", f.vq_intermediate, H);
    }
    // The 1 x 1 kernel acts as a linear layer from H down to the codebook's width.
    out.push_back({ p + "vqmodel.quant_conv.weight", { 1, 1, H, f.vq_code_dim }, Fill::Fan, DADE_TYPE_F16 });
    out.push_back({ p + "vqmodel.quant_conv.bias", { f.vq_code_dim }, Fill::Bias });
    linear(out, p + "prior_projector.net.0.proj", f.vq_prior, f.vq_prior);
    linear(out, p + "prior_projector.net.2", f.vq_prior, f.vq_prior);
    return out;
}

// Takes its hidden size from f.width, the width the query former and the text projection are built
// on, so the three fit together.
LLMFixture llada_image_llm_fixture(const LLaDAImageFixture & f) {
    LLMFixture llm  = llm_expert_fixture("llada2_moe");
    llm.hidden_size = f.width;
    llm.vocab_size  = 156900;
    llm.embed_type  = DADE_TYPE_F16;
    return llm;
}

// Only the language model sits under "text_encoders.llm"; the other parts have top-level names.
// Without with_sigvq the set simply ends after the text projection.
std::vector<FixtureTensor> llada_image_tensors(const LLaDAImageFixture & f, bool with_sigvq) {
    std::vector<FixtureTensor> out = llm_text_tensors(llada_image_llm_fixture(f), "text_encoders.llm");
    const std::vector<FixtureTensor> former     = query_former_tensors(f, "queryformer");
    const std::vector<FixtureTensor> projection = text_projection_tensors(f, "text_projection");
    out.insert(out.end(), former.begin(), former.end());
    out.insert(out.end(), projection.begin(), projection.end());
    if (with_sigvq) {
        const std::vector<FixtureTensor> vq = sigvq_tensors(f, "sigvq");
        out.insert(out.end(), vq.begin(), vq.end());
    }
    return out;
}

// Shrinks both language models while each keeps the structure of its base record. The backbone is
// 32 wide and the connector 24, so projections are needed between them.
MingImageFixture ming_image_fixture() {
    MingImageFixture f;
    f.backbone                       = llm_expert_fixture("bailing_moe");
    f.backbone.num_layers            = 20;
    f.backbone.hidden_size           = 32;
    f.backbone.intermediate_size     = 48;
    f.backbone.moe_intermediate_size = 16;
    f.backbone.vocab_size            = 157184;
    f.backbone.embed_type            = DADE_TYPE_F16;
    f.connector                      = llm_fixture("qwen2");
    f.connector.num_layers           = 2;
    f.connector.hidden_size          = 24;
    f.connector.intermediate_size    = 40;
    // The connector is fed by proj_in rather than by token ids, so it needs no token table.
    f.connector.embed                = false;
    return f;
}

std::vector<FixtureTensor> ming_image_tensors(const MingImageFixture & f, const std::string & prefix) {
    std::vector<FixtureTensor> out = text_model_at(f.backbone, prefix + ".backbone", true);
    const std::vector<FixtureTensor> connector = text_model_at(f.connector, prefix + ".connector", false);
    out.insert(out.end(), connector.begin(), connector.end());
    const int64_t Hb = f.backbone.hidden_size;
    out.push_back({ prefix + ".query_tokens_dict.16x16", { Hb, f.queries }, Fill::Embedding });
    // Leads from the backbone's width into the connector's, and proj_out from there to
    // caption_dim; with the record above proj_in is { 32, 24 }.
    linear(out, prefix + ".proj_in", Hb, f.connector.hidden_size);
    linear(out, prefix + ".proj_out", f.connector.hidden_size, f.caption_dim);
    // A second road that goes past the connector: three backbone widths side by side, 3 * 32 = 96
    // here, are normed and projected straight to diffusion_dim. The norm has no bias.
    out.push_back({ prefix + ".proj_directvlm.0.weight", { 3 * Hb }, Fill::NormOne });
    linear(out, prefix + ".proj_directvlm.1", 3 * Hb, f.diffusion_dim);
    return out;
}

} // namespace dv_fixture
