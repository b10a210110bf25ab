// Settling an IDOL stage's parameters: the file's metadata, the declared
// dims and the tensor shapes, in that order of reading, and the rules the
// transformer needs of the result.
#include "idol/idol_gguf_meta.h"

#include "core/file_open.h"
#include "core/log.h"
#include "model_io/gguf_io.h"

#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace Idol {

// Positivity is tested first, so the remainder by num_heads and head_width() cannot divide by
// zero. num_refiner_blocks is not in the array: its upper bound follows separately, and the later
// test for at least two covers zero and negative values.
std::string Params::invalid() const {
    const std::pair<const char *, int64_t> dims[] = {
        { "q_token_length", q_token_length }, { "in_channels", in_channels },     { "cam_channels", cam_channels },
        { "cond_channels", cond_channels },   { "cond2_channels", cond2_channels }, { "num_blocks", num_blocks },
        { "num_heads", num_heads },           { "model_channels", model_channels },
    };
    for (const auto & d : dims) {
        if (d.second <= 0) {
            return "every dimension must be positive";
        }
    }
    for (const auto & d : dims) {
        if (d.second > kMaxDim) {
            return std::string(d.first) + " is " + std::to_string(d.second) + "; a dimension is at most " +
                   std::to_string(kMaxDim);
        }
    }
    if (num_refiner_blocks > kMaxDim) {
        return "num_refiner_blocks is " + std::to_string(num_refiner_blocks) + "; a dimension is at most " +
               std::to_string(kMaxDim);
    }
    if (cam_channels > in_channels) {
        return "the camera is packed into a row of in_channels";
    }
    if (model_channels % num_heads != 0) {
        return "model_channels must divide into num_heads";
    }
    // RePo::sections gives head_width / 6 pairs to each of two coordinates and the rest to the
    // third. A width of 64 gives 10, 10 and 12, which sum to its 32 pairs; at 6 each has one, and
    // at 4 the first two would be empty.
    if (head_width() % 2 != 0 || head_width() < 6) {
        return "rotary pairs need an even head width of at least 6 (RePo splits it in three)";
    }
    if (num_refiner_blocks < 2) {
        return "the camera MLP has num_refiner_blocks linears, and needs at least two";
    }
    const double mlp = double(mlp_ratio) * double(model_channels);
    // Written as a negated <= so that a NaN ratio is refused too. It has to stand before
    // mlp_width(), which casts the same product to int64_t; that cast is undefined for a product
    // too large to fit.
    if (!(mlp <= double(kMaxDim))) {
        return "the MLP is " + std::to_string(mlp) + " wide; a dimension is at most " + std::to_string(kMaxDim);
    }
    if (mlp_width() <= 0 || repo_width() <= 0) {
        return "the MLP and RePo hidden widths round to zero";
    }
    return {};
}

// end_block is exclusive and may equal first_block, so a stage with no joint block passes. A
// refiner has no joint blocks, and its range is not looked at.
std::string StageSpec::invalid(const Params & p) const {
    if (is_refiner) {
        return {};
    }
    if (first_block < 0 || end_block < first_block || end_block > p.num_blocks) {
        return "joint blocks [" + std::to_string(first_block) + ", " + std::to_string(end_block) +
               ") are outside 0.." + std::to_string(p.num_blocks);
    }
    return {};
}

} // namespace Idol

namespace zedudud::idol_stage {
namespace {

constexpr const char * kPrefix = "idol.denoiser.";

bool begins(const std::string & s, const char * p) {
    return s.compare(0, std::strlen(p), p) == 0;
}
bool ends(const std::string & s, const char * p) {
    const size_t n = std::strlen(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// The first value a dimension received stays.
void keep_first(DimMap & m, const char * name, int64_t v) {
    m.emplace(name, v);
}

} // namespace

// The block index at s[at...], saturated past the largest dimension so that
// validity refuses it; -1 without a digit there.
int64_t index_at(const std::string & s, size_t at) {
    if (at >= s.size() || s[at] < '0' || s[at] > '9') {
        return -1;
    }
    // For "noise_refiner.12.attn" and at = 14, v goes 1, 12 and the dot ends the run. Clamping at
    // each digit keeps v at 2^20 or less, so v * 10 cannot overflow however many digits follow. A
    // saturated index becomes a count of 2^20 + 1 in held_dims, one above what Params::invalid
    // allows.
    int64_t v = 0;
    for (size_t i = at; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = std::min<int64_t>(v * 10 + (s[i] - '0'), Idol::kMaxDim);
    }
    return v;
}

// The length 9 is repeated as a literal in the one_of calls and in the header's extern, so a new
// name means changing all of them. num_blocks is a name only the file's table has and mlp_channels
// only the frame's; the file's MLP width is derived from its mlp_ratio instead.
const char * const kFileDims[9]  = { "q_token_length", "in_channels", "cam_channels",       "model_channels",
                                     "cond_channels",  "cond2_channels", "num_heads", "num_refiner_blocks",
                                     "num_blocks" };
const char * const kFrameDims[9] = { "q_token_length", "in_channels", "cam_channels",       "model_channels",
                                     "cond_channels",  "cond2_channels", "num_heads", "num_refiner_blocks",
                                     "mlp_channels" };

GgufHeader::~GgufHeader() {
    if (ctx_ != nullptr) {
        gguf_free(ctx_);
    }
}

void GgufHeader::wrong_type(int64_t key, const std::string & expected, std::string & error) const {
    error = std::string("the file's ") + gguf_get_key(ctx_, key) + " is a " +
            gguf_type_name(gguf_get_kv_type(ctx_, key)) + ", not " + expected;
}

// Integers also fill real, so a ratio can be read from there whether the file wrote 4 or 4.0.
// Floats leave is_integer false, which is how 16.0 is turned down as a dimension. Strings,
// booleans and arrays reach the default branch.
bool GgufHeader::number(int64_t key, KvNumber & out, std::string & error) const {
    auto integer = [&](int64_t v) {
        out = { true, v, double(v) };
        return true;
    };
    switch (gguf_get_kv_type(ctx_, key)) {
        case GGUF_TYPE_UINT8: return integer(gguf_get_val_u8(ctx_, key));
        case GGUF_TYPE_INT8: return integer(gguf_get_val_i8(ctx_, key));
        case GGUF_TYPE_UINT16: return integer(gguf_get_val_u16(ctx_, key));
        case GGUF_TYPE_INT16: return integer(gguf_get_val_i16(ctx_, key));
        case GGUF_TYPE_UINT32: return integer(gguf_get_val_u32(ctx_, key));
        case GGUF_TYPE_INT32: return integer(gguf_get_val_i32(ctx_, key));
        // A value of 2^63 or more turns negative here, and read_denoiser_facts then refuses it as
        // not positive.
        case GGUF_TYPE_UINT64: return integer(int64_t(gguf_get_val_u64(ctx_, key)));
        case GGUF_TYPE_INT64: return integer(gguf_get_val_i64(ctx_, key));
        case GGUF_TYPE_FLOAT32: out = { false, 0, double(gguf_get_val_f32(ctx_, key)) }; return true;
        case GGUF_TYPE_FLOAT64: out = { false, 0, gguf_get_val_f64(ctx_, key) }; return true;
        default: wrong_type(key, "a number", error); return false;
    }
}

bool one_of(const std::string & name, const char * const * table, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (name == table[i]) {
            return true;
        }
    }
    return false;
}

void GgufHeader::reset(gguf_context * ctx) {
    if (ctx_ != nullptr) {
        gguf_free(ctx_);
    }
    ctx_ = ctx;
}

bool open_header(const std::string & path, GgufHeader & header, std::string & error) {
    header.reset(nullptr);
    if (!is_gguf_file(path)) {
        LOG_DEBUG("idol: '%s' has no header this reader opens; its key/values are not read", path.c_str());
        return true;
    }
    gguf_init_params params = {};
    // With no_alloc set and no ctx to fill, only the key/values and the tensor descriptions are
    // parsed; no tensor data is loaded.
    params.no_alloc         = true;
    params.ctx              = nullptr;
    std::string    why;
    const int      fd   = open_regular_file(path, &why);
    FILE *         file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr && fd >= 0) {
        close(fd);
    }
    header.reset(file != nullptr ? gguf_init_from_file_ptr(file, params) : nullptr);
    if (file != nullptr) {
        fclose(file);
    }
    if (header.get() == nullptr) {
        // a file that begins as GGUF and does not parse is broken, not silent
        std::vector<TensorStorage> records;
        std::string                reader;
        // The second reader runs only for its error text, when opening gave none; its records are
        // dropped. If it accepts the file, the message ends without a reason, but the load is
        // refused all the same.
        if (why.empty() && !read_gguf_file(path, records, &reader)) {
            why = reader;
        }
        error = "'" + path + "' begins as a GGUF file but its header does not parse" +
                (why.empty() ? std::string() : ": " + why);
        return false;
    }
    return true;
}

bool read_header(const std::string & path, std::string & error,
                 const std::function<bool(const GgufHeader &)> & read) {
    GgufHeader header;
    if (!open_header(path, header, error)) {
        return false;
    }
    // read borrows the header for the length of the call. The context is freed when this function
    // returns, so read must copy what it wants to keep.
    return header.get() == nullptr || read(header);
}

// The "idol.denoiser." keys of an opened header.
static bool read_denoiser_facts(const GgufHeader & header, FileFacts & facts, std::string & error);

bool read_file_facts(const std::string & path, FileFacts & facts, std::string & error) {
    return read_header(path, error, [&](const GgufHeader & header) { return read_denoiser_facts(header, facts, error); });
}

static bool read_denoiser_facts(const GgufHeader & header, FileFacts & facts, std::string & error) {
    const gguf_context * ctx = header.get();
    for (int64_t k = 0; k < gguf_get_n_kv(ctx); ++k) {
        const std::string key = gguf_get_key(ctx, k);
        if (!begins(key, kPrefix)) {
            continue;
        }
        const std::string name = key.substr(std::strlen(kPrefix));
        // Names this stage does not use are skipped before their value is read, so a string under
        // the same prefix cannot fail the load. read_frame_dims does the opposite and refuses an
        // unknown name.
        if (!one_of(name, kFileDims, 9) && name != "mlp_ratio" && name != "num_head_channels") {
            continue;
        }
        KvNumber v;
        if (!header.number(k, v, error)) {
            return false;
        }
        if (name == "mlp_ratio") {
            if (!(v.real > 0.0) || !std::isfinite(v.real)) {
                char text[64];
                snprintf(text, sizeof text, "%.6f", v.real);
                error = "the file's " + key + " is " + text + ", not a positive ratio";
                return false;
            }
            facts.mlp_ratio = v.real;
            continue;
        }
        if (!v.is_integer || v.integer <= 0) {
            error = "the file's " + key + " must be a positive integer";
            return false;
        }
        if (name == "num_head_channels") {
            facts.num_head_channels = v.integer;
        } else {
            facts.dims[name] = v.integer;
        }
    }
    return true;
}

bool read_frame_dims(const zedudud::StageShape & shape, DimMap & dims, std::string & error) {
    for (const auto & [name, value] : shape.dims) {
        if (!one_of(name, kFrameDims, 9)) {
            error = "dims names '" + name +
                    "', which IDOL does not read (it reads q_token_length, in_channels, cam_channels, model_channels, "
                    "cond_channels, cond2_channels, num_heads, num_refiner_blocks and mlp_channels)";
            return false;
        }
        if (value <= 0) {
            error = "dims '" + name + "' is " + std::to_string(value) + "; a dimension is a positive count";
            return false;
        }
        dims[name] = value;
    }
    return true;
}

// Extents are fastest first, so a linear's weight has its input width in ne[0] and its output
// width in ne[1]. That is why cond_embedder.weight gives cond_channels from ne[0] and
// model_channels from ne[1]. The names and shapes must stay in step with the block tree in
// idol_layers.cpp. A dimension whose tensors this stage lacks is simply absent from the result.
DimMap held_dims(const TensorStorageMap & stored, const std::string & prefix) {
    DimMap        out;
    const std::string p     = prefix + ".";
    int64_t       noise = -1, context = -1;
    for (const auto & [full, t] : stored) {
        if (!begins(full, p.c_str())) {
            continue;
        }
        const std::string rest  = full.substr(p.size());
        const bool        layer = begins(rest, "blocks.") || begins(rest, "noise_refiner.") ||
                           begins(rest, "context_refiner.");
        if (layer && ends(rest, ".attn.qkv.weight")) {
            keep_first(out, "model_channels", t.ne[0]);
        }
        if (layer && ends(rest, ".attn.q_norm.gamma")) {
            keep_first(out, "num_heads", t.ne[1]);
        }
        if (layer && ends(rest, ".mlp.mlp.0.weight")) {
            keep_first(out, "mlp_channels", t.ne[1]);
        }
        if (rest == "cond_embedder.weight") {
            keep_first(out, "cond_channels", t.ne[0]);
            keep_first(out, "model_channels", t.ne[1]);
        } else if (rest == "cond_embedder2.weight") {
            keep_first(out, "cond2_channels", t.ne[0]);
        } else if (rest == "input_layer.weight") {
            keep_first(out, "in_channels", t.ne[0]);
        } else if (rest == "out_layer.weight") {
            keep_first(out, "in_channels", t.ne[1]);
        } else if (rest == "cam_refiner.mlp.0.weight") {
            keep_first(out, "cam_channels", t.ne[0]);
        } else if (rest == "cam_out_layer.weight") {
            keep_first(out, "cam_channels", t.ne[1]);
        } else if (rest == "pos_pe") {
            keep_first(out, "q_token_length", t.ne[1]);
        }
        if (begins(rest, "noise_refiner.")) {
            noise = std::max(noise, index_at(rest, std::strlen("noise_refiner.")));
        } else if (begins(rest, "context_refiner.")) {
            context = std::max(context, index_at(rest, std::strlen("context_refiner.")));
        }
    }
    // Indices start at zero, so a highest index of 1 means two blocks. The noise refiner's count
    // is used when both refiners are present.
    if (noise >= 0) {
        out["num_refiner_blocks"] = noise + 1;
    } else if (context >= 0) {
        out["num_refiner_blocks"] = context + 1;
    }
    return out;
}

// Each source that names the dimension is put into text before the verdict, so a refusal shows
// them all, for example "model_channels disagrees between sources: its tensors say 1024, the
// file's idol.denoiser metadata says 1152". An optional dimension that nobody states leaves out as
// it came, which for resolve_params is the default in Params.
bool Sources::settle(const std::string & name, bool required, int64_t & out, std::string & error) const {
    const std::pair<const DimMap *, const char *> sources[] = {
        { &held, "its tensors say" }, { &frame, "the frame says" }, { &file, "the file's idol.denoiser metadata says" }
    };
    std::string text;
    bool        stated = false, disagree = false;
    int64_t     value  = 0;
    for (const auto & [map, label] : sources) {
        const auto it = map->find(name);
        if (it == map->end()) {
            continue;
        }
        text += (text.empty() ? "" : ", ") + std::string(label) + " " + std::to_string(it->second);
        if (!stated) {
            stated = true;
            value  = it->second;
        } else if (it->second != value) {
            disagree = true;
        }
    }
    if (disagree) {
        error = name + " disagrees between sources: " + text;
        return false;
    }
    if (!stated) {
        if (required) {
            error = name + " is stated by nothing this stage holds; declare it in the frame's dims";
            return false;
        }
        return true;
    }
    out = value;
    return true;
}

bool resolve_params(const Sources & in, bool refiner, Idol::Params & out, std::string & error) {
    Idol::Params p;
    // model_channels is settled ahead of the rest because the file's mlp_ratio only becomes a
    // width once it is multiplied by it.
    if (!in.settle("model_channels", true, p.model_channels, error)) {
        return false;
    }
    Sources s = in;
    if (s.mlp_ratio > 0.0) {
        // The ratio passes through float because Params stores it so, and the width must truncate
        // to the same integer as mlp_width(): 4.0 over 1024 is 4096. The result joins the file's
        // dims, where settle can compare it with the tensors and the frame.
        const double width = double(p.model_channels) * double(float(s.mlp_ratio));
        // a ratio past the bound cannot be a width; validity refuses it below
        s.file["mlp_channels"] = width < double(Idol::kMaxDim) * 2 ? int64_t(width) : Idol::kMaxDim * 2;
    }
    int64_t mlp = 0;
    // The refiner flag decides what is required. A refiner must know its two condition widths and
    // may leave the token, latent, camera and block counts at their defaults; for the other stages
    // it is the reverse. The chain stops at the first failure, whose message is then in error.
    if (!s.settle("num_heads", true, p.num_heads, error) ||
        !s.settle("num_refiner_blocks", true, p.num_refiner_blocks, error) ||
        !s.settle("mlp_channels", true, mlp, error) ||
        !s.settle("q_token_length", !refiner, p.q_token_length, error) ||
        !s.settle("in_channels", !refiner, p.in_channels, error) ||
        !s.settle("cam_channels", !refiner, p.cam_channels, error) ||
        !s.settle("num_blocks", !refiner, p.num_blocks, error) ||
        !s.settle("cond_channels", refiner, p.cond_channels, error) ||
        !s.settle("cond2_channels", refiner, p.cond2_channels, error)) {
        return false;
    }
    // num_heads is tested here because p.invalid() has not run yet and a zero would divide.
    if (s.num_head_channels > 0 && p.num_heads > 0 && s.num_head_channels != p.model_channels / p.num_heads) {
        error = "the file's num_head_channels is " + std::to_string(s.num_head_channels) + " but model_channels " +
                std::to_string(p.model_channels) + " over " + std::to_string(p.num_heads) + " heads is " +
                std::to_string(p.model_channels / p.num_heads) + ": this runner has one head width";
        return false;
    }
    if (mlp > Idol::kMaxDim) {
        error = "the settled dimensions cannot be built: mlp_channels is " + std::to_string(mlp) +
                "; a dimension is at most " + std::to_string(Idol::kMaxDim);
        return false;
    }
    // Without a ratio from the file, one is made that truncates back to mlp. The added quarter
    // keeps the rounding to float from landing just under the integer: for widths up to 2^20 that
    // rounding moves the product by about 1/16 at most. With 4096 over 1024 the ratio is 4.000244
    // and the product 4096.25, which truncates to 4096.
    const double ratio = s.mlp_ratio > 0.0 ? s.mlp_ratio : (double(mlp) + 0.25) / double(p.model_channels);
    p.mlp_ratio        = float(ratio);
    const double wide  = double(p.mlp_ratio) * double(p.model_channels);
    const int64_t width = wide < double(Idol::kMaxDim) * 2 ? int64_t(wide) : Idol::kMaxDim * 2;
    if (width != mlp) {
        char text[64];
        snprintf(text, sizeof text, "%.6f", ratio);
        error = std::string("mlp_ratio ") + text + " over " + std::to_string(p.model_channels) + " channels is " +
                std::to_string(width) + " wide; the stage settled " + std::to_string(mlp);
        return false;
    }
    const std::string why = p.invalid();
    if (!why.empty()) {
        error = "the settled dimensions cannot be built: " + why;
        return false;
    }
    out = p;
    return true;
}

} // namespace zedudud::idol_stage
