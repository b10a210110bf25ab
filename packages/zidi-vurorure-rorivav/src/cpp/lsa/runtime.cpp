// The profile runtime's construction and its seat operations.
//
// A profile is outside input: the document is identified by its SHA-256
// before a byte of it is parsed, every member is checked against a fixed
// list, and each projection file is checked against the size and digest
// the document names before its header is read. All bounds are checked
// before anything is allocated for them. The profile describes the whole
// model, so every entry is checked, but only the files of the stage's own
// indexed layers are read.

#include "runtime.h"

#include "sha256.h"

#include "dade-ops-basic.h"
#include "rodiv-model.h"
#include "rodiv.h"

#include "runtime_json.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string_view>

namespace zorv_lsa {

namespace {

using json = nlohmann::json;

// Construction runs as one long chain of refusals: the model and cache types first, then the
// document, then each projection file, with a LayerAttention built at the end of each pass for an
// indexed layer of this stage. What survives is a map from layer number to LayerAttention, and the
// methods below it are loops or lookups over that map. Seats are rows shared by all layers, so a
// seat operation must reach every layer or none, or the layers stop agreeing on the seat's length.
// Refusals are thrown as exceptions; attention reports a layer it does not hold with a null
// pointer instead.
constexpr uint64_t kDocumentBound     = 1048576;
constexpr uint64_t kFileBound         = 67108864;
// Equal to four files of the largest permitted size, 4 * 67108864, so a profile with more layers
// needs smaller files.
constexpr uint64_t kAllFilesBound     = 268435456;
constexpr uint64_t kStateBound        = 1073741824;
constexpr uint64_t kInDimBound        = 8192;
constexpr uint64_t kHeaderBound       = 65536;

// Throws, so code after a call may rely on the tested condition. The type matters too: the
// constructor catches invalid_argument around a file read to add the file's name.
[[noreturn]] void check_fail(const std::string & text) {
    throw std::invalid_argument("attention_profile: " + text);
}

// Exactly the listed members, looked up in list order.
void fields(const json & v, std::initializer_list<const char *> names) {
    // An equal member count plus the presence of each listed name means there can be no extra
    // member, so unknown names need no search of their own. This holds as long as a caller lists
    // no name twice.
    if (!v.is_object() || v.size() != names.size()) {
        check_fail("missing or unknown profile fields");
    }
    for (const char * n : names) {
        if (!v.contains(n)) {
            check_fail(std::string("missing profile field ") + n);
        }
    }
}

// Only JSON integers pass; 1.0 is a floating-point number to the parser and is refused. Both
// bounds are inclusive, which lets callers cast the result to a narrower type without a further
// check.
int64_t integer(const json & v, int64_t lo, int64_t hi) {
    if (!v.is_number_integer()) {
        check_fail("profile integer required");
    }
    // The parser keeps large positive numbers as unsigned. Without this test 18446744073709551615
    // would convert to -1 and be judged as that value by the range check.
    if (v.is_number_unsigned() && v.get<uint64_t>() > (uint64_t) INT64_MAX) {
        check_fail("profile integer exceeds its bound");
    }
    const int64_t x = v.get<int64_t>();
    if (x < lo || x > hi) {
        check_fail("profile integer exceeds its bound");
    }
    return x;
}

// The profile's strings have fixed forms, checked by hand: std::regex's
// engine, compiled for this file alone, took half of its compile time.
bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// [0-9a-f]{n}
bool is_lower_hex(std::string_view s, size_t n) {
    if (s.size() != n) {
        return false;
    }
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// [A-Za-z0-9][A-Za-z0-9._-]{0,max-1}
bool is_name(std::string_view s, size_t max) {
    if (s.empty() || s.size() > max || !is_alnum(s[0])) {
        return false;
    }
    for (char c : s) {
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// sha256:[0-9a-f]{64}
bool is_digest(std::string_view s) {
    // The prefix test runs first, so substr(7) is not reached on a shorter string. An accepted
    // digest has 7 + 64 = 71 characters, the length the saved state header reserves for the
    // profile id.
    return s.starts_with("sha256:") && is_lower_hex(s.substr(7), 64);
}

// The validator is a plain function pointer, so a lambda passed here cannot capture anything;
// limits such as 64 are written inside the lambda.
std::string text(const json & v, bool (*valid)(std::string_view)) {
    if (!v.is_string()) {
        check_fail("profile string required");
    }
    const std::string s = v.get<std::string>();
    if (!valid(s)) {
        check_fail("invalid profile string");
    }
    return s;
}

// Whether a device other than the CPU writes one F32 row into a cache of
// this type.
bool device_writes_rows(dade_backend_dev_t dev, dade_type type, int64_t width) {
    // The context has room for a few tensor descriptors and no row data. The tensors exist only to
    // describe the operation to the device, and nothing is computed.
    dade_init_params ip{ 8 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(ip);
    if (!ctx) {
        throw std::bad_alloc();
    }
    dade_tensor * dst  = dade_new_tensor_2d(ctx, type, width, 64);
    dade_tensor * src  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, width, 1);
    dade_tensor * rows = dade_new_tensor_1d(ctx, DADE_TYPE_I64, 1);
    dade_tensor * op   = dade_set_rows(ctx, dst, src, rows);
    const bool    ok   = dade_backend_dev_supports_op(dev, op);
    dade_free(ctx);
    return ok;
}

uint64_t read_u64_le(const uint8_t * p) {
    uint64_t v = 0;
    // Runs from the highest byte down so that p[0] ends up lowest: the bytes 02 01 followed by six
    // zeros give 1 * 256 + 2 = 258. The caller must have eight readable bytes at p.
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

} // namespace

// Seats count from zero, so seats_ itself is already out of range. The exception is out_of_range,
// which callers can tell from the invalid_argument used for profile refusals.
void Runtime::check_seat(uint32_t seat) const {
    if (seat >= seats_) {
        throw std::out_of_range("vector");
    }
}

// Numbers without a case, such as 4 to 6 and 33 to 35, fall to the default, which the constructor
// turns into a refusal. A model of a new file type cannot load a profile until it has a case here.
const char * precision(int ftype) {
    switch (ftype) {
        case 0: return "F32";
        case 1: return "F16";
        case 2: return "Q4_0";
        case 3: return "Q4_1";
        case 7: return "Q8_0";
        case 8: return "Q5_0";
        case 9: return "Q5_1";
        case 10: return "Q2_K";
        case 11: return "Q3_K_S";
        case 12: return "Q3_K_M";
        case 13: return "Q3_K_L";
        case 14: return "Q4_K_S";
        case 15: return "Q4_K_M";
        case 16: return "Q5_K_S";
        case 17: return "Q5_K_M";
        case 18: return "Q6_K";
        case 19: return "IQ2_XXS";
        case 20: return "IQ2_XS";
        case 21: return "Q2_K_S";
        case 22: return "IQ3_XS";
        case 23: return "IQ3_XXS";
        case 24: return "IQ1_S";
        case 25: return "IQ4_NL";
        case 26: return "IQ3_S";
        case 27: return "IQ3_M";
        case 28: return "IQ2_S";
        case 29: return "IQ2_M";
        case 30: return "IQ4_XS";
        case 31: return "IQ1_M";
        case 32: return "BF16";
        case 36: return "TQ1_0";
        case 37: return "TQ2_0";
        case 38: return "MXFP4_MOE";
        case 39: return "NVFP4";
        case 40: return "Q1_0";
        case 41: return "Q2_0";
        default: return "unsupported";
    }
}

// Serves both the document and the projection files. The descriptor has no owning object, so each
// refusal after a successful open closes it by hand before check_fail throws.
std::vector<uint8_t> read_bounded(const std::string & path, uint64_t bound) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the
    // regular-file test below then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        check_fail("cannot open profile artifact");
    }
    struct stat st{};
    // The descriptor is examined rather than the path, so the type and size belong to the file
    // that is read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        check_fail("cannot open profile artifact");
    }
    if ((uint64_t) st.st_size > bound) {
        close(fd);
        check_fail("profile artifact exceeds its byte bound");
    }
    std::vector<uint8_t> out((size_t) st.st_size);
    size_t               got = 0;
    // One read may return fewer bytes than asked for, hence the loop. A result of zero means the
    // file shrank after fstat, and an error is refused the same way.
    while (got < out.size()) {
        const ssize_t r = read(fd, out.data() + got, out.size() - got);
        if (r <= 0) {
            close(fd);
            check_fail("short profile artifact read");
        }
        got += (size_t) r;
    }
    // a file that grew while it was read is not the one its size named
    uint8_t extra = 0;
    if (read(fd, &extra, 1) != 0) {
        close(fd);
        check_fail("profile artifact exceeds its byte bound");
    }
    close(fd);
    return out;
}

// Returns the 64 digits alone, without a "sha256:" prefix. The constructor adds the prefix when it
// compares the profile id and compares projection digests bare. The high half of a byte comes
// first, so 0xa5 becomes "a5".
std::string hex_sha256(const void * data, size_t size) {
    uint8_t d[32];
    sha256_hash(d, data, size);
    static const char * hex = "0123456789abcdef";
    std::string         s;
    for (uint8_t b : d) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// Checks that need only the model and the cache types come before the profile is opened. A throw
// at any point ends construction, so callers never hold a Runtime with some of its layers.
Runtime::Runtime(const std::string & profile_path, const std::string & profile_id,
                 const std::string & model_fingerprint, const std::string & bundle_fingerprint,
                 const rodiv_model & model, uint32_t layer_start, uint32_t layer_end, uint32_t seat_context,
                 uint32_t seats, dade_type type_k, dade_type type_v) :
    profile_id_(profile_id), layer_start_(layer_start), layer_end_(layer_end), seats_(seats) {
    const rodiv_hparams & hp = model.hparams;
    if (rodiv_model_has_encoder(&model) || hp.n_swa != 0 || hp.n_lora_kv != 0) {
        check_fail("LSA requires causal full-history MHA/GQA decoder layers");
    }
    // Both cache types must be one of three unquantized float types; the key and value types may
    // differ from each other.
    for (dade_type t : { type_k, type_v }) {
        if (t != DADE_TYPE_F32 && t != DADE_TYPE_F16 && t != DADE_TYPE_BF16) {
            check_fail("LSA does not support quantized KV rotations");
        }
    }
    const uint32_t n_layer = hp.n_layer();
    // The profile is not parsed yet, so the indexed layers are unknown and the whole stage range
    // is tested. The second bound stops a layer_end beyond the model from reaching per-layer
    // parameters that do not exist.
    for (uint32_t il = layer_start; il < layer_end && il < n_layer; ++il) {
        if (hp.is_recr(il) || !hp.has_kv(il)) {
            continue;
        }
        dade_backend_dev_t dev = model.dev_layer((int) il);
        if (dev && dade_backend_dev_type(dev) != DADE_BACKEND_DEVICE_TYPE_CPU) {
            // A cache row holds all KV heads of one cell side by side: 8 heads of 64 values make a
            // row 512 wide.
            if (!device_writes_rows(dev, type_k, (int64_t) hp.n_embd_head_k_l(il) * hp.n_head_kv(il))) {
                check_fail(std::string("GPU backend does not support LSA KV writes for ") + dade_type_name(type_k));
            }
            if (!device_writes_rows(dev, type_v, (int64_t) hp.n_embd_head_v_l(il) * hp.n_head_kv(il))) {
                check_fail(std::string("GPU backend does not support LSA KV writes for ") + dade_type_name(type_v));
            }
        }
    }
    if (!is_digest(profile_id)) {
        check_fail("invalid profile identity");
    }
    const std::vector<uint8_t> bytes = read_bounded(profile_path, kDocumentBound);
    // The digest is taken over the same memory that is parsed next, so a change to the file after
    // the read has no effect on what was verified.
    if ("sha256:" + hex_sha256(bytes.data(), bytes.size()) != profile_id) {
        check_fail("profile checksum mismatch");
    }
    // The last two arguments make a syntax error throw and forbid comments. Such an error leaves
    // as the JSON library's own exception, without the attention_profile prefix.
    const json doc = json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
    fields(doc, { "schemaVersion", "algorithm", "algorithmRevision", "numerics", "modelFingerprint",
                  "bundleFingerprint", "weightPrecision", "kvTypes", "maxContext", "geometry", "parameters",
                  "projections", "source" });
    // The type test must precede the conversion, which would throw the library's type error for a
    // string. Comparing as a double accepts both 1 and 1.0.
    if (!doc["schemaVersion"].is_number() || doc["schemaVersion"].get<double>() != 1.0 ||
        doc["algorithm"] != "d_lsa_flat" || doc["algorithmRevision"] != "lsa-flat-v1" ||
        doc["numerics"] != "f32-reference-v1") {
        check_fail("unsupported profile version");
    }
    if (text(doc["modelFingerprint"], is_digest) != model_fingerprint ||
        text(doc["bundleFingerprint"], is_digest) != bundle_fingerprint) {
        check_fail("model or bundle fingerprint mismatch");
    }
    // a type the loader read from the tensors (no file-type key) is still
    // the file's type
    const std::string prec = precision((int) (model.ftype() & ~RODIV_FTYPE_GUESSED));
    // "unsupported" is itself a valid name for is_name, so without the first test a document
    // naming it would match a model of an unlisted type.
    if (prec == "unsupported" ||
        text(doc["weightPrecision"], [](std::string_view s) { return is_name(s, 64); }) != prec) {
        check_fail("model weight precision mismatch or unsupported quantization");
    }
    fields(doc["kvTypes"], { "k", "v" });
    if (doc["kvTypes"]["k"] != dade_type_name(type_k) || doc["kvTypes"]["v"] != dade_type_name(type_v)) {
        check_fail("KV precision mismatch");
    }
    const int64_t max_context = integer(doc["maxContext"], 1, 16777216);
    // The document's maxContext is only a ceiling. The indexes are configured with the context the
    // seat asked for.
    if (seat_context < 1 || (int64_t) seat_context > max_context) {
        check_fail("requested context exceeds the profile");
    }
    const json & geo = doc["geometry"];
    fields(geo, { "layerCount", "queryHeads", "kvHeads", "headDim", "rotaryDim", "rotaryLayout", "indexedLayers" });
    if (integer(geo["layerCount"], 1, 512) != (int64_t) n_layer) {
        check_fail("model layer count mismatch");
    }
    GqaGeometry g;
    g.query_heads = (uint32_t) integer(geo["queryHeads"], 1, 256);
    g.kv_heads    = (uint32_t) integer(geo["kvHeads"], 1, 256);
    g.head_dim    = (uint32_t) integer(geo["headDim"], 1, 512);
    // The upper limit depends on head_dim, so head_dim must be read first. At least one non-rotary
    // dimension per head remains, which keeps the projection input from being empty.
    g.rotary_dim  = (uint32_t) integer(geo["rotaryDim"], 0, (int64_t) g.head_dim - 1);
    const std::string layout =
        text(geo["rotaryLayout"], [](std::string_view s) { return s == "prefix" || s == "suffix" || s == "none"; });
    // Layout "none" and a zero rotary_dim must come together. Each KV head serves an equal group
    // of query heads: 32 over 8 gives groups of 4, while 12 over 8 is refused.
    if ((layout == "none") != (g.rotary_dim == 0) || g.query_heads % g.kv_heads != 0) {
        check_fail("rotary layout or GQA grouping mismatch");
    }
    if (layout == "suffix") {
        check_fail("the pinned model graphs require prefix rotary layout");
    }
    // Only the non-rotary part of each head is projected, joined over the KV heads: head_dim 64,
    // rotary_dim 32 and 4 KV heads give (64 - 32) * 4 = 128.
    const uint64_t in_dim = (uint64_t) (g.head_dim - g.rotary_dim) * g.kv_heads;
    if (in_dim > kInDimBound) {
        check_fail("projection input dimension exceeds the bound");
    }
    const json & par = doc["parameters"];
    fields(par, { "indexDim", "poolSize", "bucketSize", "bucketCap", "blockSize", "windowSize", "sinkSize", "topK",
                  "topP" });
    config_.index_dim   = (uint32_t) integer(par["indexDim"], 1, 256);
    config_.pool_size   = (uint32_t) integer(par["poolSize"], 1, 4096);
    config_.bucket_size = (uint32_t) integer(par["bucketSize"], 1, 4096);
    config_.bucket_cap  = (uint32_t) integer(par["bucketCap"], 1, 4096);
    config_.block_size  = (uint32_t) integer(par["blockSize"], 1, 4096);
    config_.window_size = (uint32_t) integer(par["windowSize"], 1, 65536);
    config_.sink_size   = (uint32_t) integer(par["sinkSize"], 0, 65536);
    config_.top_k       = (uint32_t) integer(par["topK"], 1, 65536);
    config_.top_p       = (uint32_t) integer(par["topP"], 1, 8192);
    config_.max_context = seat_context;
    // Constructed for its constructor alone, so that any refusal of these parameters by FlatIndex
    // comes before projection files are read.
    FlatIndex check(config_);
    const json & indexed = geo["indexedLayers"];
    if (!indexed.is_array() || indexed.empty() || indexed.size() > n_layer) {
        check_fail("indexed layers must be a bounded array");
    }
    const json & projections = doc["projections"];
    // Entry i of projections belongs to entry i of indexedLayers, so equal lengths are needed
    // before the loop below indexes both with one counter.
    if (!projections.is_array() || projections.size() != indexed.size()) {
        check_fail("projection coverage mismatch");
    }
    fields(doc["source"], { "revision", "sha256" });
    // The source values are checked for form only; the returned strings are dropped and compared
    // with nothing.
    text(doc["source"]["revision"], [](std::string_view s) { return is_lower_hex(s, 40); });
    text(doc["source"]["sha256"], [](std::string_view s) { return is_lower_hex(s, 64); });

    // "a/b/p.json" gives "a/b" and a bare "p.json" gives ".". For "/p.json" the result is empty,
    // and the slash added later still yields a path in the root.
    const std::string dir = [&] {
        const size_t slash = profile_path.find_last_of('/');
        return slash == std::string::npos ? std::string(".") : profile_path.substr(0, slash);
    }();
    // The smallest file is an 8-byte length, a 2-byte header and two float matrices. With in_dim
    // 128 and index_dim 32, one matrix is S = 16384 bytes and the minimum is 2 * 16384 + 10 =
    // 32778.
    const uint64_t        min_bytes = 8ull * config_.index_dim * in_dim + 10;
    const uint64_t        S         = in_dim * config_.index_dim * 4;
    std::set<std::string> files;
    uint64_t              total = 0, state = 0;
    int64_t               previous = -1;
    for (size_t i = 0; i < indexed.size(); ++i) {
        const int64_t layer = integer(indexed[i], 0, (int64_t) n_layer - 1);
        // Layers must strictly ascend, which also rules out duplicates, so no entry of layers_ is
        // built twice.
        if (i > 0 && previous >= layer) {
            check_fail("indexed layer order is invalid");
        }
        previous         = layer;
        const json & ent = projections[i];
        fields(ent, { "layer", "file", "sha256", "bytes" });
        if (integer(ent["layer"], 0, (int64_t) n_layer - 1) != layer) {
            check_fail("projection layer mismatch");
        }
        // The suffix is 12 characters long, and ends_with guarantees they are there before substr
        // subtracts them. The remaining name cannot hold a slash, so the file is looked up
        // directly in the profile's directory.
        const std::string file = text(ent["file"], [](std::string_view s) {
            return s.ends_with(".safetensors") && is_name(s.substr(0, s.size() - 12), 128);
        });
        if (!files.insert(file).second) {
            check_fail("duplicate projection filename");
        }
        const uint64_t size = (uint64_t) integer(ent["bytes"], (int64_t) min_bytes, (int64_t) kFileBound);
        // The sum counts files of other stages too, so every stage reaches the same verdict on the
        // total. Testing after each addition keeps it far from overflow.
        total += size;
        if (total > kAllFilesBound) {
            check_fail("total projection bytes exceed the bound");
        }
        const std::string digest = text(ent["sha256"], [](std::string_view s) { return is_lower_hex(s, 64); });
        if ((uint32_t) layer < layer_start || (uint32_t) layer >= layer_end) {
            continue;
        }
        const uint32_t il = (uint32_t) layer;
        // The document has one geometry for all indexed layers, so each of them must match it in
        // query heads, KV heads, key and value head size and rotary size.
        if (hp.is_recr(il) || hp.is_swa(il) || !hp.has_kv(il) || hp.n_head(il) != g.query_heads ||
            hp.n_head_kv(il) != g.kv_heads || hp.n_embd_head_k_l(il) != g.head_dim ||
            hp.n_embd_head_v_l(il) != g.head_dim || hp.n_rot_l(il) != g.rotary_dim || hp.f_max_alibi_bias != 0.0f ||
            hp.use_attn_softcap) {
            check_fail("model attention geometry is incompatible");
        }
        // Each position keeps index_dim floats of four bytes: 32 dimensions and 4096 positions
        // take 524288 bytes for one layer and seat. Ten such layers with 4 seats come to 20971520
        // bytes.
        state += (uint64_t) config_.index_dim * seat_context * 4;
        if (state * seats > kStateBound) {
            check_fail("projected stage state across seats exceeds the supported bound");
        }
        // Projection files name themselves in every refusal: a profile has
        // one per layer.
        const std::string          at   = ": " + file;
        std::vector<uint8_t>       data;
        try {
            // The size the document names is the read bound, so a larger file is refused before
            // its contents are loaded. A smaller one is caught by the size comparison below.
            data = read_bounded(dir + "/" + file, size);
        } catch (const std::invalid_argument & e) {
            throw std::invalid_argument(e.what() + at);
        }
        if (data.size() != size || hex_sha256(data.data(), data.size()) != digest) {
            check_fail("projection byte count or checksum mismatch" + at);
        }
        if (data.size() < 10) {
            check_fail("truncated safetensors artifact" + at);
        }
        const uint64_t N = read_u64_le(data.data());
        // N comes from the file. It is compared with the size less 8 instead of being added to 8,
        // so a huge value cannot wrap around and pass.
        if (N < 2 || N > kHeaderBound || N > data.size() - 8) {
            check_fail("safetensors header exceeds the bound" + at);
        }
        const json header = json::parse(data.begin() + 8, data.begin() + 8 + (ptrdiff_t) N, nullptr, true, false);
        // Two members in all, together with the lookup of both names below, leaves room for
        // nothing else; a "__metadata__" entry would count as a third and be refused.
        if (!header.is_object() || header.size() != 2) {
            check_fail("projection artifact must contain exactly one query/key pair" + at);
        }
        // Exact equality allows neither padding nor trailing bytes and keeps both copies below
        // within the data: the second ends at 8 + N + 2 * S.
        if (data.size() != 8 + N + 2 * S) {
            check_fail("projection payload size mismatch" + at);
        }
        std::vector<float> matrices[2];
        const char *       suffix[2] = { ".W_Q_idx", ".W_K_idx" };
        for (int m = 0; m < 2; ++m) {
            const std::string name = std::to_string(il) + suffix[m];
            if (!header.contains(name)) {
                check_fail("projection tensor name mismatch" + at);
            }
            const json & t = header[name];
            fields(t, { "dtype", "shape", "data_offsets" });
            const json shape   = json::array({ in_dim, config_.index_dim });
            // Offsets count from the end of the header. With S = 16384 the query matrix must be
            // [0, 16384] and the key matrix [16384, 32768], in that order.
            const json offsets = json::array({ m * S, (m + 1) * S });
            if (t["dtype"] != "F32" || t["shape"] != shape || t["data_offsets"] != offsets) {
                check_fail("projection tensor shape, type or offset mismatch" + at);
            }
            matrices[m].resize((size_t) (in_dim * config_.index_dim));
            // Copied rather than read in place, because a header of arbitrary length can leave the
            // payload unaligned for floats.
            memcpy(matrices[m].data(), data.data() + 8 + N + m * S, (size_t) S);
            // A matching digest shows only that the bytes are the named ones; they may still
            // encode NaN or infinity, which would spread through every projected key or query.
            for (float v : matrices[m]) {
                if (!finite_value(v)) {
                    check_fail("projection contains a non-finite value" + at);
                }
            }
        }
        dade_backend_dev_t dev = model.dev_layer((int) il);
        if (!dev) {
            check_fail("attention layer has no backend");
        }
        // The matrices go to the buffer type of the layer's own device. Index 0 is the query
        // matrix and 1 the key matrix, as the suffix order above fixes.
        layers_[il] = std::make_unique<LayerAttention>(config_, g, seats, matrices[0], matrices[1],
                                                       dade_backend_dev_buffer_type(dev));
    }
}

dade_tensor * Runtime::attention(dade_context * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * k_cache,
                                 dade_tensor * v_cache, dade_tensor * slots, float kq_scale, int layer, void * user) {
    Runtime * rt = static_cast<Runtime *>(user);
    // The sign is tested before the cast, since -1 would become 4294967295. Null is the answer for
    // each layer without an index here, including indexed layers of other stages.
    auto      it = layer < 0 ? rt->layers_.end() : rt->layers_.find((uint32_t) layer);
    if (it == rt->layers_.end()) {
        return nullptr;
    }
    return it->second->build(ctx, q, k, k_cache, v_cache, slots, kq_scale);
}

void Runtime::reset(uint32_t seat) {
    check_seat(seat);
    for (auto & [il, layer] : layers_) {
        layer->reset(seat);
    }
}

// Works in two passes: all layers are tested before one is cut, so a refusal leaves them at equal
// lengths. Rewinding to the current length is allowed; to 12 when the index holds 10 is not.
void Runtime::rewind(uint32_t seat, uint32_t n) {
    check_seat(seat);
    for (auto & [il, layer] : layers_) {
        if (layer->index(seat).length() < n) {
            check_fail("rewind exceeds the committed index");
        }
    }
    for (auto & [il, layer] : layers_) {
        layer->rewind(seat, n);
    }
}

// Also true when the stage has no indexed layers, as there is then no index that could disagree
// with the position.
bool Runtime::position_matches(uint32_t seat, uint32_t n) const {
    check_seat(seat);
    for (const auto & [il, layer] : layers_) {
        if (layer->index(seat).length() != n) {
            return false;
        }
    }
    return true;
}

// Returns the first message in ascending layer order, or an empty string; errors of later layers
// stay hidden until that one is cleared.
std::string Runtime::error() const {
    for (const auto & [il, layer] : layers_) {
        if (!layer->error().empty()) {
            return layer->error();
        }
    }
    return std::string();
}

uint64_t Runtime::maps_bytes() const {
    uint64_t n = 0;
    for (const auto & [il, layer] : layers_) {
        n += layer->map_bytes();
    }
    return n;
}

// Counts the part of maps_bytes that lies in host memory, so the two figures overlap and must not
// be added together.
uint64_t Runtime::host_maps_bytes() const {
    uint64_t n = 0;
    for (const auto & [il, layer] : layers_) {
        n += layer->maps_on_host() ? layer->map_bytes() : 0;
    }
    return n;
}

uint64_t Runtime::state_bytes(uint32_t seat) const {
    check_seat(seat);
    uint64_t n = 0;
    for (const auto & [il, layer] : layers_) {
        n += layer->state_bytes(seat);
    }
    return n;
}

uint64_t Runtime::state_bytes_per_token() const {
    const uint64_t d = config_.index_dim;
    // The division is by integers and drops the remainder: with index_dim 32 and bucket_size 64,
    // (128 + 48) / 64 gives 2, so a layer counts 128 + 2 + 20 = 150 bytes. The constructor
    // requires bucket_size to be at least 1, so the divisor is not zero.
    return (uint64_t) layers_.size() * (4 * d + (4 * d + 48) / config_.bucket_size + 20);
}

uint64_t Runtime::serialized_bytes(uint32_t seat) const {
    check_seat(seat);
    // Must follow the layout write_state produces: 131 header bytes, then 8 bytes and the floats
    // for each layer. Two layers with 32 dimensions at 100 positions give 131 + 2 * (8 + 12800) =
    // 25747.
    uint64_t n = 131;
    for (const auto & [il, layer] : layers_) {
        n += 8 + 4 * (uint64_t) layer->index(seat).projected_keys().size();
    }
    return n;
}

} // namespace zorv_lsa
