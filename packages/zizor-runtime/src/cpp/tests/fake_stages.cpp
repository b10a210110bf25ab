// Fake staged families: see fake_stages.h for what they answer and compute.

#include "fake_stages.h"

#include "dv_stage_impl.h"

#include "core/log.h"
#include "core/util.h"

#include "dade-backend.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>

namespace fake_stages {
namespace {

using zedudud::HostTensor;
using zedudud::ParamMap;
using zedudud::PrefixSet;

// Stands in for real model stages in tests: each fake logs the calls it gets, answers from a
// configurable set of capabilities and computes with simple arithmetic on its own parameters.
// install() puts the factories below into the family table, and Installed does so for a scope and
// then puts the former table back. The three fake classes pass most of their work to a Common
// member, which holds the parameters and writes the log. A fake copies caps() when it is made, so
// a test has to set them before the factory runs. The call log, the capabilities, the live
// parameters and the input note are process-wide and shared by all fakes.
std::string family_of(ModelVersion v) {
    for (const zedudud::StagedFamily & f : zedudud::kStagedFamilies) {
        if (f.version == v) {
            return f.name;
        }
    }
    return "";
}

// Searches the built-in table, not the one install() sets, so a changed row in the installed table
// has no effect here. The pointer refers into that table, and it is null for a version without a
// row, which callers have to handle.
const zedudud::StagedFamily * row_of(ModelVersion v) {
    for (const zedudud::StagedFamily & f : zedudud::kStagedFamilies) {
        if (f.version == v) {
            return &f;
        }
    }
    return nullptr;
}

// The separator depends on whether anything has been written yet, so {2, 3} gives "2,3" and an
// empty list gives an empty string.
std::string join_i64(const std::vector<int64_t> & v) {
    std::string out;
    for (int64_t x : v) {
        out += (out.empty() ? "" : ",") + std::to_string(x);
    }
    return out;
}

// An empty first entry leaves the output empty, so no comma follows it: {"", "a"} gives "a", while
// {"a", ""} gives "a,".
std::string join(const std::vector<std::string> & v) {
    std::string out;
    for (const std::string & s : v) {
        out += (out.empty() ? "" : ",") + s;
    }
    return out;
}

// What every fake shares: the recorded name, its caps, the declared
// parameters in a context of its own, and the formula's weight.
class Common {
  public:
    // caps_ is a snapshot: later changes to caps(), including reset(), do not reach a fake that
    // already exists. kind_ is initialised before the body runs, which record() relies on.
    Common(std::string kind, ModelVersion v) : kind_(std::move(kind)), version_(v), caps_(caps()) {
        record("made " + family_of(v));
    }
    // The names leave live_params() before the context that owns their tensors is freed, so the
    // shared map keeps no pointer into freed memory.
    ~Common() {
        for (const auto & kv : params_) {
            live_params().erase(kv.first);
        }
        if (ctx_) {
            dade_free(ctx_);
        }
        record("destroyed");
    }

    void record(const std::string & what) const { calls().push_back(kind_ + "." + what); }

    // The call is logged before the refusal is decided, so a refused question still shows up in
    // calls(). With refuse set to "plan", a denoiser asked to plan groups a and b logs
    // "denoiser.plan a,b", sets error to the reason and returns false. On success error is left as
    // it was.
    bool question(const char * name, std::string & error, const std::string & args = "") const {
        record(std::string(name) + (args.empty() ? "" : " " + args));
        if (caps_.refuse == name) {
            error = caps_.reason;
            return false;
        }
        return true;
    }

    // Creates one tensor for each stored entry under the prefix, then the extra ones. A "build"
    // throw happens after the log entry but before any state changes, so the destructor then finds
    // no parameters and no context.
    void declare(const TensorStorageMap & stored, const std::string & prefix, const zedudud::SharedWeights & w) {
        record("build prefix=" + prefix + (w ? " weights" : ""));
        if (caps_.throw_in == "build") {
            throw std::runtime_error(caps_.reason);
        }
        weights_ = w;
        // This is an upper bound: entries that are later skipped as undeclared are counted too.
        // The extra one keeps the context size above zero when nothing matches.
        size_t n = 0;
        for (const auto & kv : stored) {
            n += starts_with(kv.first, prefix) ? 1 : 0;
        }
        n += caps_.extra_params.size();
        // The size covers tensor descriptors only, with no room for their data. Until a buffer is
        // attached to a tensor, read_floats() gives zeros for it.
        dade_init_params params = { (n + 1) * dade_tensor_overhead(), nullptr, true };
        ctx_                    = dade_init(params);
        auto make               = [&](const std::string & name, dade_type type, std::vector<int64_t> shape) {
            // The override is looked up by full name and applies to stored and extra parameters
            // alike, so a fake can declare a shape that differs from the one in the file.
            const auto over = caps_.shape_override.find(name);
            if (over != caps_.shape_override.end()) {
                shape = over->second;
            }
            dade_tensor * t = dade_new_tensor(ctx_, type, (int) shape.size(), shape.data());
            dade_set_name(t, name.c_str());
            params_[name]      = t;
            // The same pointer goes into the shared map, where a later fake declaring the same
            // name replaces the entry.
            live_params()[name] = t;
        };
        for (const auto & kv : stored) {
            // A name in undeclared is in the file but gets no parameter, so get_param_tensors()
            // does not report it.
            if (!starts_with(kv.first, prefix) ||
                std::find(caps_.undeclared.begin(), caps_.undeclared.end(), kv.first) != caps_.undeclared.end()) {
                continue;
            }
            const TensorStorage & ts = kv.second;
            // At least one extent is taken, so a tensor stored with zero dimensions is declared as
            // one-dimensional.
            std::vector<int64_t>  shape(ts.ne, ts.ne + std::max(1, ts.n_dims));
            // DADE_TYPE_COUNT marks an entry without a conversion target, and such an entry keeps
            // its stored type.
            make(kv.first, ts.target_type != DADE_TYPE_COUNT ? ts.target_type : ts.type, shape);
        }
        for (const auto & [name, shape] : caps_.extra_params) {
            make(name, DADE_TYPE_F32, shape);
        }
    }

    // Adds to the caller's map without clearing it. The pointers belong to this fake's context and
    // are valid only until the fake is destroyed.
    void give_params(ParamMap & out) const {
        record("get_param_tensors");
        for (const auto & kv : params_) {
            out[kv.first] = kv.second;
        }
    }

    PrefixSet unheld() const { return PrefixSet(caps_.unheld.begin(), caps_.unheld.end()); }

    // The text value wins when it is not zero, then planned_bytes when it is not negative, so a
    // planned_bytes of 0 is a real answer. Only with neither set is the size worked out from the
    // stored tensors under the prefix.
    uint64_t planned(const TensorStorageMap & stored, const std::string & prefix) const {
        if (caps_.planned_bytes_text != 0) {
            return caps_.planned_bytes_text;
        }
        return caps_.planned_bytes >= 0 ? (uint64_t) caps_.planned_bytes
                                        : zedudud::whole_component_bytes(stored, prefix);
    }

    // The map is sorted by name, so the weight is the parameter whose name sorts first: "a.bias"
    // is used before "a.weight". It is read from the backend on each call and so follows whatever
    // has been loaded since. A fake without parameters uses a single 1.0, which makes the
    // multiplying form an identity.
    std::vector<float> w() const {
        return params_.empty() ? std::vector<float>{ 1.0f } : read_floats(params_.begin()->second);
    }

    // out[i] = a[i] * w[i mod |w|] (mul) or a[i] + w[i mod |w|].
    HostTensor apply(const HostTensor & a, bool mul, float add = 0.0f) const {
        const std::vector<float> wv = w();
        std::vector<float>       out((size_t) a.numel());
        // With a = {1, 2, 3}, w = {2, 10} and add = 0.5, the multiplying form gives {2.5, 20.5,
        // 6.5}, the third element wrapping back to w[0]. The adding form gives {3, 12, 5} and
        // ignores add.
        for (size_t i = 0; i < out.size(); ++i) {
            // The test for an empty weight avoids a modulo by zero when the first parameter has no
            // elements.
            const float wi = wv.empty() ? 0.0f : wv[i % wv.size()];
            out[i]         = mul ? a.data()[i] * wi + add : a.data()[i] + wi;
        }
        return HostTensor(a.shape(), std::move(out));
    }

    std::string                   kind_;
    ModelVersion                  version_;
    Caps                          caps_;
    dade_context *                ctx_ = nullptr;
    std::map<std::string, dade_tensor *> params_;
    zedudud::SharedWeights        weights_;
    std::vector<std::string>      shape_owns_;
    std::string                   prefix_;
};

// A denoiser whose arithmetic shows which input it was given: latents are multiplied by the
// weight, while a hop from an earlier stage has the weight added. Running a chain of fakes thus
// gives a result that depends on the order of the stages.
class FakeDenoiser : public zedudud::IStagedDenoiser {
  public:
    explicit FakeDenoiser(ModelVersion v) : c_("denoiser", v) {}

    bool read_file_metadata(const std::string &, std::string & e) override {
        return c_.question("read_file_metadata", e);
    }
    bool plan(const zedudud::StageShape & shape, std::string & e) override {
        // The owned groups are stored before the question is asked, so owns() reports them even
        // when the plan is refused.
        c_.shape_owns_ = shape.owns;
        return c_.question("plan", e, join(shape.owns));
    }
    bool check_weights(const TensorStorageMap &, const std::string & prefix, std::string & e) override {
        return c_.question("check_weights", e, prefix);
    }
    void build(dade_backend *, const TensorStorageMap & stored, const std::string & prefix,
               const zedudud::SharedWeights & w) override {
        c_.declare(stored, prefix, w);
    }
    void set_flash_attention_enabled(bool on) override { c_.record(std::string("flash ") + (on ? "on" : "off")); }
    void set_conv2d_direct_enabled(bool on) override { c_.record(std::string("conv2d ") + (on ? "on" : "off")); }
    void get_param_tensors(ParamMap & m, const std::string &) override { c_.give_params(m); }
    void set_attention_budget(uint64_t chunk, uint64_t max) override {
        c_.record("budget " + std::to_string(chunk) + " " + std::to_string(max));
    }
    const char * attention_path() const override {
        // The pointer refers to this fake's own copy of the capabilities, so it must not be used
        // after the fake is gone.
        return c_.caps_.attention_path.empty() ? nullptr : c_.caps_.attention_path.c_str();
    }
    int32_t patch_size() const override { return c_.caps_.patch_size; }
    int64_t hidden_size() const override { return c_.caps_.hidden_size; }
    int32_t hop_extra_rows() const override {
        const zedudud::StagedFamily * f = row_of(c_.version_);
        // A negative capability means unset and falls back to the family's row, then to 0 when
        // there is no row. An explicit 0 therefore overrides a family that has extra rows.
        return c_.caps_.hop_extra_rows >= 0 ? c_.caps_.hop_extra_rows : f ? f->hop_extra_rows : 0;
    }
    bool owns(const std::string & group) const override {
        // A non-empty list in the capabilities replaces the planned groups entirely; the two are
        // not merged. With neither set, for instance before plan(), no group is owned.
        const auto & list = c_.caps_.owns.empty() ? c_.shape_owns_ : c_.caps_.owns;
        for (const std::string & g : list) {
            if (g == group) {
                return true;
            }
        }
        return false;
    }
    bool reads_condition_layout() const override { return c_.caps_.condition_layout; }
    bool serves_keyframes() const override { return c_.caps_.keyframes; }
    bool reads_flow_shifts() const override { return c_.caps_.flow_shifts; }
    bool reads_target_timestep() const override { return c_.caps_.target_timestep; }
    PrefixSet unheld_prefixes(const std::string &) const override { return c_.unheld(); }
    uint64_t  planned_bytes(const TensorStorageMap & s, const std::string & p) const override {
        return c_.planned(s, p);
    }
    uint64_t hop_bytes(const zedudud::StagedGeometry & g) const override {
        // One row per latent position plus the extra rows, at four bytes a value. A 4 x 4 latent
        // with 1 extra row and a hidden size of 8 gives 17 x 8 x 4 = 544 bytes. The patch size
        // plays no part.
        return (uint64_t) (g.latent_w * g.latent_h + hop_extra_rows()) * (uint64_t) c_.caps_.hidden_size * 4;
    }
    std::string shape_json() const override { return ",\"fake\":\"denoiser\""; }
    HostTensor  compute(int threads, const zedudud::StagedGeometry &, const zedudud::StagedDenoiserInputs & in) override {
        c_.record("compute threads=" + std::to_string(threads));
        return formula(in);
    }
    bool hands_hop_on_device() const override { return c_.caps_.hands_hop; }
    bool compute_into(int threads, const zedudud::StagedGeometry &, const zedudud::StagedDenoiserInputs & in,
                      dade_tensor * out) override {
        c_.record("compute_into threads=" + std::to_string(threads));
        const HostTensor r = formula(in);
        // The output tensor must be exactly as large as the result in single-precision floats. An
        // empty result or another size returns false and leaves the tensor untouched.
        if (r.empty() || (size_t) r.numel() * 4 != dade_nbytes(out)) {
            return false;
        }
        dade_backend_tensor_set(out, r.data(), 0, dade_nbytes(out));
        return true;
    }
    bool reads_layer_kv() const override { return c_.caps_.layer_kv; }
    std::pair<int32_t, int32_t> kv_layers() const override { return { c_.caps_.kv_first, c_.caps_.kv_end }; }
    bool        reads_context_constants() const override { return c_.caps_.context_constants; }
    bool        denoises_clips() const override { return c_.caps_.clips; }
    std::string refuse_geometry(const zedudud::StagedGeometry &) const override { return c_.caps_.geometry_refusal; }
    bool        embedders_read_context() const override { return c_.caps_.embedders_read_context; }
    bool        epilogue_reads_sound() const override { return c_.caps_.epilogue_sound; }
    bool        reads_guidance() const override { return c_.caps_.guidance; }
    bool        reads_image_slots() const override { return c_.caps_.image_slots; }
    bool        read_request(const std::string &, std::string & e) override { return c_.question("read_request", e); }
    std::vector<zedudud::NamedOutput> take_extra_outputs() override {
        c_.record("take_extra_outputs");
        return c_.caps_.extra_outputs;
    }

  private:
    static size_t count(const zedudud::SharedTensors & t) { return t ? t->size() : 0; }

    // Logs the sizes of what arrived before looking at the refusal, so a failed compute still
    // leaves a record of its inputs. The first input present decides the result, in the order
    // latents, device hop, host hop; with none of them the answer is empty.
    HostTensor formula(const zedudud::StagedDenoiserInputs & in) const {
        std::string seen = "inputs x=" + std::to_string(in.x.numel()) + " hop=" + std::to_string(in.hop.numel()) +
                           " device=" + (in.device_hop ? "1" : "0") + " k=" + std::to_string(count(in.kv_k)) +
                           " v=" + std::to_string(count(in.kv_v)) + " contexts=" +
                           std::to_string(count(in.context_constants)) + " slots=" + std::to_string(in.image_slots.numel()) +
                           " skip=" + std::to_string(in.skip_layers.size());
        if (inputs_note()) {
            // The first pair of parentheses fetches the stored function and the second calls it,
            // which the check above makes valid.
            seen += " " + inputs_note()();
        }
        c_.record(seen);
        if (c_.caps_.refuse == "compute") {
            // With an empty reason the failure is silent: nothing is logged and the caller sees
            // only the empty tensor.
            if (!c_.caps_.reason.empty()) {
                LOG_ERROR("%s", c_.caps_.reason.c_str());
            }
            return HostTensor();
        }
        if (!in.x.empty()) {
            // Only the first timestep is used, as an offset: x = 3 with weight 2 and timestep 0.5
            // gives 6.5.
            return c_.apply(in.x, true, in.timestep.empty() ? 0.0f : in.timestep.data()[0]);
        }
        if (in.device_hop) {
            const std::vector<float> hop = read_floats(in.device_hop);
            // The device hop comes back as a flat list, so the result is one-dimensional whatever
            // the tensor's extents were. A host hop keeps its shape.
            return c_.apply(HostTensor({ (int64_t) hop.size() }, hop), false);
        }
        return in.hop.empty() ? HostTensor() : c_.apply(in.hop, false);
    }

  public:

  private:
    Common c_;
};

// A conditioner that can be fed in several ways and logs which inputs reached it. check_weights(),
// set_vision_tower() and build() pass state along through its fields, so their order matters.
class FakeConditioner : public zedudud::IStagedConditioner {
  public:
    FakeConditioner(ModelVersion v, const std::string & role) : c_("conditioner", v) { c_.record("role " + role); }

    bool read_file_metadata(const std::string &, std::string & e) override {
        return c_.question("read_file_metadata", e);
    }
    bool plan(const zedudud::StageShape & shape, std::string & e) override {
        return c_.question("plan", e, join(shape.owns));
    }
    bool check_weights(const TensorStorageMap &, const std::string & prefix, std::string & e) override {
        // build() is given no prefix, so it uses the one kept here. check_weights() has to come
        // first for the declared parameters to be the ones under that prefix.
        c_.prefix_ = prefix;
        return c_.question("check_weights", e, prefix);
    }
    void build(dade_backend *, const TensorStorageMap & stored, ModelVersion, const zedudud::SharedWeights & w) override {
        c_.declare(stored, c_.prefix_, w);
        // The answer is settled at build time from the request and the capability. A
        // set_vision_tower() call after build() does not change what vision_tower() reports, and
        // before build() it reports false.
        vision_ = vision_asked_ && c_.caps_.vision_tower_found;
    }
    void set_flash_attention_enabled(bool on) override { c_.record(std::string("flash ") + (on ? "on" : "off")); }
    void get_param_tensors(ParamMap & m) override { c_.give_params(m); }
    void set_attention_budget(uint64_t chunk, uint64_t max) override {
        c_.record("budget " + std::to_string(chunk) + " " + std::to_string(max));
    }
    const char * attention_path() const override {
        return c_.caps_.attention_path.empty() ? nullptr : c_.caps_.attention_path.c_str();
    }
    bool owns(const std::string &) const override { return false; }
    bool emits_context() const override { return c_.caps_.emits_context; }
    bool output_is_context_slice() const override { return c_.caps_.context_slice; }
    bool reads_named_inputs() const override { return c_.caps_.reads_named_inputs; }
    std::string  phase() const override {
        // An empty phase means the interface's own default rather than an empty answer.
        return c_.caps_.phase.empty() ? zedudud::IStagedConditioner::phase() : c_.caps_.phase;
    }
    const char * output_name() const override {
        return c_.caps_.output_name.empty() ? nullptr : c_.caps_.output_name.c_str();
    }
    std::string result_json() const override { return c_.caps_.result_json; }
    bool        read_request(const std::string &, std::string & e) override { return c_.question("read_request", e); }
    std::vector<zedudud::NamedOutput> take_extra_outputs() override {
        c_.record("take_extra_outputs");
        return c_.caps_.extra_outputs;
    }
    bool set_vision_tower(bool on, std::string & e) override {
        c_.record(std::string("set_vision_tower ") + (on ? "on" : "off"));
        // A request to turn the tower on that this fake cannot build goes to the interface's
        // default implementation, which gives the answer and any error. Turning it off skips both
        // this test and the refusal, so it succeeds.
        if (on && !c_.caps_.vision_tower_buildable) {
            return zedudud::IStagedConditioner::set_vision_tower(on, e);
        }
        if (on && c_.caps_.refuse == "set_vision_tower") {
            e = c_.caps_.reason;
            return false;
        }
        // Reached only when the request is accepted, so a refused one leaves the earlier choice in
        // place.
        vision_asked_ = on;
        return true;
    }
    bool        vision_tower() const override { return vision_; }
    PrefixSet   unheld_prefixes(const std::string &) const override { return c_.unheld(); }
    uint64_t    planned_bytes(const TensorStorageMap & s, const std::string & p) const override { return c_.planned(s, p); }
    bool accepts(const zedudud::StagedConditionerInputs &, std::string & e) const override {
        return c_.question("accepts", e);
    }
    std::string shape_json() const override { return ",\"fake\":\"conditioner\""; }
    // The source of the context is the first that applies: the hidden state unchanged, the hidden
    // state plus the weight, the first reference image plus the weight, or the bytes of the prompt
    // plus the weight.
    DiffusionCondition encode(int threads, const ConditionerParams & p, zedudud::StagedConditionerInputs & in) override {
        c_.record("encode threads=" + std::to_string(threads));
        std::string seen = "inputs hidden=" + std::to_string(in.hidden.numel()) +
                           " head=" + std::to_string(in.context_head.numel()) + " pixels=";
        for (const HostTensor & t : in.ref_pixels) {
            seen += "[" + join_i64(t.shape()) + "]";
        }
        seen += " sizes=";
        for (const auto & [w, h] : in.ref_sizes) {
            seen += std::to_string(w) + "x" + std::to_string(h) + ";";
        }
        seen += " named=";
        for (const auto & kv : in.named_inputs) {
            seen += kv.first + ";";
        }
        // the parameters point at the inputs' own lists
        seen += std::string(" params=") + (p.ref_images == &in.ref_pixels ? "pixels" : "-") +
                (p.ref_sizes == &in.ref_sizes ? ",sizes" : "") + " prompt=" + p.text + " width=" +
                std::to_string(p.width) + " height=" + std::to_string(p.height) + " clip=" +
                std::to_string(p.clip_skip);
        // The log entry is complete before the hidden state may be moved out below, so its element
        // count is that of the input as received.
        c_.record(seen);
        DiffusionCondition out;
        if (c_.caps_.refuse == "compute") {
            if (!c_.caps_.reason.empty()) {
                LOG_ERROR("%s", c_.caps_.reason.c_str());
            }
            return out;
        }
        if (c_.caps_.pass_through) {
            // This takes the tensor out of the caller's inputs, so in.hidden must not be read
            // after the call. The other branches only read their source.
            out.c_crossattn = std::move(in.hidden);
        } else if (!in.hidden.empty()) {
            out.c_crossattn = c_.apply(in.hidden, false);
        } else if (!in.ref_pixels.empty()) {
            out.c_crossattn = c_.apply(in.ref_pixels[0], false);
        } else {
            // Each byte of the prompt becomes one float. With the default weight of 1, "ab" gives
            // 97 and 98 here and {98, 99} as the context.
            std::vector<float> bytes(p.text.begin(), p.text.end());
            // An empty prompt becomes one zero, so the context still has one element, equal to the
            // first weight.
            if (bytes.empty()) {
                bytes.push_back(0.0f);
            }
            // The length is read before the vector is moved. Reading it within the call would
            // depend on the order in which the arguments are evaluated.
            const int64_t n = (int64_t) bytes.size();
            out.c_crossattn = c_.apply(HostTensor({ n }, std::move(bytes)), false);
        }
        // The 64-bit values are narrowed to int, so they have to fit in that type. Without tokens,
        // c_ids_c stays as it was constructed.
        if (!c_.caps_.tokens.empty()) {
            out.c_ids_c = dv::Tensor<int>({ (int64_t) c_.caps_.tokens.size() },
                                          std::vector<int>(c_.caps_.tokens.begin(), c_.caps_.tokens.end()));
        }
        return out;
    }

  private:
    Common c_;
    bool   vision_asked_ = false;
    bool   vision_       = false;
};

// One class serves as image autoencoder, audio decoder and latent upscaler. The kind given at
// construction is the prefix of its log entries and tells the three apart in calls().
class FakeAutoencoder : public zedudud::IStagedAutoencoder {
  public:
    FakeAutoencoder(const std::string & kind, ModelVersion v, int32_t scale) : c_(kind, v), scale_(scale) {}

    bool check_weights(const TensorStorageMap &, const std::string & prefix, std::string & e) override {
        return c_.question("check_weights", e, prefix);
    }
    void build(dade_backend *, const TensorStorageMap & stored, const std::string & prefix, bool decode_only,
               ModelVersion, const zedudud::SharedWeights & w) override {
        c_.record(std::string("decode_only ") + (decode_only ? "true" : "false"));
        c_.declare(stored, prefix, w);
    }
    void set_flash_attention_enabled(bool on) override { c_.record(std::string("flash ") + (on ? "on" : "off")); }
    void set_conv2d_direct_enabled(bool on) override { c_.record(std::string("conv2d ") + (on ? "on" : "off")); }
    bool set_conv3d_direct_enabled(bool on) override {
        c_.record(std::string("conv3d ") + (on ? "on" : "off"));
        // The result is whether the direct path is now in use, so turning it off returns false
        // even where the capability is set.
        return on && c_.caps_.conv3d;
    }
    void      get_param_tensors(ParamMap & m) override { c_.give_params(m); }
    // A negative capability means unset and gives the scale passed to the constructor, while an
    // explicit 0 is returned as it is.
    int32_t   scale_factor() const override { return c_.caps_.scale_factor >= 0 ? c_.caps_.scale_factor : scale_; }
    PrefixSet unheld_prefixes(const std::string &) const override { return c_.unheld(); }
    HostTensor encode(int, const HostTensor & in, const dv_tiling_params_t &) override { return coded(in); }
    HostTensor decode(int, const HostTensor & in, const dv_tiling_params_t &) override {
        HostTensor out = coded(in);
        if (out.empty() || c_.caps_.decode_shape.empty()) {
            return out;
        }
        std::vector<float> v(out.data(), out.data() + out.numel());
        // The values are cut off or padded with zeros to fill the requested shape. Four values
        // decoded to a shape of {2, 3} keep their order and gain two zeros at the end.
        v.resize((size_t) dv::tensor_numel(c_.caps_.decode_shape), 0.0f);
        return HostTensor(c_.caps_.decode_shape, std::move(v));
    }
    // Adds the weight where encode() and decode() multiply by it, and does not go through coded(),
    // so a refused "compute" has no effect here.
    HostTensor upscale(int, const HostTensor & in) override { return c_.apply(in, false); }
    bool       streams_rows() const override { return c_.caps_.streams_rows; }
    bool       streams_frames() const override { return c_.caps_.streams_frames; }
    bool decode_rows(int, const HostTensor &, const dv_tiling_params_t &, const RowsCallback & rows) override {
        // The latent is not used: what arrives at the callback comes from the configured
        // deliveries alone.
        return deliver(rows);
    }
    bool decode_frames(int, const HostTensor &, const dv_tiling_params_t &, const FramesCallback & frames) override {
        return deliver(frames);
    }
    bool read_file_metadata(const std::string &, std::string & e) override {
        return c_.question("read_file_metadata", e);
    }
    int32_t     hop_samples() const override { return c_.caps_.hop_samples; }
    int32_t     sample_rate() const override { return c_.caps_.sample_rate; }
    std::string sound_latent_refusal(const std::vector<int64_t> &) const override { return c_.caps_.sound_refusal; }
    HostTensor  encode_waveform(int, const HostTensor & in) override {
        c_.record("encode_waveform " + zedudud::i64_array_json(in.shape()));
        // A hop size below 1 is raised to 1, which keeps the division on the next line valid.
        const int64_t hop  = std::max<int64_t>(1, c_.caps_.hop_samples);
        // The first extent counts samples, and a partial hop at the end is dropped: 1000 samples
        // at a hop of 480 make 2 hops. The delta moves the count away from that; with -2 here no
        // hop is left and the answer is empty.
        const int64_t hops = in.shape()[0] / hop + c_.caps_.encode_hops_delta;
        HostTensor    all  = coded(in);
        if (all.empty() || hops < 1) {
            return {};
        }
        // Each hop holds 2 x 32 = 64 values. A waveform with fewer values than that leaves zeros
        // at the end, and one with more is cut off, so the data always fits the shape returned
        // below.
        std::vector<float> v((size_t) (hops * 64), 0.0f);
        std::copy(all.data(), all.data() + std::min<int64_t>(all.numel(), hops * 64), v.begin());
        return HostTensor({ hops, 2, 32 }, std::move(v));
    }

  private:
    // Serves both rows and frames, since both callbacks take a tensor, a start and a count. The
    // start and count are passed on as configured and are not compared with the shape.
    template <typename Callback> bool deliver(const Callback & on) {
        for (const Caps::Delivery & d : c_.caps_.deliveries) {
            // The product starts at 1, so a delivery with an empty shape carries a single value,
            // and one with a zero extent carries none.
            int64_t n = 1;
            for (int64_t e : d.shape) {
                n *= e;
            }
            std::vector<float> v((size_t) n);
            for (int64_t i = 0; i < n; ++i) {
                // A repeating pattern of 300 values from -0.1 up to 299 / 255 - 0.1, about 1.07.
                // It goes past both ends of the range 0 to 1, so code that clamps pixels has
                // something to clamp.
                v[(size_t) i] = (float) ((7 * i) % 300) / 255.0f - 0.1f;
            }
            // A false from the callback ends the stream at once, and the remaining deliveries are
            // not made.
            if (!on(HostTensor(d.shape, std::move(v)), d.at, d.count)) {
                return false;
            }
        }
        // This answer applies after every delivery was accepted, so a decoder can also report
        // failure at the very end of a stream.
        return c_.caps_.stream_answer;
    }

    // A refused "compute" logs its reason (none when empty) and answers nothing.
    HostTensor coded(const HostTensor & in) const {
        if (c_.caps_.refuse == "compute") {
            if (!c_.caps_.reason.empty()) {
                LOG_ERROR("%s", c_.caps_.reason.c_str());
            }
            return {};
        }
        return c_.apply(in, true);
    }

    Common  c_;
    int32_t scale_;
};

std::unique_ptr<zedudud::IStagedDenoiser> make_denoiser(ModelVersion v) {
    return std::make_unique<FakeDenoiser>(v);
}
// IDOL chooses its conditioner by role and has none for the others.
std::unique_ptr<zedudud::IStagedConditioner> make_conditioner(ModelVersion v, const std::string & role) {
    if (v == VERSION_IDOL && role != "tr" && role != "oct" && role != "gsd" && role != "vis" && role != "mat") {
        return nullptr;
    }
    return std::make_unique<FakeConditioner>(v, role);
}
std::unique_ptr<zedudud::IStagedAutoencoder> make_autoencoder(ModelVersion v) {
    const zedudud::StagedFamily * f = row_of(v);
    // A version without a row in the built-in table gets a scale of 0, which scale_factor()
    // returns unless the capabilities set one.
    return std::make_unique<FakeAutoencoder>("autoencoder", v, f ? f->latent_scale : 0);
}
std::unique_ptr<zedudud::IStagedAutoencoder> make_audio_decoder(ModelVersion v) {
    return std::make_unique<FakeAutoencoder>("audio_decoder", v, 0);
}
std::unique_ptr<zedudud::IStagedAutoencoder> make_upscaler(int64_t channels) {
    auto a = std::make_unique<FakeAutoencoder>("upscaler", VERSION_LTXAV, 0);
    // The channel count is only logged, after the constructor's own "made" entry; it does not
    // affect the fake.
    calls().push_back("upscaler.channels " + std::to_string(channels));
    return a;
}

}  // namespace

// Returns a reference to a function that callers can assign. While it is empty, a denoiser's log
// entry holds just the input sizes.
std::function<std::string()> & inputs_note() {
    static std::function<std::string()> note;
    return note;
}

// Holds the parameters of fakes that are still alive, by full name, so a test can reach a tensor
// without holding the fake. declare() adds the entries and the destructor of Common removes them.
std::map<std::string, dade_tensor *> & live_params() {
    static std::map<std::string, dade_tensor *> m;
    return m;
}

// The reference lets a test edit the settings in place; they take effect for fakes made
// afterwards.
Caps & caps() {
    static Caps c;
    return c;
}

std::vector<std::string> & calls() {
    static std::vector<std::string> v;
    return v;
}

// Clears the capabilities and the log only. The input note stays set, and live_params() is left
// alone because its entries belong to fakes that may still exist.
void reset() {
    caps() = Caps{};
    calls().clear();
}

void install() {
    // Starts from the built-in table rather than the one in force, so installing twice gives the
    // same result as installing once.
    std::vector<zedudud::StagedFamily> rows(std::begin(zedudud::kStagedFamilies), std::end(zedudud::kStagedFamilies));
    for (zedudud::StagedFamily & f : rows) {
        f.make_denoiser    = make_denoiser;
        f.make_autoencoder = make_autoencoder;
        // The rows' flags still refuse the stages a family lacks.
        f.make_conditioner = make_conditioner;
        // Replaced only where the row already has one, so a family without an audio decoder still
        // lacks it after the install.
        if (f.make_audio_decoder) {
            f.make_audio_decoder = make_audio_decoder;
        }
    }
    zedudud::set_staged_families(std::move(rows));
    zedudud::set_latent_upscaler_factory(make_upscaler);
}

// The current table and upscaler factory are saved in the initialiser list, before install() in
// the body replaces them. In the other order the fakes themselves would be saved and later
// restored.
Installed::Installed() : rows_(zedudud::staged_families()), upscaler_(zedudud::latent_upscaler_factory()) {
    install();
}

// Puts back what was in force at construction, so nested scopes unwind correctly when they end in
// reverse order. Fakes already made are not affected.
Installed::~Installed() {
    zedudud::set_staged_families(std::move(rows_));
    zedudud::set_latent_upscaler_factory(upscaler_);
}

// The result always has one entry per element. It is all zeros when the tensor has no buffer yet
// or has a type other than the two handled below, so zeros do not prove that zeros were stored.
std::vector<float> read_floats(dade_tensor * t) {
    std::vector<float> out((size_t) dade_nelements(t));
    if (!t->buffer || out.empty()) {
        return out;
    }
    if (t->type == DADE_TYPE_F32) {
        dade_backend_tensor_get(t, out.data(), 0, out.size() * 4);
    } else if (t->type == DADE_TYPE_F16) {
        // Half-precision data is fetched at two bytes an element into a temporary and then
        // widened.
        std::vector<dade_fp16_t> h(out.size());
        dade_backend_tensor_get(t, h.data(), 0, h.size() * 2);
        dade_fp16_to_fp32_row(h.data(), out.data(), (int64_t) out.size());
    }
    return out;
}

// Builds the capabilities from a flat JSON object. Keys that are absent take either the value Caps
// starts with or the literal given here, and a literal replaces the default of the struct. The
// result is only returned, so the caller has to assign it to caps() for it to take effect.
Caps caps_from_json(const std::string & json) {
    using namespace dvproto;
    Caps c;
    c.refuse                 = json_string(json, "refuse", "");
    c.reason                 = json_string(json, "reason", c.reason);
    c.throw_in               = json_string(json, "throwIn", "");
    c.patch_size             = json_i32(json, "patchSize", c.patch_size);
    c.hidden_size            = json_i64(json, "hiddenSize", c.hidden_size);
    c.hop_extra_rows         = json_i32(json, "hopExtraRows", c.hop_extra_rows);
    c.scale_factor           = json_i32(json, "scaleFactor", c.scale_factor);
    c.hands_hop              = json_bool(json, "handsHop", false);
    c.owns                   = json_string_array(json, "owns");
    c.flow_shifts            = json_bool(json, "flowShifts", false);
    c.target_timestep        = json_bool(json, "targetTimestep", false);
    c.condition_layout       = json_bool(json, "conditionLayout", false);
    c.keyframes              = json_bool(json, "keyframes", false);
    c.vision_tower_buildable = json_bool(json, "visionTowerBuildable", false);
    c.vision_tower_found     = json_bool(json, "visionTowerFound", true);
    c.conv3d                 = json_bool(json, "conv3d", false);
    c.planned_bytes          = json_i64(json, "plannedBytes", -1);
    const std::string big    = json_string(json, "plannedBytesText", "");
    if (!big.empty()) {
        // The value travels as decimal text and is parsed as unsigned, so it can exceed what the
        // signed plannedBytes holds. A text of "0" has the same effect as no text, since planned()
        // takes 0 as unset.
        c.planned_bytes_text = strtoull(big.c_str(), nullptr, 10);
    }
    c.attention_path         = json_string(json, "attentionPath", "");
    c.unheld                 = json_string_array(json, "unheld");
    c.undeclared             = json_string_array(json, "undeclared");
    for (const std::string & obj : json_object_array(json, "extraParams")) {
        c.extra_params.emplace_back(json_string(obj, "name", ""), json_i64_array(obj, "shape"));
    }
    for (const std::string & obj : json_object_array(json, "shapeOverride")) {
        // When the same name appears more than once, the last shape replaces the earlier ones.
        c.shape_override[json_string(obj, "name", "")] = json_i64_array(obj, "shape");
    }
    c.layer_kv               = json_bool(json, "layerKv", false);
    c.kv_first               = json_i32(json, "kvFirst", 0);
    c.kv_end                 = json_i32(json, "kvEnd", 0);
    c.context_constants      = json_bool(json, "contextConstants", false);
    c.clips                  = json_bool(json, "clips", false);
    c.geometry_refusal       = json_string(json, "refuseGeometry", "");
    c.embedders_read_context = json_bool(json, "embeddersReadContext", true);
    c.epilogue_sound         = json_bool(json, "epilogueSound", false);
    c.guidance               = json_bool(json, "readsGuidance", true);
    c.image_slots            = json_bool(json, "readsImageSlots", false);
    c.streams_rows           = json_bool(json, "streamsRows", false);
    c.streams_frames         = json_bool(json, "streamsFrames", false);
    c.stream_answer          = json_bool(json, "streamAnswer", true);
    c.decode_shape           = json_i64_array(json, "decodeShape");
    c.hop_samples            = json_i32(json, "hopSamples", c.hop_samples);
    c.sample_rate            = json_i32(json, "sampleRate", c.sample_rate);
    c.sound_refusal          = json_string(json, "soundRefusal", c.sound_refusal);
    c.encode_hops_delta      = json_i64(json, "encodeHopsDelta", c.encode_hops_delta);
    for (const std::string & obj : json_object_array(json, "deliveries")) {
        Caps::Delivery d;
        d.at    = json_i64(obj, "at", 0);
        d.count = json_i64(obj, "count", 0);
        d.shape = json_i64_array(obj, "shape");
        // The order of the array is kept, and it is the order in which the callback receives the
        // deliveries.
        c.deliveries.push_back(std::move(d));
    }
    c.emits_context      = json_bool(json, "emitsContext", true);
    c.context_slice      = json_bool(json, "contextSlice", false);
    c.reads_named_inputs = json_bool(json, "readsNamedInputs", false);
    c.output_name        = json_string(json, "outputName", "");
    c.result_json        = json_string(json, "resultJson", "");
    c.tokens             = json_i64_array(json, "tokens");
    c.phase              = json_string(json, "phase", "");
    c.pass_through       = json_bool(json, "passThrough", false);
    for (const std::string & obj : json_object_array(json, "extraOutputs")) {
        zedudud::NamedOutput o;
        o.name  = json_string(obj, "name", "");
        o.shape = json_i64_array(obj, "shape");
        o.f16   = json_bool(obj, "f16", false);
        // The data is sized from the shape so that the two agree. The values then rise by a
        // quarter from -1: -1, -0.75, -0.5, -0.25, 0 and so on, each exact in half precision too
        // while the index is small.
        o.data.resize((size_t) dv::tensor_numel(o.shape));
        for (size_t i = 0; i < o.data.size(); ++i) {
            o.data[i] = 0.25f * (float) i - 1.0f;
        }
        c.extra_outputs.push_back(std::move(o));
    }
    return c;
}

// Takes its arguments by value and moves them in, so a caller can write the lists inline. Other
// members of the shape keep their defaults.
zedudud::StageShape shape(std::vector<zedudud::BlockRange> ranges, std::vector<std::string> owns,
                          std::map<std::string, int64_t> dims) {
    zedudud::StageShape s;
    s.ranges = std::move(ranges);
    s.owns   = std::move(owns);
    s.dims   = std::move(dims);
    return s;
}

}  // namespace fake_stages
