// The "ltx-2.5" text stages: a Gemma layer range with its projection slice,
// or a range of one connector's blocks. Which of the three a stage is
// follows from the one block list its shape declares, never from the role
// it is loaded under.
#include "dv_stage_ltx.h"

#include "dv_stage.h"
#include "dv_stage_flux.h"

#include "core/log.h"
#include "model/te/llm.h"
#include "tokenizers/gemma_tokenizer.h"

namespace zedudud {
namespace {

// Runs one slice of the text chain: either Gemma layers followed by their share of the projection,
// or blocks of one connector. Calls must come in the order plan, check_weights, build, encode:
// plan settles the kind, the range and the owned groups, check_weights replaces the assumed widths
// with the file's, and build creates runners from both. held decides which stored tensors belong
// to the stage, and both the load and the size estimate follow it. Between Gemma stages two things
// travel, the residual stream as the condition and the running projection sum as contextHead.
const char * const kGemmaPrefix      = "text_encoders.llm";
const char * const kProjectionPrefix = "text_embedding_projection";
constexpr int32_t  kGemmaLayers      = 48;
constexpr int32_t  kConnectorBlocks  = 8;

std::string num(int64_t v) {
    return std::to_string(v);
}

// A string shorter than the prefix compares unequal, so no length test is needed here.
bool starts(const std::string & s, const std::string & p) {
    return s.compare(0, p.size(), p) == 0;
}

bool ends(const std::string & s, const std::string & p) {
    // The length test must come first: the unsigned subtraction would wrap for a string shorter
    // than the suffix.
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The stored extents of name; empty when the file holds none.
std::vector<int64_t> extents(const TensorStorageMap & stored, const std::string & name) {
    const auto it = stored.find(name);
    if (it == stored.end()) {
        return {};
    }
    // A negative dimension count is taken as 0, so the end pointer cannot fall before the start.
    // Extents keep the stored order, which for the weights read below is input width first, then
    // output width.
    return std::vector<int64_t>(it->second.ne, it->second.ne + std::max<int32_t>(it->second.n_dims, 0));
}

}  // namespace

LtxConditioner::~LtxConditioner() = default;

bool LtxConditioner::plan(const StageShape & shape, std::string & error) {
    const BlockRange * gemma = shape.range("gemma_layers");
    const BlockRange * video = shape.range("video_connector");
    const BlockRange * audio = shape.range("audio_connector");
    // Each comparison counts as 0 or 1, so the sum is the number of lists declared; none and two
    // or more are both refused.
    if ((gemma != nullptr) + (video != nullptr) + (audio != nullptr) != 1) {
        error = "an ltx-2.5 text stage declares exactly one of gemma_layers, video_connector or audio_connector";
        return false;
    }
    if (gemma != nullptr) {
        if (gemma->total != kGemmaLayers) {
            error = "gemma_layers declares " + num(gemma->total) + " layers; Gemma 4 12B has 48";
            return false;
        }
        kind           = "gemma_layers";
        block_begin    = gemma->begin;
        block_end      = gemma->end;
        total          = gemma->total;
        owns_embed     = shape.owns_group("embed");
        owns_norm      = shape.owns_group("norm");
        owns_proj_bias = shape.owns_group("proj_bias");
        if (block_begin >= block_end) {
            error = "this text stage runs no layers";
            return false;
        }
        // Ownership must match the position both ways: a stage [0, 24) without embed is refused,
        // and so is [24, 48) with it.
        if (owns_embed != (block_begin == 0)) {
            error = "the first text stage embeds the prompt, so it and no other owns 'embed'";
            return false;
        }
        // Two equalities in one test: norm and proj_bias go together, and they go with the range
        // that ends at 48. So [24, 48) needs both and [0, 24) must have neither.
        if (owns_proj_bias != owns_norm || (block_end == kGemmaLayers) != owns_norm) {
            error = "the last text stage normalises the last layer and adds the projection biases, so it and no other "
                    "owns 'norm' and 'proj_bias'";
            return false;
        }
        return true;
    }
    const BlockRange * r = video != nullptr ? video : audio;
    // The list's own name becomes the kind, which connector_prefix later compares to choose the
    // tensor names.
    kind                 = r->list;
    block_begin          = r->begin;
    block_end            = r->end;
    total                = r->total;
    owns_registers       = shape.owns_group("registers");
    if (total != kConnectorBlocks) {
        error = kind + " declares " + num(total) + " layers; LTX-2.5's connectors have " + num(kConnectorBlocks);
        return false;
    }
    if (block_begin >= block_end) {
        error = "this connector stage runs no layers";
        return false;
    }
    if (owns_registers != (block_begin == 0)) {
        error = "the first connector stage appends the learnable registers, so it and no other owns 'registers'";
        return false;
    }
    // The width and the 32 heads are provisional; check_weights overwrites both from the file. The
    // register count and the block range stay as set here.
    spec = Ltx25::ConnectorSpec{ video != nullptr ? 4096 : 2048, 32, 128, kConnectorBlocks, block_begin, block_end,
                                 false, true };
    return true;
}

bool LtxConditioner::check_weights(const TensorStorageMap & stored, const std::string &, std::string & error) {
    if (kind != "gemma_layers") {
        // the shape the connector's graph assumes, from the file: a head
        // count that leaves a remainder or an odd head width would abort it
        const std::string B = connector_prefix() + ".transformer_1d_blocks." + num(block_begin) + ".attn1.";
        const auto        q = extents(stored, B + "to_q.weight");
        const auto        g = extents(stored, B + "to_gate_logits.weight");
        if (q.size() != 2 || q[0] != q[1] || g.size() != 2 || g[0] != q[0]) {
            error = "the file holds no square " + B + "to_q.weight with its " + B + "to_gate_logits.weight";
            return false;
        }
        // The gate has one output per head, so its second extent is the head count. A width of
        // 4096 with 32 heads gives 128 per head and passes; with 30 heads it leaves a remainder of
        // 16 and is refused.
        const int64_t dim = q[0], heads = g[1];
        if (heads < 1 || dim % heads != 0 || (dim / heads) % 2 != 0) {
            error = "the connector width " + num(dim) + " does not split into " + num(heads) +
                    " heads of an even width";
            return false;
        }
        if (owns_registers && extents(stored, connector_prefix() + ".learnable_registers") !=
                                  std::vector<int64_t>{ dim, spec.num_registers }) {
            error = "the first connector stage needs " + connector_prefix() + ".learnable_registers [" + num(dim) +
                    ", " + num(spec.num_registers) + "]";
            return false;
        }
        spec.dim   = dim;
        spec.heads = heads;
        return true;
    }
    const std::string P = std::string(kProjectionPrefix) + ".";
    const auto        v = extents(stored, P + "video_aggregate_embed.weight");
    const auto        a = extents(stored, P + "audio_aggregate_embed.weight");
    // The projection reads the stage's states side by side, one per layer plus the embedding when
    // owned. plan has already refused an empty range, so this divisor is at least 1.
    const int64_t     S = states();
    // Both projections read the same states, so their input widths must be equal. Zero is tested
    // separately because it divides evenly and would give a width of 0.
    if (v.size() != 2 || a.size() != 2 || v[0] != a[0] || v[0] % S != 0 || v[0] == 0) {
        error = "the text projection slice must be [" + num(S) + " x width, video] and [" + num(S) +
                " x width, audio] for the " + num(S) + " states of layers [" + num(block_begin) + ", " +
                num(block_end) + ")";
        return false;
    }
    // For layers [0, 24) with the embedding there are 25 states, so an input width of 96000 gives
    // 96000 / 25 = 3840.
    gemma_width = v[0] / S;
    video_dim   = v[1];
    audio_dim   = a[1];
    if (owns_proj_bias && (extents(stored, P + "video_aggregate_embed.bias") != std::vector<int64_t>{ video_dim } ||
                           extents(stored, P + "audio_aggregate_embed.bias") != std::vector<int64_t>{ audio_dim })) {
        error = "the last text stage needs the projection biases [" + num(video_dim) + "] and [" + num(audio_dim) + "]";
        return false;
    }
    return true;
}

// Tells whether this stage loads the named tensor. It relies on the fields plan sets, and a change
// here alters what build skips and what planned_bytes counts together.
bool LtxConditioner::held(const std::string & name) const {
    if (kind == "gemma_layers") {
        if (starts(name, std::string(kProjectionPrefix) + ".")) {
            // Every Gemma stage has its own slice of the projection weights, but the biases belong
            // to the last alone; added at each stage, they would enter the running sum more than
            // once.
            return !ends(name, ".bias") || owns_proj_bias;
        }
        const std::string M = std::string(kGemmaPrefix) + ".model.";
        if (!starts(name, M)) {
            return false;
        }
        const int32_t layer = block_index(name, ".model.layers.");
        if (layer >= 0) {
            return block_begin <= layer && layer < block_end;
        }
        if (starts(name, M + "embed_tokens.")) {
            return owns_embed;
        }
        return starts(name, M + "norm.") && owns_norm;
    }
    const std::string C = connector_prefix() + ".";
    if (name == C + "learnable_registers") {
        return spec.block_begin == 0;
    }
    // The prefix is tested before the block number because both connectors number their blocks
    // under the same inner name; without it, an audio block 3 would pass for the video
    // connector's.
    const int32_t b = starts(name, C) ? block_index(name, "transformer_1d_blocks.") : -1;
    return b >= 0 && spec.block_begin <= b && b < spec.block_end;
}

std::string LtxConditioner::connector_prefix() const {
    return std::string("model.diffusion_model.") +
           (kind == "video_connector" ? "video_embeddings_connector" : "audio_embeddings_connector");
}

void LtxConditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion,
                           const SharedWeights & weights) {
    // Emptied first so that a second build does not keep names from an earlier file.
    unheld.clear();
    for (const auto & [name, t] : stored) {
        // Only tensors under these three roots are listed, by full name; other tensors in the file
        // are not recorded as unheld.
        if ((starts(name, "model.diffusion_model") || starts(name, kGemmaPrefix) || starts(name, kProjectionPrefix)) &&
            !held(name)) {
            unheld.insert(name);
        }
    }
    if (kind != "gemma_layers") {
        connector = std::make_shared<Ltx25::ConnectorStageRunner>(backend, stored, connector_prefix(), weights, spec);
        return;
    }
    // The norm flag fills both final positions, so the last two stage options switch on together
    // and only for the range ending at layer 48.
    const LLM::LLMStageSpec stage{ true, total, block_begin, block_end, owns_embed, true, owns_norm, owns_norm };
    text_model = std::make_shared<LLM::LLMRunner>(LLM::LLMArch::GEMMA4_12B, backend, stored, kGemmaPrefix, false,
                                                  weights, stage);
    projection = std::make_shared<Ltx25::ProjectionSliceRunner>(backend, stored, kProjectionPrefix, weights, states(),
                                                                gemma_width, video_dim, audio_dim, owns_proj_bias);
    // Every Gemma stage needs the tokenizer, not just the first, because encode derives the ids,
    // the mask and the valid token count from the prompt each time.
    tokenizer  = Ltx25::host_gemma_tokenizer();
}

void LtxConditioner::set_flash_attention_enabled(bool on) {
    // build fills either the connector or the Gemma runners, so the null tests pick the kind;
    // before build the call changes nothing.
    if (connector) {
        connector->flash_attn_enabled = on;
    }
    if (text_model) {
        text_model->flash_attn_enabled = on;
    }
}

void LtxConditioner::get_param_tensors(ParamMap & params) {
    if (connector) {
        connector->block.get_param_tensors(params, connector_prefix());
    }
    if (text_model) {
        text_model->get_param_tensors(params);
    }
    if (projection) {
        projection->slice.get_param_tensors(params, kProjectionPrefix);
    }
}

const char * LtxConditioner::attention_path() const {
    // A Gemma stage has no path to report here and answers null.
    return connector ? connector->attention_path : nullptr;
}

bool LtxConditioner::owns(const std::string & group) const {
    return group == "embed"       ? owns_embed
           : group == "norm"      ? owns_norm
           : group == "proj_bias" ? owns_proj_bias
           : group == "registers" ? owns_registers
                                  : false;
}

bool LtxConditioner::emits_context() const {
    return kind == "gemma_layers" ? owns_norm : spec.block_end == spec.num_layers;
}

uint64_t LtxConditioner::planned_bytes(const TensorStorageMap & stored, const std::string &) const {
    uint64_t sum = 0;
    for (const auto & [name, t] : stored) {
        // held is tested first, so tensors of other stages add nothing. If the sum would overflow,
        // the answer is kNoFit rather than a small wrapped number.
        if (held(name) && __builtin_add_overflow(sum, stored_tensor_bytes(t), &sum)) {
            return kNoFit;
        }
    }
    return sum;
}

// Checks only what the input shapes can show. Whether contextHead covers as many tokens as the
// prompt is known after tokenizing, so encode tests that.
bool LtxConditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    if (kind == "gemma_layers") {
        if (owns_embed) {
            if (!in.hidden.empty() || !in.context_head.empty()) {
                error = "embeds the prompt itself; it cannot also continue from hidden states or a contextHead";
                return false;
            }
            return true;
        }
        if (in.hidden.shape() != std::vector<int64_t>{ gemma_width, Ltx25::kTextTokens }) {
            error = "needs hidden [" + num(gemma_width) + ", 1024]: the residual stream the text stage before it answered";
            return false;
        }
        if (in.context_head.dim() != 2 || in.context_head.shape(0) != video_dim + audio_dim) {
            error = "needs contextHead [" + num(video_dim + audio_dim) +
                    ", n]: the projection's sum over the states before it";
            return false;
        }
        return true;
    }
    if (!in.context_head.empty()) {
        error = "is an ltx-2.5 connector stage; contextHead reaches nothing";
        return false;
    }
    if (in.hidden.dim() != 2 || in.hidden.shape(0) != spec.dim) {
        error = "needs hidden [" + num(spec.dim) + ", n]: " +
                (spec.block_begin == 0 ? "the text chain's slice of the projection" : "the connector's hop");
        return false;
    }
    const int64_t T = in.hidden.shape(1);
    // The first connector stage takes bare text tokens and appends registers itself, so 1023
    // tokens pass and 1024 are refused.
    if (spec.block_begin == 0 && T >= Ltx25::kTextTokens) {
        error = "was sent " + num(T) + " text tokens; LTX-2.5's connectors take fewer than 1024";
        return false;
    }
    // Later stages receive a sequence already filled with registers. With 128 registers, 1024 and
    // 1152 tokens pass, while 1100 leaves a remainder of 76 and is refused.
    if (spec.block_begin != 0 && (T < Ltx25::kTextTokens || T % spec.num_registers != 0)) {
        error = "was sent a " + num(T) + "-token hop; the connector runs on whole register blocks of 1024 or more";
        return false;
    }
    return true;
}

std::vector<NamedOutput> LtxConditioner::take_extra_outputs() {
    // The outputs are handed over, so a second call before the next encode returns none.
    return std::move(extra_outputs);
}

std::string LtxConditioner::shape_json() const {
    // The text opens with a comma because it continues a JSON object already begun by the caller.
    return ",\"ranges\":[" + range_json(kind, block_begin, block_end, total) + "]," +
           owns_json(*this, { "embed", "norm", "proj_bias", "registers" });
}

DiffusionCondition LtxConditioner::encode(int threads, const ConditionerParams & params,
                                          StagedConditionerInputs & in) {
    // Cleared before any early return, so a failed run cannot leave the previous prompt's
    // contextHead to be taken.
    extra_outputs.clear();
    DiffusionCondition c;
    if (connector) {
        c.c_crossattn = connector->compute(threads, in.hidden);
        return c;
    }
    if (!text_model) {
        return {};
    }
    Ltx25::TextPrompt prompt;
    std::string       why;
    if (!Ltx25::tokenize_prompt(*tokenizer, params.text, &prompt, &why)) {
        // one line, so the registry's reply quotes the reason
        LOG_ERROR("ltx-2.5 text stage: the prompt did not tokenize to %lld tokens: %s", (long long) Ltx25::kTextTokens,
                  why.c_str());
        return {};
    }
    const int64_t V = prompt.valid_tokens;
    const int     S = states();
    // The running sum has one column per valid token, so its length must match this prompt's. With
    // widths 4096 and 2048 and 37 valid tokens it must be [6144, 37]; a sum from a prompt of
    // another length cannot be added to.
    if (!owns_embed && in.context_head.shape() != std::vector<int64_t>{ video_dim + audio_dim, V }) {
        LOG_ERROR("ltx-2.5 text stage: the contextHead covers %lld tokens and this prompt has %lld",
                  (long long) (in.context_head.dim() == 2 ? in.context_head.shape(1) : 0), (long long) V);
        return {};
    }
    const dv::Tensor<int>   ids({ Ltx25::kTextTokens }, std::vector<int>(prompt.ids.begin(), prompt.ids.end()));
    const dv::Tensor<float> mask = Ltx25::text_attention_mask(prompt.attention_mask);
    dv::Tensor<float> answer = text_model->compute(threads, ids, mask, {}, {}, true, true, {}, {},
                                                   owns_embed ? dv::Tensor<float>() : in.hidden, dv::Tensor<int>());
    // The copy below works on raw pointers, so the extents are confirmed before any offset is
    // computed from them.
    if (answer.shape() != std::vector<int64_t>{ int64_t(S) * gemma_width, Ltx25::kTextTokens }) {
        LOG_ERROR("ltx-2.5 text stage: layers [%d, %d) answered %lld floats for %d states", block_begin, block_end,
                  (long long) answer.numel(), S);
        return {};
    }
    // the residual stream after the stage's last layer, which the next
    // Gemma stage continues from, taken before the normalisation writes
    // over the states
    std::vector<float> last;
    const int64_t      W = gemma_width, rows = int64_t(S) * W;
    if (!owns_norm) {
        last.resize(size_t(W * Ltx25::kTextTokens));
        for (int64_t t = 0; t < Ltx25::kTextTokens; ++t) {
            // Each token holds its S states in a row, and the last one is wanted. With 25 states
            // of 3840, token 2 begins at 2 * 96000 = 192000 and its last state 92160 further on,
            // at 284160; it is written to 7680.
            std::copy_n(answer.data() + t * rows + (S - 1) * W, W, last.data() + t * W);
        }
    }
    dv::Tensor<float> result =
        projection->compute(threads, Ltx25::normalize_states(std::move(answer), S, prompt), in.context_head);
    if (result.empty()) {
        return {};
    }
    // On the last stage the sum is complete and is itself the context, so no contextHead is
    // produced.
    if (owns_norm) {
        c.c_crossattn = std::move(result);
        return c;
    }
    c.c_crossattn = dv::Tensor<float>({ W, Ltx25::kTextTokens }, std::move(last));
    // The sum so far travels beside the residual stream; the next Gemma stage needs both, the one
    // as in.context_head and the other as in.hidden.
    extra_outputs.push_back(NamedOutput{ "contextHead", result.values(), result.shape(), false });
    return c;
}

std::unique_ptr<IStagedConditioner> make_ltx_conditioner(ModelVersion, const std::string &) {
    // A new object has an empty layer range, so plan must succeed before check_weights or build is
    // called.
    return std::make_unique<LtxConditioner>();
}

}  // namespace zedudud
