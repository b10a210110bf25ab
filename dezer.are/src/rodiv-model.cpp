// The model object, the architecture factory, the common hyper-parameter
// step, the model queries with the load description, and the public model
// functions.
//
// The factory knows every architecture name of the file format; a name whose
// class is not part of this build is refused with its own message, so a file
// is never loaded by the wrong class.
#include "rodiv-model.h"
#include "models/hy-v4-flash-engram.h"

#include "dade-alloc.h"
#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-ops-basic.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

static const char * const k_type_names[] = {
    "?B", "14M", "17M", "22M", "33M", "47M", "60M", "70M", "80M", "109M", "137M", "140M", "149M", "160M", "190M",
    "220M", "230M", "250M", "256M", "270M", "335M", "350M", "360M", "395M", "410M", "450M", "475M", "558M", "700M",
    "770M", "780M", "950M", "0.3B", "0.5B", "0.6B", "0.8B", "1B", "1.2B", "1.3B", "1.4B", "1.5B", "1.6B", "1.7B",
    "1.8B", "2B", "2.6B", "2.8B", "2.9B", "3B", "4B", "6B", "6.9B", "7B", "8B", "9B", "10B", "11B", "12B", "13B",
    "14B", "15B", "16B", "20B", "26B", "27B", "30B", "31B", "32B", "34B", "35B", "36B", "40B", "65B", "70B", "120B",
    "142B", "236B", "290B", "314B", "405B", "456B", "671B", "0.1B", "0.4B", "0.8B", "1.5B", "A1.7B", "A2.7B", "8x7B",
    "8x22B", "16x12B", "16x3.8B", "10B+128x3.66B", "57B.A14B", "816B.A42B", "78B.A3.5B", "17Bx16E (Scout)",
    "17Bx128E (Maverick)", "A13B", "1B.A400M", "3B.A800M", "7B.A1B", "8B.A1B", "7.9B.A1.3B", "12B.A2.5B", "16B.A1B",
    "21B.A3B", "24B.A2B", "26B.A4B", "30B.A3B", "31B.A3.5B", "32B.A9B", "35B.A3B", "48B.A3B", "75B.A9B", "80B.A3B",
    "A3B", "100B.A6B", "102B.A12B", "106B.A12B", "118B.A8B", "120B.A12B", "122B.A10B", "124B.A5.1B", "196B.A11B",
    "230B.A10B", "428B.A23B", "235B.A22B", "288B.A19B", "300B.A47B", "310B.A15B", "355B.A32B", "397B.A17B",
    "685B.A37B", "744B.A40B", "2.8T.A50B", "320B.A18B", "E2B", "E4B",
};

// Turns a size label into its index in the table, so "14M" gives 1. The search starts at 1 because
// index 0 is the "?B" placeholder, and 0 is also the answer for a label that is not listed. Some
// labels occur twice; the lower index wins, so "0.8B" gives 35. Reordering the table changes the
// numbers that callers hold.
llm_type llm_type_by_name(const char * name) {
    const size_t n = sizeof(k_type_names) / sizeof(k_type_names[0]);
    for (size_t t = 1; t < n; ++t) {
        if (strcmp(k_type_names[t], name) == 0) {
            return llm_type(t);
        }
    }
    return 0;
}

const char * llm_type_name(llm_type type) {
    // The type is an integer that may hold any value, so both ends are checked before the table is
    // indexed. The test for values below 1 comes first, because a negative number cast to size_t
    // would be huge, and 0 shares the "?B" answer.
    if (type < 1 || size_t(type) >= sizeof(k_type_names) / sizeof(k_type_names[0])) {
        return "?B";
    }
    return k_type_names[type];
}

// Serves both directions: number to name for printing, and name to number when a file is loaded. A
// scaling type missing here is refused at load.
static const std::map<int32_t, const char *> RODIV_ROPE_SCALING_TYPES = {
    { RODIV_ROPE_SCALING_TYPE_NONE, "none" },
    { RODIV_ROPE_SCALING_TYPE_LINEAR, "linear" },
    { RODIV_ROPE_SCALING_TYPE_YARN, "yarn" },
    { RODIV_ROPE_SCALING_TYPE_LONGROPE, "longrope" },
};

// The key is the number stored in the hyper-parameters, and 0 is the order assumed when the file
// names none.
static const std::map<int32_t, const char *> RODIV_ROPE_SECTION_ORDERS = {
    { 0, "tyxz" },
    { 1, "zyxt" },
};

static const std::map<std::string, dade_unary_op> LLM_CLS_ACT_TYPES_FROM_STRING = {
    { "gelu", DADE_UNARY_OP_GELU_ERF },
    { "silu", DADE_UNARY_OP_SILU },
    { "tanh", DADE_UNARY_OP_TANH },
};

// Both lookups use at(), so a value outside the table throws std::out_of_range rather than giving
// a placeholder. load_hparams accepts only listed names, which keeps later printing of a loaded
// model within the tables.
const char * rodiv_rope_scaling_type_name(int32_t type) { return RODIV_ROPE_SCALING_TYPES.at(type); }
const char * rodiv_rope_section_order_name(int32_t order) { return RODIV_ROPE_SECTION_ORDERS.at(order); }

// A linear search by value, since the map is keyed by number. The unspecified type doubles as the
// "no such name" answer, and the caller turns it into a load error.
static int32_t rope_scaling_type_from_string(const std::string & name) {
    for (const auto & [v, n] : RODIV_ROPE_SCALING_TYPES) {
        if (name == n) {
            return v;
        }
    }
    return RODIV_ROPE_SCALING_TYPE_UNSPECIFIED;
}

// ---------------------------------------------------------------------------
// Model object
// ---------------------------------------------------------------------------

rodiv_model::rodiv_model(const rodiv_model_params & p) : params(p), pimpl(std::make_unique<impl>()) {
    // The split array belongs to the caller, so it is copied and the pointer in params is
    // redirected to the copy; the model can then outlive the caller's array. The copy reads
    // rodiv_max_devices() entries, so a non-null array must hold at least that many.
    if (params.tensor_split) {
        pimpl->tensor_split.assign(params.tensor_split, params.tensor_split + rodiv_max_devices());
        params.tensor_split = pimpl->tensor_split.data();
    }
    // The override list ends at an entry with a null pattern. A list whose first entry is already
    // the terminator therefore counts as having no overrides.
    pimpl->has_tensor_overrides = params.tensor_buft_overrides && params.tensor_buft_overrides[0].pattern;
}

rodiv_model::~rodiv_model() {
    // A later model at the same address must not find this one's Engram parts.
    if (arch == LLM_ARCH_HY_V4_FLASH) {
        // The Engram parts are kept outside the object and found by its address, so they must be
        // dropped while that address still belongs to this model. This relies on arch having been
        // set by rodiv_model_create.
        rodiv_hy_v4_flash_engram_clear(this);
    }
    // The model owns the adapters still registered in this set, so pointers to them held elsewhere
    // end with the model.
    for (rodiv_adapter_lora * a : loras) {
        delete a;
    }
}

// The architecture is not known to the constructor; rodiv_model_create fills in arch_tn once the
// object exists. Code that runs in a derived constructor still sees the unknown value.
rodiv_model_base::rodiv_model_base(const rodiv_model_params & p) : rodiv_model(p), arch_tn(LLM_ARCH_UNKNOWN) {}

std::string rodiv_model::arch_name() const { return llm_arch_name(arch); }
std::string rodiv_model::type_name() const { return llm_type_name(type); }
std::string rodiv_model::desc() const { return pimpl->desc_str; }
uint64_t rodiv_model::size() const { return pimpl->n_bytes; }
// Stays at its initial value until load_stats has run, whereas the byte size is already filled in
// by a full load_hparams.
uint64_t rodiv_model::n_elements() const { return pimpl->n_elements; }
rodiv_ftype rodiv_model::ftype() const { return pimpl->ftype; }
bool rodiv_model::has_tensor_overrides() const { return pimpl->has_tensor_overrides; }

int32_t rodiv_model::n_gpu_layers() const {
    // A negative setting means "no limit" and resolves to one more than the block count, so a
    // model with 32 blocks reports 33. Zero is a real setting and is returned unchanged. The
    // negative case depends on hyper-parameters being loaded.
    return params.n_gpu_layers >= 0 ? params.n_gpu_layers : int32_t(hparams.n_layer_all) + 1;
}

// Architectures whose graphs build many nodes per weight reserve more.
uint32_t rodiv_model::graph_nodes_per_tensor() const {
    // Matching is by architecture name, so an entry must be spelled exactly as llm_arch_name
    // returns it. A misspelled entry fails silently and leaves that architecture with the default
    // of 8.
    static const std::set<std::string> n32 = {
        "zonos3", "xing4_0", "qwen3next", "qwen35", "qwen4exp", "qwen35moe", "nanbeige", "minimax-01", "minimax-m3",
        "zezir16", "kimi-linear", "hy_v4", "hy_v4_flash", "inkling2", "inkling2_loop", "deepseek4", "deepseek41",
        "clover_moe", "bailingmoe3", "vudo",
    };
    static const std::set<std::string> n64 = { "kimi-k3", "kimi-k31", "hrm_text", "glm5-next" };
    const std::string a = llm_arch_name(arch);
    if (n32.count(a)) {
        return 32;
    }
    if (n64.count(a)) {
        return 64;
    }
    return 8;
}

llm_graph_context * rodiv_model::build_arch_graph(const llm_graph_params & params) const {
    (void) params;
    // The base class has no graph of its own and answers with a null pointer, so a caller must be
    // ready for null from a class that does not supply one.
    return nullptr;
}

bool rodiv_model::lid_k_hdmd() const {
    static const std::set<std::string> yes = { "glm-dsa", "deepseek32", "deepseek4", "dots3note", "mistral-large4" };
    return yes.count(llm_arch_name(arch)) != 0;
}

// ---------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------

static rodiv_model_factory_fn g_factory_hook = nullptr;

// Installs a new hook and returns the one it replaces, which lets a caller put the earlier hook
// back afterwards. Passing null removes the hook. The pointer is a plain static, so changing it
// must not overlap with model creation on another thread.
rodiv_model_factory_fn rodiv_model_set_factory_hook(rodiv_model_factory_fn fn) {
    return std::exchange(g_factory_hook, fn);
}

// Picks the class for an architecture in a fixed order: refuse unsupported values, ask the hook,
// then ask the built-in list. The raw pointer that either source returns is taken over by the
// unique_ptr, so a hook must hand out an object made with new that nobody else deletes.
std::unique_ptr<rodiv_model> rodiv_model_mapping(llm_arch arch, const rodiv_model_params & params) {
    if (arch == LLM_ARCH_UNKNOWN || arch == LLM_ARCH_GPTJ || size_t(arch) >= LLM_ARCH_COUNT) {
        throw std::runtime_error(std::string("unsupported model architecture: '") + llm_arch_name(arch) + "'");
    }
    // The hook goes first and can therefore replace a built-in class. Returning null from it is
    // not an error; it just passes the request on to the built-in list.
    if (g_factory_hook) {
        if (rodiv_model * m = g_factory_hook(arch, params)) {
            return std::unique_ptr<rodiv_model>(m);
        }
    }
    if (rodiv_model * m = rodiv_model_new_builtin(arch, params)) {
        return std::unique_ptr<rodiv_model>(m);
    }
    throw std::runtime_error(std::string("model architecture '") + llm_arch_name(arch) +
                             "' is not available in this build");
}

// Builds the object and then stamps the architecture on it. Everything after this point, from key
// prefixes in load_vocab to the name tests in load_hparams and the cleanup in the destructor,
// reads that stamp, so models should be created here and not through rodiv_model_mapping directly.
std::unique_ptr<rodiv_model> rodiv_model_create(llm_arch arch, const rodiv_model_params & params) {
    auto model = rodiv_model_mapping(arch, params);
    model->arch = arch;
    // Classes that do not derive from rodiv_model_base have no arch_tn, and the cast gives null
    // for them.
    if (auto * base = dynamic_cast<rodiv_model_base *>(model.get())) {
        base->arch_tn = arch;
    }
    // The check runs after construction, but a throw here still frees the object, because the
    // unique_ptr owns it.
    if (params.split_mode == RODIV_SPLIT_MODE_TENSOR && !llm_arch_supports_sm_tensor(arch)) {
        throw std::runtime_error(std::string("RODIV_SPLIT_MODE_TENSOR not implemented for architecture '") +
                                 llm_arch_name(arch) + "'");
    }
    return model;
}

std::unique_ptr<rodiv_model> rodiv_model_create(rodiv_model_loader & ml, const rodiv_model_params & params) {
    const llm_arch arch = ml.get_arch();
    // Caught here and not in the overload below so that the message can quote the name written in
    // the file; the enum value alone has lost it.
    if (arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
    return rodiv_model_create(arch, params);
}

// ---------------------------------------------------------------------------
// RoPE type
// ---------------------------------------------------------------------------

int32_t rodiv_model_rope_type_of(const rodiv_model & model) {
    // The rope type is found in two stages: fixed sets by architecture name first, then a few
    // architectures whose answer depends on the hyper-parameters. The sets are built once, on the
    // first call.
    static const std::set<std::string> none = {
        "clip", "gpt2", "gptj", "mpt", "starcoder", "refact", "jina-bert-v2", "bloom", "mamba", "mamba2", "jamba",
        "t5", "t5encoder", "jais", "nemotron_h", "nemotron_h_moe", "zezir16", "rwkv6", "rwkv6qwen2", "rwkv7",
        "arwkv7", "wavtokenizer-dec", "kimi-linear", "kimi-k3", "kimi-k31", "glm5-next", "kokoro", "inkling2",
        "inkling2_loop",
    };
    static const std::set<std::string> norm = {
        "rodiv", "rodiv4", "deci", "baichuan", "neo-bert", "internlm2", "minicpm", "xverse", "command-r", "cohere2",
        "cohere2moe", "olmo", "muse-glimmer", "muse-spark", "arctic", "deepseek", "deepseek2", "deepseek2-ocr",
        "deepseek32", "deepseek4", "deepseek41", "xing4_0", "chatglm", "glm-dsa", "granite", "granitemoe",
        "granitehybrid", "graniteswitch", "granite_swa", "chameleon", "plm", "bailingmoe", "dots3note", "arcee",
        "ernie4_5", "ernie4_5-moe", "hy_v4_flash", "smollm3", "llada", "mistral3", "mistral4", "mistral-large4",
        "rodiv-embed", "rozozerar", "eagle3", "nanbeige", "pockettts", "zonos3", "tiny-voca", "zudezo",
    };
    static const std::set<std::string> mrope  = { "qwen2vl", "sensenova_u1", "paddleocr" };
    static const std::set<std::string> imrope = { "qwen3vl", "qwen3vlmoe", "qwen35", "qwen35moe", "vudo", "qwen4exp",
                                                  "qwen3tts" };
    // An unset architecture is a programming error at this point, not a bad file, so the process
    // stops instead of throwing.
    if (model.arch == LLM_ARCH_UNKNOWN) {
        DADE_ABORT("unknown architecture");
    }
    const std::string a = llm_arch_name(model.arch);
    const auto & hp = model.hparams;
    if (none.count(a)) return RODIV_ROPE_TYPE_NONE;
    if (norm.count(a)) return RODIV_ROPE_TYPE_NORM;
    if (mrope.count(a)) return RODIV_ROPE_TYPE_MROPE;
    if (imrope.count(a)) return RODIV_ROPE_TYPE_IMROPE;
    // These architectures exist with and without multi-section positions under one name, so the
    // file's own settings decide. The fallback differs between the lines: NORM here, NEOX on the
    // next one.
    if (a == "glm4" || a == "bailingmoe3") return hp.use_mrope() ? RODIV_ROPE_TYPE_MROPE : RODIV_ROPE_TYPE_NORM;
    if (a == "glm4moe" || a == "hunyuan_vl") return hp.use_mrope() ? RODIV_ROPE_TYPE_MROPE : RODIV_ROPE_TYPE_NEOX;
    if (a == "hy_v4") return hp.use_mrope() ? RODIV_ROPE_TYPE_IMROPE : RODIV_ROPE_TYPE_NORM;
    // The tests run from the most specific to the least. One non-zero section is enough for MROPE,
    // whatever the other fields say; after that a non-zero dsv4_hc_mult or a non-zero n_lora_kv
    // selects NORM, and NEOX is left when both are zero.
    if (a == "dflash") {
        for (int32_t s : hp.rope_sections) {
            if (s != 0) return RODIV_ROPE_TYPE_MROPE;
        }
        if (hp.dsv4_hc_mult != 0) return RODIV_ROPE_TYPE_NORM;
        return hp.n_lora_kv == 0 ? RODIV_ROPE_TYPE_NEOX : RODIV_ROPE_TYPE_NORM;
    }
    // An architecture that none of the tests above mention gets NEOX without a warning. A new
    // architecture with another rope layout has to be added to one of the sets.
    return RODIV_ROPE_TYPE_NEOX;
}

// ---------------------------------------------------------------------------
// Hyper-parameter step
// ---------------------------------------------------------------------------

// A file check that fails refuses the file through the load's error path.
#define HP_REQUIRE(cond)                                                     \
    do {                                                                     \
        if (!(cond)) {                                                       \
            throw std::runtime_error(std::string("check failed: ") + #cond); \
        }                                                                    \
    } while (0)

// Fills the hyper-parameters in an order that matters: defaults first, then the common keys over
// them, then the architecture's own step, and last the checks and derived values that need the
// final numbers. A key read with a trailing false is optional and leaves the default in place when
// absent. The model's arch must already be set.
void rodiv_model_base::load_hparams(rodiv_model_loader & ml) {
    const gguf_context * ctx = ml.metadata;
    // Both tables are emptied first so that loading again does not mix in entries from an earlier
    // file.
    gguf_kv.clear();
    tts_dicts.clear();
    const int64_t n_kv = gguf_get_n_kv(ctx);
    for (int64_t i = 0; i < n_kv; ++i) {
        const char * key = gguf_get_key(ctx, i);
        const gguf_type t = gguf_get_kv_type(ctx, i);
        // Scalar values are kept as text for later lookup. Arrays are left out, because vocabulary
        // arrays can be very large; the one exception is string arrays whose key starts with
        // "tokenizer.tts_dict". This is a prefix test, so longer keys with that beginning are kept
        // too.
        if (t != GGUF_TYPE_ARRAY) {
            gguf_kv.emplace(key, gguf_kv_to_str(ctx, int(i), (size_t) -1));
        } else if (strncmp(key, "tokenizer.tts_dict", strlen("tokenizer.tts_dict")) == 0 &&
                   gguf_get_arr_type(ctx, i) == GGUF_TYPE_STRING) {
            std::vector<std::string> v;
            const size_t n = gguf_get_arr_n(ctx, i);
            for (size_t j = 0; j < n; ++j) {
                v.emplace_back(gguf_get_arr_str(ctx, i, j));
            }
            tts_dicts.emplace(key, std::move(v));
        }
    }

    // Placed before the early return below, so it also runs for vocabulary-only loads and for the
    // CLIP architecture.
    load_hparams_hadamard(ml);

    ml.get_key(LLM_KV_GENERAL_NAME, name, false);

    // From here on the fields describe layers, which such a load does not use. Returning early
    // leaves them unset along with the description and size, which is why print_info tests
    // vocab_only before it prints them.
    if (hparams.vocab_only || ml.get_arch() == LLM_ARCH_CLIP) {
        return;
    }

    auto & hp = hparams;
    ml.get_key(LLM_KV_CONTEXT_LENGTH, hp.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH, hp.n_embd);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_OUT, hp.n_embd_out, false);
    ml.get_key(LLM_KV_ATTENTION_CAUSAL, hp.causal_attn, false);
    {
        // The fields are plain 32-bit integers while the key reader takes the enum, so the value
        // goes through a local. The local starts with the current setting, and an absent key
        // therefore writes the same value back.
        enum rodiv_pooling_type pt = (enum rodiv_pooling_type) hp.pooling_type;
        ml.get_key(LLM_KV_POOLING_TYPE, pt, false);
        hp.pooling_type = int32_t(pt);
        enum rodiv_pooling_type cpt = (enum rodiv_pooling_type) hp.cls_pooling_type;
        ml.get_key(LLM_KV_CLASSIFIER_POOLING_TYPE, cpt, false);
        hp.cls_pooling_type = int32_t(cpt);
    }
    ml.get_key(LLM_KV_CLASSIFIER_FREE_GUIDANCE, hp.classifier_free_guidance, false);

    {
        std::string act;
        if (ml.get_key(LLM_KV_CLASSIFIER_ACTIVATION, act, false)) {
            auto it = LLM_CLS_ACT_TYPES_FROM_STRING.find(act);
            // The string joined with && is always true and does not affect the test. It is there
            // because the macro turns the whole condition into the error text.
            HP_REQUIRE(it != LLM_CLS_ACT_TYPES_FROM_STRING.end() && "unsupported classifier activation");
            hp.cls_activation = it->second;
        }
    }

    ml.get_key(LLM_KV_BLOCK_COUNT, hp.n_layer_all);
    // The upper bound protects the per-layer arrays, which have room for RODIV_MAX_LAYERS entries
    // and are later indexed up to this count. It must be checked before the first per-layer read
    // below.
    HP_REQUIRE(hparams.n_layer_all > 0 && hparams.n_layer_all <= RODIV_MAX_LAYERS);
    ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
    HP_REQUIRE(hparams.n_layer_nextn <= hparams.n_layer_all);

    ml.get_key(LLM_KV_EXPERT_COUNT, hp.n_expert, false);
    // Cleared before the read so that, with the key absent, the largest used count is 0 and not
    // left over from earlier contents.
    hp.n_expert_used_arr.fill(0);
    ml.get_key_or_arr(LLM_KV_EXPERT_USED_COUNT, hp.n_expert_used_arr, hp.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_GROUP_COUNT, hp.n_expert_groups, false);
    ml.get_key(LLM_KV_EXPERT_GROUP_USED_COUNT, hp.n_group_used, false);

    const std::string an = llm_arch_name(arch);
    // Here an expert count of 1 means an ordinary dense model. Count and used count are both
    // reset, so a file with 1 and 1 becomes 0 and 0 and then passes the dense branch of the checks
    // below.
    if ((an == "hunyuan-dense" || an == "hunyuan_vl") && hp.n_expert <= 1) {
        hp.n_expert = 0;
        hp.n_expert_used_arr.fill(0);
    }
    // This architecture has different input and output widths. The feature length replaces the
    // n_embd read earlier, and the embedding length becomes the output width instead.
    if (an == "wavtokenizer-dec") {
        ml.get_key(LLM_KV_FEATURES_LENGTH, hp.n_embd);
        ml.get_key(LLM_KV_EMBEDDING_LENGTH, hp.n_embd_out);
        ml.get_key(LLM_KV_POSNET_EMBEDDING_LENGTH, hp.posnet.n_embd);
        ml.get_key(LLM_KV_POSNET_BLOCK_COUNT, hp.posnet.n_layer);
        ml.get_key(LLM_KV_CONVNEXT_EMBEDDING_LENGTH, hp.convnext.n_embd);
        ml.get_key(LLM_KV_CONVNEXT_BLOCK_COUNT, hp.convnext.n_layer);
        HP_REQUIRE(hparams.posnet.n_layer <= hparams.n_layer_all);
        HP_REQUIRE(hparams.convnext.n_layer <= hparams.n_layer_all);
    }

    {
        // The largest value over the layers is tested, so one layer that asks for more experts
        // than exist is enough to refuse the file. With no experts the same comparison forces the
        // used count to 0.
        const uint32_t n_expert_used_max = hp.n_expert_used_max();
        HP_REQUIRE(hparams.n_expert <= RODIV_MAX_EXPERTS);
        HP_REQUIRE(n_expert_used_max <= hparams.n_expert);
        if (hp.n_expert > 0) {
            HP_REQUIRE(n_expert_used_max > 0);
            HP_REQUIRE(hparams.n_expert_groups < hparams.n_expert);
            // Groups must split the experts evenly, and some but not all of them must be in use.
            // For example, 64 experts in 8 groups with 4 used passes; 60 experts in 8 groups fails
            // because 60 % 8 is 4. Group counts of 0 and 1 mean no grouping and skip these tests.
            if (hp.n_expert_groups >= 2) {
                HP_REQUIRE(hparams.n_expert % hparams.n_expert_groups == 0);
                HP_REQUIRE(hparams.n_group_used > 0);
                HP_REQUIRE(hparams.n_group_used < hparams.n_expert_groups);
            }
        } else {
            HP_REQUIRE(hparams.n_expert_groups == 0);
        }
    }

    // Per-layer defaults for the whole arrays, not just for the layers in use. They must come
    // before the reads below and before load_arch_hparams, or they would erase what the file
    // supplied.
    hp.rope_sections.fill(0);
    hp.n_head_arr.fill(0);
    hp.n_head_kv_arr.fill(0);
    hp.n_ff_arr.fill(0);
    hp.n_ff_exp_arr.fill(0);
    // Rope is on for a layer unless something later turns it off, in contrast to the sliding
    // window, which starts off.
    hp.rope_layers.fill(1);
    hp.swa_layers.fill(0);
    hp.recurrent_layer_arr.fill(llm_arch_is_recurrent(ml.get_arch()) ? 1 : 0);
    hp.indexer_full_layers.fill(0);
    hp.dsv4_compress_ratios.fill(0);
    hp.dsv41_kv_src.fill(0);
    hp.mudd_tap_indices.fill(0);
    // By default each layer reads its own key/value cache. An architecture that shares caches
    // changes entries afterwards, and the range check near the end covers the result.
    for (uint32_t il = 0; il < RODIV_MAX_LAYERS; ++il) {
        hp.kv_source_arr[il] = il;
    }

    ml.get_key_or_arr(LLM_KV_FEED_FORWARD_LENGTH, hp.n_ff_arr, hp.n_layer_all, false);
    ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT, hp.n_head_arr, hp.n_layer_all, false);
    // The marker for "not mapped" is -1, because 0 is a valid mapping; print_info looks for values
    // of 0 or more.
    hp.deepstack_mapping_arr.fill(-1);
    // Without a separate key/value head count there is one key/value head per query head, so the
    // full array is copied before the optional read. The copy has to follow the read of the head
    // counts.
    hp.n_head_kv_arr = hp.n_head_arr;
    ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT_KV, hp.n_head_kv_arr, hp.n_layer_all, false);

    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);
    // The original context length falls back to the training length. get_rope_factors compares the
    // running context with it to choose between the long and short factors.
    hp.n_ctx_orig_yarn = hp.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, hp.n_ctx_orig_yarn, false);
    hp.rope_freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hp.rope_freq_base_train, false);

    {
        // An absent key means linear scaling, while a key with an unknown name is refused. The two
        // cases stay apart because the default is itself a name that the table knows.
        std::string st = "linear";
        ml.get_key(LLM_KV_ROPE_SCALING_TYPE, st, false);
        hp.rope_scaling_type_train = rope_scaling_type_from_string(st);
        HP_REQUIRE(hparams.rope_scaling_type_train != RODIV_ROPE_SCALING_TYPE_UNSPECIFIED);
    }
    {
        std::string so = "tyxz";
        ml.get_key(LLM_KV_ROPE_SECTION_ORDER, so, false);
        // The order number 0 is valid, so a separate flag records whether the name was found.
        bool found = false;
        for (const auto & [v, n] : RODIV_ROPE_SECTION_ORDERS) {
            if (so == n) {
                hp.rope_section_order = v;
                found = true;
            }
        }
        if (!found) {
            throw std::runtime_error("unknown rope section order: " + so);
        }
    }
    {
        // The file stores a factor by which the context is stretched, while the model uses its
        // inverse: a factor of 4 becomes a frequency scale of 0.25. The linear-scale key is tried
        // when the first key is absent. Zero means "not given" and becomes 1.0, which also avoids
        // dividing by zero.
        float scale = 0.0f;
        if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, scale, false)) {
            ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, scale, false);
        }
        hp.rope_freq_scale_train = scale == 0.0f ? 1.0f : 1.0f / scale;
    }
    ml.get_key(LLM_KV_ROPE_SCALING_ATTN_FACTOR, hp.rope_attn_factor, false);
    ml.get_key(LLM_KV_ROPE_SCALING_ALPHA, hp.rope_scaling_alpha, false);

    // The head width comes from the first layer: 4096 over 32 heads gives 128, and explicit key
    // and value lengths override it. If the first layer has no heads, the division is impossible
    // and the widths become 0, even when later layers do have heads.
    if (hp.n_head_arr[0] != 0) {
        hp.n_embd_head_k = hp.n_embd / hp.n_head_arr[0];
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hp.n_embd_head_k, false);
        hp.n_embd_head_v = hp.n_embd / hp.n_head_arr[0];
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hp.n_embd_head_v, false);
        hp.n_rot = hp.n_embd_head_k;
        ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hp.n_rot, false);
        // For these architectures the rotation must cover the whole head, so a file that sets a
        // different rope dimension is refused instead of running with a partial rotation.
        if (an == "rodiv" || an == "deci" || an == "falcon" || an == "rodiv-embed") {
            if (hp.n_rot != hp.n_embd_head_k) {
                throw std::runtime_error(format("invalid n_rot: %u, expected %u", hp.n_rot, hp.n_embd_head_k));
            }
        }
    } else {
        hp.n_embd_head_k = 0;
        hp.n_embd_head_v = 0;
        hp.n_rot         = 0;
    }
    // Sliding-window layers inherit the final values of the normal layers, including overrides
    // from the file, so this block has to stay after the one above.
    hp.n_embd_head_k_swa = hp.n_embd_head_k;
    hp.n_embd_head_v_swa = hp.n_embd_head_v;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hp.n_embd_head_k_swa, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hp.n_embd_head_v_swa, false);
    hp.n_rot_swa = hp.n_rot;
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hp.n_rot_swa, false);

    ml.get_arr(LLM_KV_CLASSIFIER_OUTPUT_LABELS, classifier_labels, false);
    // An empty label list leaves n_cls_out as it was, so a count from another source is not
    // overwritten with 0.
    if (!classifier_labels.empty()) {
        hp.n_cls_out = uint32_t(classifier_labels.size());
    }
    ml.get_arr(LLM_KV_DECISION_LABELS, decision_labels, false);

    // The architecture's step sees the common values and may replace them. The checks below come
    // after it so that they judge the final numbers, whoever set them.
    load_arch_hparams(ml);

    // A norm divides by the square root of the mean square plus its epsilon;
    // a negative or non-finite epsilon makes every row meaningless, and the
    // norm kernels stop the process on one below zero.
    const struct {
        llm_kv kid;
        float  value;
    } norm_eps[] = {
        { LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps },
        { LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps },
        { LLM_KV_ATTENTION_GROUP_NORM_EPSILON, hp.f_norm_group_eps },
        { LLM_KV_POST_NORM_EPSILON, hp.f_norm_post_eps },
        { LLM_KV_SSM_NORM_EPSILON, hp.f_ssm_norm_eps },
    };
    for (const auto & e : norm_eps) {
        // Both tests are needed: a NaN compares false with everything and would slip past the sign
        // test alone. An epsilon of exactly 0 is accepted, which lets norms that a model does not
        // use stay at zero.
        if (!std::isfinite(e.value) || e.value < 0.0f) {
            throw std::runtime_error(format("%s is %g: a norm epsilon must be finite and not negative",
                                            ml.llm_kv(e.kid).c_str(), double(e.value)));
        }
    }

    // Widths derived from the file must fit the 32-bit fields they feed.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // One factor is widened before the multiplication so that the product is computed in 64
        // bits. In 32 bits, a width of 65536 times 65536 heads would wrap to 0 and look harmless.
        // Sliding-window layers are measured with their own widths.
        const uint64_t k = uint64_t(hp.is_swa(il) ? hp.n_embd_head_k_swa : hp.n_embd_head_k) * hp.n_head_kv_arr[il];
        const uint64_t v = uint64_t(hp.is_swa(il) ? hp.n_embd_head_v_swa : hp.n_embd_head_v) * hp.n_head_kv_arr[il];
        if (k > UINT32_MAX || v > UINT32_MAX) {
            throw std::runtime_error(format("layer %u: key/value width exceeds 32 bits", il));
        }
        // Later code uses this number as a layer index. The default, the layer itself, passes by
        // construction, so a failure here comes from a value changed in the meantime.
        if (hp.kv_source_arr[il] >= hp.n_layer_all) {
            throw std::runtime_error(
                format("layer %u reads the KV of layer %u, which is outside the model", il, hp.kv_source_arr[il]));
        }
    }

    pimpl->n_bytes  = ml.n_bytes;
    // Assembled here rather than at the start so that the text uses the model type as it stands
    // after the architecture's step.
    pimpl->desc_str = arch_name() + " " + type_name() + " " + ml.ftype_name();
    pimpl->ftype    = ml.ftype;

    hp.use_alibi = hp.f_max_alibi_bias > 0.0f;
    // Comes late because the choice for some architectures reads the rope sections, n_lora_kv and
    // dsv4_hc_mult, which must be final by then.
    hp.rope_type = rodiv_model_rope_type_of(*this);

    // A section order has meaning only when each position consists of several parts. A non-default
    // order is therefore accepted only with four position values per embedding.
    if (hp.rope_section_order != 0 && hp.n_pos_per_embd() != 4) {
        throw std::runtime_error(std::string("rope section order ") +
                                 rodiv_rope_section_order_name(hp.rope_section_order) + " requires M-RoPE");
    }
}

// The same key may hold either an array or a single number. An array gives the setting layer by
// layer and is used as it stands, so n_pattern and dense_first have no effect then. A single
// number replaces n_pattern as the period; with no key at all, the caller's period applies.
void rodiv_model_base::load_swa_pattern(rodiv_model_loader & ml, uint32_t n_pattern, bool dense_first) {
    const std::string key = ml.llm_kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
    const int64_t kid = gguf_find_key(ml.metadata, key.c_str());
    // gguf_find_key gives a negative index for a missing key, so the sign must be tested before
    // the type is asked for.
    if (kid >= 0 && gguf_get_kv_type(ml.metadata, kid) == GGUF_TYPE_ARRAY) {
        ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, hparams.n_layer_all);
        return;
    }
    uint32_t period = n_pattern;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, period, false);
    hparams.set_swa_pattern(period, dense_first);
}

// The two flags let an architecture insist on one table and treat the other as optional. A missing
// optional table leaves the earlier clamp values untouched.
void rodiv_model_base::load_swiglu_clamps(rodiv_model_loader & ml, bool exp_required, bool shexp_required) {
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hparams.swiglu_clamp_exp, hparams.n_layer_all, exp_required);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hparams.swiglu_clamp_shexp, hparams.n_layer_all, shexp_required);
}

// For architectures that cannot be split across pipeline stages. Start and end below 1 mean "from
// the first layer" and "to the last", and an end past the last layer is cut back. With 32 layers,
// an end of 0 or 40 becomes 32 and passes, while an end of 16 throws. It needs the layer count, so
// it belongs after the hyper-parameters are loaded.
void rodiv_model_base::require_whole_stage() const {
    const int n_layer = int(hparams.n_layer());
    const int start   = params.layer_start < 1 ? 0 : params.layer_start;
    const int end     = params.layer_end < 1 || params.layer_end > n_layer ? n_layer : params.layer_end;
    if (start != 0 || end != n_layer || !params.is_first_stage) {
        throw std::runtime_error(format("the %s architecture runs every layer in one stage: a stage over layers "
                                        "[%d, %d) of %d%s cannot be served",
                                        arch_name().c_str(), start, end, n_layer,
                                        params.is_first_stage ? "" : " that is not the first stage"));
    }
}

// Neither key is optional here, unlike most reads in load_hparams, so this should be called just
// for architectures that really use a group norm.
void rodiv_model_base::load_group_norm(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_GROUP_NORM_EPSILON, hparams.f_norm_group_eps);
    ml.get_key(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hparams.n_norm_groups);
}

// Takes the totals that the loader has counted. n_elements is set nowhere else here, so print_info
// shows a meaningful parameter count only after this call.
void rodiv_model_base::load_stats(rodiv_model_loader & ml) {
    pimpl->n_elements = ml.n_elements;
    pimpl->n_bytes    = ml.n_bytes;
}

// The key names depend on the architecture, which is why arch has to be set before the vocabulary
// is read.
void rodiv_model_base::load_vocab(rodiv_model_loader & ml) { vocab.load(ml, LLM_KV(arch)); }

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

dade_backend_dev_t rodiv_model::dev_layer(int il) const { return pimpl->dev_layer.at(il).dev; }

// Chooses where the cache of a layer lives and reports the device's name for logging. dev_name is
// written on both paths and must not be null. With offload off, the layer index is not looked at.
dade_backend_buffer_type_t rodiv_model::cache_buft_layer(int il, bool offload, const char ** dev_name) const {
    if (!offload) {
        *dev_name = "CPU";
        return dade_backend_cpu_buffer_type();
    }
    dade_backend_dev_t dev = dev_layer(il);
    *dev_name              = dade_backend_dev_name(dev);
    return dade_backend_dev_buffer_type(dev);
}
dade_backend_dev_t rodiv_model::dev_output() const { return pimpl->dev_output.dev; }
const buft_list_t * rodiv_model::buft_list_layer(int il) const { return pimpl->dev_layer.at(il).buft_list; }
const buft_list_t * rodiv_model::buft_list_output() const { return pimpl->dev_output.buft_list; }
const buft_list_t * rodiv_model::buft_list_cpu() const { return &pimpl->cpu_buft_list; }

// Finds the first buffer type in the layer's list whose device can run a plain addition on vectors
// of the embedding width. The list order is the order of preference, and an exception follows if
// none qualifies.
dade_backend_buffer_type_t rodiv_model::select_buft(int il) const {
    for (const auto & [dev, buft] : *buft_list_layer(il)) {
        // Room for a handful of tensor headers; the trailing true keeps the context from
        // allocating tensor data, so the probe costs almost no memory however wide the embedding
        // is.
        dade_init_params params = { 8 * dade_tensor_overhead(), nullptr, true };
        rodiv_model_loader::dade_context_ptr ctx(dade_init(params));
        if (!ctx) {
            throw std::runtime_error("failed to create dade context");
        }
        dade_tensor * a = dade_new_tensor_1d(ctx.get(), DADE_TYPE_F32, hparams.n_embd);
        dade_tensor * b = dade_new_tensor_1d(ctx.get(), DADE_TYPE_F32, hparams.n_embd);
        dade_tensor * op = dade_add(ctx.get(), a, b);
        // A device may look at where the operands live before it answers, so both inputs are given
        // a zero-sized buffer of the candidate type for the length of the question.
        dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(buft, 0);
        a->buffer = buf;
        b->buffer = buf;
        const bool ok = dade_backend_dev_supports_op(dev, op);
        // The pointers are cleared before the buffer is freed so that the tensors never refer to a
        // released buffer. The answer is held in a local, so cleanup happens on success and on
        // failure alike.
        a->buffer = b->buffer = nullptr;
        dade_backend_buffer_free(buf);
        if (ok) {
            return buft;
        }
    }
    throw std::runtime_error("no suitable buffer type found");
}

std::map<dade_backend_buffer_type_t, size_t> rodiv_model::memory_breakdown() const {
    std::map<dade_backend_buffer_type_t, size_t> out;
    for (const auto & [ctx, bufs] : pimpl->ctxs_bufs) {
        // With no_alloc the buffers are placeholders without memory, so their own size says
        // nothing. The size is worked out from the tensors of the context instead, as if they were
        // allocated now. The assertions hold the loader to one placeholder with a null base per
        // context.
        if (params.no_alloc) {
            DADE_ASSERT(bufs.size() == 1);
            dade_backend_buffer_t buf = bufs[0].get();
            DADE_ASSERT(dade_backend_buffer_get_base(buf) == nullptr);
            dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(buf);
            out[buft] += dade_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), buft);
        } else {
            // A context may be spread over several buffers, and several contexts may share a type,
            // so sizes are added up and not assigned.
            for (const auto & b : bufs) {
                out[dade_backend_buffer_get_type(b.get())] += dade_backend_buffer_get_size(b.get());
            }
        }
    }
    return out;
}

// Claims the slot runtime for one context by changing the flag from 0 to 1 in a single atomic
// step, so of two contexts that try at once exactly one succeeds. The other gets an exception. A
// successful claim must be paired with one call to release_moe_slot_runtime.
void rodiv_model::acquire_moe_slot_runtime() {
    uint32_t expected = 0;
    if (!slot_runtime_claimed.compare_exchange_strong(expected, 1)) {
        throw std::runtime_error("windowed model already has a live slot runtime; a second context would share its "
                                 "slot tensors and install experts behind the first context's map");
    }
}

// Clears the flag without checking who set it, so it may be called only by the context that holds
// the claim.
void rodiv_model::release_moe_slot_runtime() { slot_runtime_claimed.store(0); }

// Sliding-window layers use the base trained for them and ignore the context's setting. A user
// override of the rope base therefore reaches the remaining layers only; the scale below follows
// the same rule.
float rodiv_model::get_rope_freq_base(const rodiv_cparams & cparams, int il) const {
    return hparams.is_swa(il) ? hparams.rope_freq_base_train_swa : cparams.rope_freq_base;
}

float rodiv_model::get_rope_freq_scale(const rodiv_cparams & cparams, int il) const {
    return hparams.is_swa(il) ? hparams.rope_freq_scale_train_swa : cparams.rope_freq_scale;
}

// A single table of factors in the layer takes precedence. Otherwise the choice depends on the
// context size per sequence: with an original length of 4096, a context of 4096 still uses the
// short factors and 4097 the long ones.
dade_tensor * rodiv_model::get_rope_factors(const rodiv_cparams & cparams, int il) const {
    const rodiv_layer & l = layers.at(il);
    if (l.rope_freqs) {
        return l.rope_freqs;
    }
    return cparams.n_ctx_seq > hparams.n_ctx_orig_yarn ? l.rope_long : l.rope_short;
}

rodiv_rope_params rodiv_model::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p;
    // A rotation width of 0 tells the caller that this layer has no rope.
    p.n_rot        = hparams.has_rope(il) ? int32_t(hparams.n_rot_l(il)) : 0;
    // With a low-rank key/value projection just part of each head is rotated, and this is the
    // width of the rest: a head of 192 with 64 rotated leaves 128. Without such a projection it is
    // reported as 0, even if the two widths differ.
    p.n_nope       = hparams.n_lora_kv != 0 ? int32_t(hparams.n_embd_head_k_l(il) - hparams.n_rot_l(il)) : 0;
    p.rope_type    = hparams.rope_type;
    p.n_ctx_orig   = int32_t(cparams.n_ctx_orig_yarn);
    p.freq_base    = get_rope_freq_base(cparams, il);
    p.freq_scale   = get_rope_freq_scale(cparams, il);
    p.ext_factor   = cparams.yarn_ext_factor;
    p.attn_factor  = cparams.yarn_attn_factor;
    p.beta_fast    = cparams.yarn_beta_fast;
    p.beta_slow    = cparams.yarn_beta_slow;
    p.freq_factors = get_rope_factors(cparams, il);
    return p;
}

// Starts from the layer's normal parameters and replaces what the indexer treats differently. It
// rotates in NEOX layout with the context's own base and scale, even on a sliding-window layer,
// and without per-frequency factors. The rotation width and the YaRN values are carried over.
rodiv_rope_params rodiv_model::get_rope_params_indexer(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = get_rope_params(cparams, il);
    p.n_nope       = 0;
    p.rope_type    = RODIV_ROPE_TYPE_NEOX;
    p.freq_base    = cparams.rope_freq_base;
    p.freq_scale   = cparams.rope_freq_scale;
    p.freq_factors = nullptr;
    return p;
}

const dade_tensor * rodiv_model::get_tensor(const char * tname) const {
    // Searches the list from the front and returns the first match, or null if there is none. The
    // cost grows with the number of tensors, so callers should keep the pointer instead of asking
    // repeatedly.
    for (const auto & [n, t] : tensor_map) {
        if (n == tname) {
            return t;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Description
// ---------------------------------------------------------------------------

template <typename F> static std::string per_layer(uint32_t n, F f) {
    // Shortens a per-layer setting for printing: values 8, 8, 8 become "8", while 8, 8, 4 become
    // "[8, 8, 4]". No layers gives an empty string, and f(0) is not called in that case. Otherwise
    // f may be called twice per layer, so it must have no side effects.
    if (n == 0) {
        return "";
    }
    const auto first = f(0);
    bool same = true;
    for (uint32_t i = 1; i < n; ++i) {
        same = same && f(i) == first;
    }
    if (same) {
        return std::to_string(first);
    }
    std::string s = "[";
    for (uint32_t i = 0; i < n; ++i) {
        s += (i ? ", " : "") + std::to_string(f(i));
    }
    return s + "]";
}

// Joins string literals, so label and conversion must both be literals. Labels are padded to 22
// characters by hand to line up the equals signs.
#define PI_LINE(label, conv) "%s: " label "= " conv "\n"

static const char * gating_func_name(uint32_t f) {
    switch (f) {
        case 1:  return "softmax";
        case 2:  return "sigmoid";
        case 4:  return "sqrtsoftplus";
        default: return "unknown";
    }
}

// The lines of the architecture families with expert or scale settings.
void rodiv_model::print_arch_info() const {
    const char * fn = "print_info";
    const auto & hp = hparams;
    const std::string a = arch_name();
    // Compares with the architecture's name as text, so the lists below must use the spelling of
    // the file format.
    auto in = [&](std::initializer_list<const char *> names) {
        for (const char * n : names) {
            if (a == n) {
                return true;
            }
        }
        return false;
    };
    auto dense_lead = [&] { RODIV_LOG_INFO(PI_LINE("n_layer_dense_lead    ", "%d"), fn, int(hp.n_layer_dense_lead)); };
    // Reports the value of the first layer only, even if later layers differ.
    auto ff_exp = [&] { RODIV_LOG_INFO(PI_LINE("n_ff_exp              ", "%d"), fn, int(hp.n_ff_exp(0))); };
    auto shared = [&] { RODIV_LOG_INFO(PI_LINE("n_expert_shared       ", "%d"), fn, int(hp.n_expert_shared)); };
    auto w_scale = [&] { RODIV_LOG_INFO(PI_LINE("expert_weights_scale  ", "%.1f"), fn, hp.expert_weights_scale); };
    auto w_norm = [&] { RODIV_LOG_INFO(PI_LINE("expert_weights_norm   ", "%d"), fn, int(hp.expert_weights_norm)); };
    auto gating = [&] {
        RODIV_LOG_INFO(PI_LINE("expert_gating_func    ", "%s"), fn, gating_func_name(hp.expert_gating_func));
    };
    auto ff_shexp = [&] { RODIV_LOG_INFO(PI_LINE("n_ff_shexp            ", "%d"), fn, int(hp.n_ff_shexp)); };

    // The branches exclude one another, so an architecture listed twice would print just the lines
    // of its first match. One that appears in none prints nothing extra.
    if (a == "deepseek") {
        dense_lead(); ff_exp(); shared(); w_scale();
    } else if (in({ "deepseek2", "deepseek2-ocr", "deepseek32", "glm-dsa", "dots3note", "hy_v4", "hy_v4_flash",
                    "mistral4", "mistral-large4" })) {
        dense_lead();
        RODIV_LOG_INFO(PI_LINE("n_lora_q              ", "%d"), fn, int(hp.n_lora_q));
        RODIV_LOG_INFO(PI_LINE("n_lora_kv             ", "%d"), fn, int(hp.n_lora_kv));
        RODIV_LOG_INFO(PI_LINE("n_embd_head_k_mla     ", "%d"), fn, int(hp.n_embd_head_k_mla()));
        RODIV_LOG_INFO(PI_LINE("n_embd_head_v_mla     ", "%d"), fn, int(hp.n_embd_head_v_mla()));
        ff_exp(); shared(); w_scale(); w_norm(); gating();
    } else if (a == "qwen2moe") {
        ff_exp(); ff_shexp();
    } else if (in({ "qwen3moe", "qwen3vlmoe", "cohere2moe", "gpt-oss", "rnd1", "mellum" })) {
        ff_exp();
    } else if (in({ "minicpm", "nemotron_h_moe", "granite", "granitemoe", "granitehybrid", "graniteswitch" })) {
        RODIV_LOG_INFO(PI_LINE("f_embedding_scale     ", "%f"), fn, hp.f_embedding_scale);
        RODIV_LOG_INFO(PI_LINE("f_residual_scale      ", "%f"), fn, hp.f_residual_scale);
        RODIV_LOG_INFO(PI_LINE("f_attention_scale     ", "%f"), fn, hp.f_attention_scale);
        ff_shexp();
    } else if (a == "bailingmoe") {
        dense_lead(); ff_exp(); shared(); w_scale(); w_norm();
    } else if (in({ "bailingmoe2", "bailingmoe3" })) {
        dense_lead(); ff_exp(); ff_shexp(); shared(); w_scale(); w_norm(); gating();
        RODIV_LOG_INFO(PI_LINE("n_layer_nextn         ", "%d"), fn, int(hp.n_layer_nextn));
    } else if (in({ "lfm2moe", "smallthinker" })) {
        ff_exp(); gating();
    } else if (a == "grovemoe") {
        ff_exp();
        RODIV_LOG_INFO(PI_LINE("n_ff_chexp            ", "%d"), fn, int(hp.n_ff_chexp));
        RODIV_LOG_INFO(PI_LINE("n_group_experts       ", "%d"), fn, int(hp.n_group_experts));
        RODIV_LOG_INFO(PI_LINE("expert_group_scale    ", "%.2f"), fn, hp.expert_group_scale);
    }
}

void rodiv_model::print_info() const {
    const char * fn = "print_info";
    const auto & hp = hparams;
    RODIV_LOG_INFO(PI_LINE("arch                  ", "%s"), fn, arch_name().c_str());
    RODIV_LOG_INFO(PI_LINE("vocab_only            ", "%d"), fn, hp.vocab_only);
    RODIV_LOG_INFO(PI_LINE("no_alloc              ", "%d"), fn, params.no_alloc);
    // A vocabulary-only load returns before the layer settings are read, so printing them would
    // show values that did not come from the file.
    if (!hp.vocab_only) {
        const uint32_t n = hp.n_layer_all;
        RODIV_LOG_INFO(PI_LINE("n_ctx_train           ", "%u"), fn, hp.n_ctx_train);
        RODIV_LOG_INFO(PI_LINE("n_embd_inp            ", "%u"), fn, hp.n_embd_inp_v());
        RODIV_LOG_INFO(PI_LINE("n_embd                ", "%u"), fn, hp.n_embd);
        RODIV_LOG_INFO(PI_LINE("n_embd_out            ", "%u"), fn, hp.n_embd_out_v());
        RODIV_LOG_INFO(PI_LINE("n_layer               ", "%u"), fn, hp.n_layer());
        RODIV_LOG_INFO(PI_LINE("n_layer_all           ", "%u"), fn, hp.n_layer_all);
        RODIV_LOG_INFO(PI_LINE("n_head                ", "%s"), fn, per_layer(n, [&](uint32_t i) { return hp.n_head(i); }).c_str());
        RODIV_LOG_INFO(PI_LINE("n_head_kv             ", "%s"), fn, per_layer(n, [&](uint32_t i) { return hp.n_head_kv(i); }).c_str());
        RODIV_LOG_INFO(PI_LINE("n_rot                 ", "%u"), fn, hp.n_rot);
        RODIV_LOG_INFO(PI_LINE("n_swa                 ", "%u"), fn, hp.n_swa);
        RODIV_LOG_INFO(PI_LINE("is_swa_any            ", "%u"), fn, unsigned(hp.is_swa_any()));
        RODIV_LOG_INFO(PI_LINE("non_causal_type       ", "%d"), fn, hp.non_causal_type);
        RODIV_LOG_INFO(PI_LINE("n_embd_head_k         ", "%u"), fn, hp.n_embd_head_k);
        RODIV_LOG_INFO(PI_LINE("n_embd_head_v         ", "%u"), fn, hp.n_embd_head_v);
        RODIV_LOG_INFO(PI_LINE("n_gqa                 ", "%s"), fn, per_layer(n, [&](uint32_t i) { return hp.n_gqa(i); }).c_str());
        RODIV_LOG_INFO(PI_LINE("n_embd_k_gqa          ", "%s"), fn, per_layer(n, [&](uint32_t i) { return hp.n_embd_k_gqa(i); }).c_str());
        RODIV_LOG_INFO(PI_LINE("n_embd_v_gqa          ", "%s"), fn, per_layer(n, [&](uint32_t i) { return hp.n_embd_v_gqa(i); }).c_str());
        RODIV_LOG_INFO(PI_LINE("f_norm_eps            ", "%.1e"), fn, hp.f_norm_eps);
        RODIV_LOG_INFO(PI_LINE("f_norm_rms_eps        ", "%.1e"), fn, hp.f_norm_rms_eps);
        RODIV_LOG_INFO(PI_LINE("f_clamp_kqv           ", "%.1e"), fn, hp.f_clamp_kqv);
        RODIV_LOG_INFO(PI_LINE("f_max_alibi_bias      ", "%.1e"), fn, hp.f_max_alibi_bias);
        RODIV_LOG_INFO(PI_LINE("f_logit_scale         ", "%.1e"), fn, hp.f_logit_scale);
        RODIV_LOG_INFO(PI_LINE("f_attn_scale          ", "%.1e"), fn, hp.f_attention_scale);
        RODIV_LOG_INFO(PI_LINE("f_attn_value_scale    ", "%.4f"), fn, hp.f_attn_value_scale);
        RODIV_LOG_INFO(PI_LINE("n_ff                  ", "%s"), fn, per_layer(n, [&](uint32_t i) { return hp.n_ff(i); }).c_str());
        RODIV_LOG_INFO(PI_LINE("n_expert              ", "%u"), fn, hp.n_expert);
        RODIV_LOG_INFO(PI_LINE("n_expert_used         ", "%u"), fn, hp.n_expert_used(0));
        RODIV_LOG_INFO(PI_LINE("n_expert_groups       ", "%d"), fn, int(hp.n_expert_groups));
        RODIV_LOG_INFO(PI_LINE("n_group_used          ", "%d"), fn, int(hp.n_group_used));
        RODIV_LOG_INFO(PI_LINE("causal attn           ", "%d"), fn, hp.causal_attn);
        RODIV_LOG_INFO(PI_LINE("pooling type          ", "%d"), fn, hp.pooling_type);
        RODIV_LOG_INFO(PI_LINE("rope type             ", "%d"), fn, hp.rope_type);
        RODIV_LOG_INFO(PI_LINE("rope scaling          ", "%s"), fn, rodiv_rope_scaling_type_name(hp.rope_scaling_type_train));
        RODIV_LOG_INFO(PI_LINE("freq_base_train       ", "%.1f"), fn, hp.rope_freq_base_train);
        RODIV_LOG_INFO(PI_LINE("freq_scale_train      ", "%g"), fn, hp.rope_freq_scale_train);
        if (hp.swa_type != RODIV_SWA_TYPE_NONE) {
            RODIV_LOG_INFO(PI_LINE("freq_base_swa         ", "%.1f"), fn, hp.rope_freq_base_train_swa);
            RODIV_LOG_INFO(PI_LINE("freq_scale_swa        ", "%g"), fn, hp.rope_freq_scale_train_swa);
            RODIV_LOG_INFO(PI_LINE("n_embd_head_k_swa     ", "%u"), fn, hp.n_embd_head_k_swa);
            RODIV_LOG_INFO(PI_LINE("n_embd_head_v_swa     ", "%u"), fn, hp.n_embd_head_v_swa);
            RODIV_LOG_INFO(PI_LINE("n_rot_swa             ", "%u"), fn, hp.n_rot_swa);
        }
        RODIV_LOG_INFO(PI_LINE("n_ctx_orig_yarn       ", "%u"), fn, hp.n_ctx_orig_yarn);
        RODIV_LOG_INFO(PI_LINE("rope_yarn_log_mul     ", "%.4f"), fn, hp.rope_yarn_log_mul);
        RODIV_LOG_INFO(PI_LINE("rope_finetuned        ", "%s"), fn, hp.rope_finetuned ? "yes" : "unknown");
        // The mapping is printed only if at least one layer has one, since untouched entries are
        // all -1.
        if (arch_name() == "granite") {
            bool any = false;
            for (uint32_t il = 0; il < n; ++il) {
                any = any || hp.deepstack_mapping_arr[il] >= 0;
            }
            if (any) {
                RODIV_LOG_INFO(PI_LINE("deepstack_mapping_arr ", "%s"), fn,
                               per_layer(n, [&](uint32_t i) { return hp.deepstack_mapping_arr[i]; }).c_str());
            }
        }
        if (hp.rope_sections[0] || hp.rope_sections[1] || hp.rope_sections[2] || hp.rope_sections[3]) {
            RODIV_LOG_INFO("%s: mrope sections        = [%d, %d, %d, %d]\n", fn, hp.rope_sections[0],
                           hp.rope_sections[1], hp.rope_sections[2], hp.rope_sections[3]);
        }
        if (hp.rope_section_order != 0) {
            RODIV_LOG_INFO(PI_LINE("rope section order    ", "%s"), fn, rodiv_rope_section_order_name(hp.rope_section_order));
        }
        if (!classifier_labels.empty()) {
            RODIV_LOG_INFO(PI_LINE("n_cls_out             ", "%u"), fn, hp.n_cls_out);
            for (size_t i = 0; i < classifier_labels.size(); ++i) {
                RODIV_LOG_INFO("%s: cls_label[%2zu]         = %s\n", fn, i, classifier_labels[i].c_str());
            }
        }
        static const std::set<std::string> ssm_archs = {
            "qwen3next", "qwen35", "qwen35moe", "clover_moe", "plamo2", "mamba", "mamba2", "jamba", "falcon-h1",
            "nemotron_h", "nemotron_h_moe", "granitehybrid", "zonos3",
        };
        // State-space settings are shown for architectures in this list only; a new one of that
        // kind has to be added by hand.
        if (ssm_archs.count(arch_name())) {
            RODIV_LOG_INFO(PI_LINE("ssm_d_conv            ", "%u"), fn, hp.ssm_d_conv);
            RODIV_LOG_INFO(PI_LINE("ssm_d_inner           ", "%u"), fn, hp.ssm_d_inner);
            RODIV_LOG_INFO(PI_LINE("ssm_d_state           ", "%u"), fn, hp.ssm_d_state);
            RODIV_LOG_INFO(PI_LINE("ssm_dt_rank           ", "%u"), fn, hp.ssm_dt_rank);
            RODIV_LOG_INFO(PI_LINE("ssm_n_group           ", "%u"), fn, hp.ssm_n_group);
            RODIV_LOG_INFO(PI_LINE("ssm_dt_b_c_rms        ", "%d"), fn, hp.ssm_dt_b_c_rms);
        }
    }
    RODIV_LOG_INFO(PI_LINE("model type            ", "%s"), fn, type_name().c_str());
    // The count is scaled to a readable unit, so 7250000000 prints as "7.25 B". The unit is chosen
    // before rounding, so 999999 falls in the last branch and prints as "1000.00 K".
    const double np = double(n_elements());
    if (np >= 1e12) {
        RODIV_LOG_INFO("%s: model params          = %.2f T\n", fn, np * 1e-12);
    } else if (np >= 1e9) {
        RODIV_LOG_INFO("%s: model params          = %.2f B\n", fn, np * 1e-9);
    } else if (np >= 1e6) {
        RODIV_LOG_INFO("%s: model params          = %.2f M\n", fn, np * 1e-6);
    } else {
        RODIV_LOG_INFO("%s: model params          = %.2f K\n", fn, np * 1e-3);
    }
    RODIV_LOG_INFO(PI_LINE("general.name          ", "%s"), fn, name.c_str());
    if (!hp.vocab_only) {
        print_arch_info();
    }
    vocab.print_info();
}
