// The fixture writer's seeded values, its file writing and the list of every
// family's named sets.
#include "halden_fixtures.h"

#include "model_io/weight_writer.h"
#include "tokenizers/tokenizer_config.h"

#include "dade-cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>

namespace dv_fixture {

namespace {

// Each call moves the state on by a fixed step and returns a mixed copy of it. The state is the
// only thing carried between calls, so element i of a tensor depends on the starting state and on
// i alone.
uint64_t splitmix64(uint64_t & state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z          = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z          = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Each byte is folded in by xor, then multiply. The loop variable is unsigned, so a byte of 0x80
// or more gives the same hash whether plain char is signed or not. Empty text returns the starting
// constant.
uint64_t fnv1a(const std::string & text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

// No extents count as one value, a scalar. Any zero extent gives 0, and a negative product is
// raised to 0 so that the callers' casts to size_t cannot wrap.
int64_t element_count(const FixtureTensor & tensor) {
    int64_t n = 1;
    for (int64_t d : tensor.ne) {
        n *= d;
    }
    return std::max<int64_t>(n, 0);
}

} // namespace

std::map<std::string, std::string> stand_in_vocabulary_metadata() {
    return { { TokenizerConfig::kStandInKey, TokenizerConfig::kStandInValue } };
}

std::vector<float> fixture_values(const FixtureTensor & tensor, uint64_t seed) {
    std::vector<float> out(size_t(element_count(tensor)));
    fixture_values(tensor, seed, out.data());
    return out;
}

// The caller provides room for element_count(tensor) floats. A tensor with its own extents or row
// runs first has its whole twin drawn and then copies rows out of it; every other tensor is drawn
// in place. A value_name alone needs no twin, since it only changes the starting state.
void fixture_values(const FixtureTensor & tensor, uint64_t seed, float * values) {
    if (!tensor.value_ne.empty() || !tensor.value_rows.empty()) {
        // the twin's values, its rows taken in the stored order
        FixtureTensor twin = tensor;
        // The twin is named by the value name and has all three value fields cleared, so the
        // recursive call takes the drawing path below and the recursion stops after one step. It
        // keeps the fill and fan_in, and its own extents set the scale of the values.
        twin.name          = tensor.value_name.empty() ? tensor.name : tensor.value_name;
        twin.value_name.clear();
        if (!tensor.value_ne.empty()) {
            twin.ne = tensor.value_ne;
        }
        twin.value_ne.clear();
        twin.value_rows.clear();
        const std::vector<float> all  = fixture_values(twin, seed);
        // A row is one step of the outermost extent. A twin of { 4, 6 } has 24 values in 6 rows of
        // 4; the runs { 3, 3 }, { 0, 3 } copy values 12 to 23 first, then 0 to 11.
        const int64_t            rows = twin.ne.empty() ? 1 : twin.ne.back();
        const int64_t            row  = rows > 0 ? int64_t(all.size()) / rows : 0;
        const int64_t            n    = element_count(tensor);
        std::vector<std::pair<int64_t, int64_t>> runs = tensor.value_rows;
        if (runs.empty()) {
            runs.push_back({ 0, rows });
        }
        int64_t at = 0;
        for (const auto & [first, count] : runs) {
            // The start is clamped into the twin's values, and the length is cut to what is left
            // both there and in the output, so a run past either end copies less or nothing.
            const int64_t from = std::clamp<int64_t>(first * row, 0, int64_t(all.size()));
            const int64_t take = std::min({ count * row, int64_t(all.size()) - from, n - at });
            std::copy_n(all.begin() + from, std::max<int64_t>(take, 0), values + at);
            at += std::max<int64_t>(take, 0);
        }
        // Elements that no run filled become zero, so the output is fully defined even when the
        // runs hold fewer values than the tensor.
        std::fill(values + at, values + n, 0.0f);
        return;
    }
    const std::span<float> out(values, size_t(element_count(tensor)));
    // Tensors of one seed and one value name share the same random sequence. Their values are
    // equal only when the fill and the scaling extents agree too, which is why a cut tensor is
    // drawn through its twin.
    uint64_t               state  = seed ^ fnv1a(tensor.value_name.empty() ? tensor.name : tensor.value_name);
    const float            fan    = tensor.ne.empty() ? 1.0f : 1.0f / std::sqrt(float(tensor.ne[0]));
    float                  fan_in = 1.0f;
    // For a kernel of { 3, 3, 16, 32 } the product is 3 * 3 * 16 = 144, so Fan scales u by 1/12.
    // The fourth extent, the outputs, is left out.
    for (size_t i = 0; i < tensor.ne.size() && i < 3; ++i) {
        fan_in *= float(tensor.ne[i]);
    }
    if (tensor.fan_in > 0) {
        fan_in = float(tensor.fan_in);
    }
    const float conv_fan = 1.0f / std::sqrt(fan_in);
    // one loop per kind of fill (a file of a quarter of a billion weights
    // passes here)
    auto fill = [&](auto value) {
        for (float & v : out) {
            // 24 random bits: exact in a float
            const float u = float(int64_t(splitmix64(state) >> 40) - (int64_t(1) << 23)) / float(int64_t(1) << 23);
            // The top 24 bits less 2^23, over 2^23, put u between -1 and 1 - 2^-23: bits of 0 give
            // -1, and 2^23 gives 0.
            v             = value(u);
        }
    };
    // Scalar stays within [0.5, 1) and NormOne close to 1, so neither can reach zero or change
    // sign. Constant draws nothing from the state.
    switch (tensor.fill) {
        case Fill::Weight: fill([fan](float u) { return u * fan; }); break;
        case Fill::Bias: fill([](float u) { return 0.1f * u; }); break;
        case Fill::NormOne: fill([](float u) { return 1.0f + 0.1f * u; }); break;
        case Fill::NormZero: fill([](float u) { return 0.1f * u; }); break;
        case Fill::Embedding: fill([](float u) { return u; }); break;
        case Fill::Scalar: fill([](float u) { return 0.75f + 0.25f * u; }); break;
        case Fill::Fan: fill([conv_fan](float u) { return u * conv_fan; }); break;
        case Fill::Constant: std::fill(out.begin(), out.end(), tensor.value); break;
    }
}

void RenamedTensors::whole(const FixtureTensor & twin, const std::string & name) {
    rows(twin, name, {});
}

// Adds a copy of the twin that keeps its type, fill and fan_in. If the twin is itself renamed, its
// value name is passed on, so a chain of renames still draws from the first name. Empty runs, or a
// twin without extents, make this a plain rename.
void RenamedTensors::rows(const FixtureTensor & twin, const std::string & name,
                          std::vector<std::pair<int64_t, int64_t>> runs) {
    FixtureTensor d = twin;
    d.name          = prefix + name;
    d.value_name    = twin.value_name.empty() ? twin.name : twin.value_name;
    if (!runs.empty() && !d.ne.empty()) {
        int64_t n = 0;
        for (const auto & r : runs) {
            n += r.second;
        }
        // The twin's full extents are kept for drawing while the stored outermost extent shrinks
        // to the rows taken: a twin of { 64, 192 } with the run { 64, 64 } is stored as { 64, 64 }
        // and holds the twin's middle third.
        d.value_ne   = twin.ne;
        d.value_rows = std::move(runs);
        d.ne.back()  = n;
    }
    out.push_back(d);
}

// Widths of 64, 64 and 64 become the runs { 0, 64 }, { 64, 64 } and { 128, 64 }, so the order of
// the parts must be the order of the twin's rows.
void RenamedTensors::cut(const FixtureTensor & twin, const std::vector<std::pair<std::string, int64_t>> & parts,
                         const std::string & param) {
    int64_t at = 0;
    for (const auto & [name, width] : parts) {
        rows(twin, name + "." + param, { { at, width } });
        at += width;
    }
}

// Six rows are stored as 3, 4, 5, 0, 1, 2. The outermost extent has to be even, as both runs are
// half of it rounded down.
void RenamedTensors::exchanged(const FixtureTensor & twin, const std::string & name) {
    const int64_t half = twin.ne.empty() ? 0 : twin.ne.back() / 2;
    rows(twin, name, { { half, half }, { 0, half } });
}

// Only the last dot splits. A name without one comes back whole as the second part, with an empty
// first part.
std::pair<std::string, std::string> split_param_name(const std::string & name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return { "", name };
    }
    return { name.substr(0, dot), name.substr(dot + 1) };
}

bool write_fixture_file(const std::string & path, const std::vector<FixtureTensor> & tensors, uint64_t seed,
                        std::string * error, const std::map<std::string, std::string> & metadata) {
    // each tensor at its stored size (four bytes a value where the type is
    // refused below); the values of a half-precision tensor are drawn into
    // one buffer that every such tensor reuses, those of a float tensor
    // straight into its data (a file of a quarter of a billion weights
    // passes here: a fresh buffer per tensor was a page fault per page)
    size_t bytes = 0, widest_half = 0;
    // The first pass only measures, because the context gets its full size when it is made. A
    // half-precision tensor of 1,000 values counts 2,064 bytes, a float one 4,064.
    for (const FixtureTensor & t : tensors) {
        const size_t n    = size_t(element_count(t));
        const bool   half = t.type == DADE_TYPE_F16 || t.type == DADE_TYPE_BF16;
        bytes += n * (half ? 2 : 4) + 64;
        if (half) {
            widest_half = std::max(widest_half, n);
        }
    }
    std::vector<float> values(widest_half);
    dade_init_params p   = { bytes + (tensors.size() + 1) * dade_tensor_overhead(), nullptr, false };
    dade_context *   ctx = dade_init(p);
    if (ctx == nullptr) {
        if (error != nullptr) {
            *error = "no memory for the fixture's tensors";
        }
        return false;
    }
    std::vector<TensorWriteInfo> infos;
    for (const FixtureTensor & t : tensors) {
        int64_t ne[4] = { 1, 1, 1, 1 };
        TensorWriteInfo info;
        info.n_dims = int32_t(t.ne.size());
        // The file's header keeps up to five extents, but the tensor has four, so the fifth is
        // multiplied into the fourth: { 3, 3, 3, 4, 6 } is held as { 3, 3, 3, 24 }, with the same
        // number of elements.
        for (size_t i = 0; i < t.ne.size() && i < 5; ++i) {
            info.dims[i] = t.ne[i];
            ne[std::min<size_t>(i, 3)] *= t.ne[i];
        }
        dade_tensor *            dt     = dade_new_tensor(ctx, t.type, int(std::clamp<size_t>(t.ne.size(), 1, 4)), ne);
        const int64_t n = element_count(t);
        // Given values are taken for F32 only; a half-precision tensor is seeded even when it has
        // them.
        if (t.type == DADE_TYPE_F32 && !t.given.empty()) {
            std::copy_n(t.given.data(), std::min<size_t>(t.given.size(), size_t(n)), static_cast<float *>(dt->data));
        } else if (t.type == DADE_TYPE_F32) {
            fixture_values(t, seed, static_cast<float *>(dt->data));
        } else if (t.type == DADE_TYPE_F16) {
            // the CPU backend's row conversion: the scalar rule's bits, eight
            // values a step
            fixture_values(t, seed, values.data());
            // Only the first n floats belong to this tensor; those after them may be left from a
            // longer one.
            dade_cpu_fp32_to_fp16(values.data(), static_cast<dade_fp16_t *>(dt->data), n);
        } else if (t.type == DADE_TYPE_BF16) {
            fixture_values(t, seed, values.data());
            dade_fp32_to_bf16_row(values.data(), static_cast<dade_bf16_t *>(dt->data), n);
        } else {
            // The writer runs after this loop, so a refused type fails the call before it has
            // written anything.
            dade_free(ctx);
            if (error != nullptr) {
                *error = t.name + ": fixtures hold F32, F16 or BF16 tensors, not " + dade_type_name(t.type);
            }
            return false;
        }
        dade_set_name(dt, t.name.c_str());
        info.tensor = dt;
        infos.push_back(info);
    }
    const bool ok = write_safetensors_file(path, infos, error, &metadata);
    // The write records point to tensors made in this context, so it has to outlive the writer's
    // call.
    dade_free(ctx);
    return ok;
}

// The list is built on the first call and kept until the program ends, so pointers into it from
// find_fixture_set stay valid.
const std::vector<FixtureSet> & fixture_sets() {
    static const std::vector<FixtureSet> all = [] {
        std::vector<FixtureSet> sets;
        // one entry per family
        for (auto family : { llm_fixture_sets, flux_fixture_sets, sd3_fixture_sets, pixeldit_fixture_sets, flux3_fixture_sets, fibo2_fixture_sets, qwen_image_21_fixture_sets, t5_fixture_sets, kl_fixture_sets,
                             clip_fixture_sets, wan_fixture_sets, unet_fixture_sets, sd1_fixture_sets,
                             z_image_fixture_sets, krea2_fixture_sets, ernie_image_fixture_sets, daroz_fixture_sets, ruza_fixture_sets, moss_image_fixture_sets, ideogram4_fixture_sets, anima_fixture_sets, z_image_l2p_fixture_sets, mage_flow_fixture_sets, llada_image_fixture_sets, ming_image_fixture_sets, varozi3_fixture_sets, varozi3_audio_fixture_sets,
                             minimax_h3_fixture_sets, ltx_fixture_sets, ltx_vae_fixture_sets, minimax_h3_vae_fixture_sets, minimax_h3_audio_vae_fixture_sets, minimax_h3_clip_fixture_sets,
                             ltx_text_fixture_sets, lora_fixture_sets, ltx_audio_vae_fixture_sets,
                             ltx25_fixture_sets, upscaler_fixture_sets, tiny_vae_fixture_sets, sensenova_fixture_sets,
                             hidream_o1_fixture_sets, pixart_fixture_sets, minit2i_fixture_sets, lingbot_video_fixture_sets, video_road_fixture_sets }) {
            for (FixtureSet & s : family()) {
                sets.push_back(std::move(s));
            }
        }
        return sets;
    }();
    return all;
}

// The first match wins, so of two sets with one name the later could not be reached.
const FixtureSet * find_fixture_set(const std::string & name) {
    for (const FixtureSet & s : fixture_sets()) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// The name is looked up before the disk is touched, so an unknown one creates no folder. Writing
// stops at the first failure and leaves the files already written in place.
bool write_fixture_set(const std::string & name, const std::string & dir, std::string * error) {
    const FixtureSet * set = find_fixture_set(name);
    if (set == nullptr) {
        if (error != nullptr) {
            *error = "no fixture set named \"" + name + "\"";
        }
        return false;
    }
    // The folder is made with its parents, so that a first run needs no
    // mkdir by hand; a path below a file, or one the system refuses, is named
    // with the reason.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The second test of ec reads what is_directory has just set: if the check itself failed, its
    // own reason is kept rather than replaced.
    if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        if (error != nullptr) {
            // a file where a folder of the path should be reads "File exists"
            // from mkdir; the fault is that the path is no folder
            const std::error_code why = ec == std::errc::file_exists ? std::make_error_code(std::errc::not_a_directory)
                                                                     : ec;
            *error = "cannot make the output folder '" + dir + "': " + std::strerror(why.value());
        }
        return false;
    }
    // A file inside a folder of the set (a model folder's components) has
    // its folder made first.
    auto make_parent = [&](const std::string & path) {
        // The error code decides, not the return value, since create_directories also returns
        // false when the folder already exists.
        std::error_code made;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
        if (made && error != nullptr) {
            *error = "cannot make the folder of '" + path + "': " + made.message();
        }
        return !made;
    };
    for (const FixtureFile & f : set->files) {
        const std::string path = dir + "/" + f.file_name;
        if (!make_parent(path)) {
            return false;
        }
        if (!write_fixture_file(path, f.tensors, f.seed, error, f.metadata)) {
            return false;
        }
        if (!f.config_json.empty()) {
            std::ofstream out(path + ".json", std::ios::binary | std::ios::trunc);
            out << f.config_json << "\n";
            if (!out) {
                if (error != nullptr) {
                    *error = "cannot write " + path + ".json";
                }
                return false;
            }
        }
    }
    // Texts are written byte for byte, without the newline that the JSON records get.
    for (const auto & [file_name, text] : set->texts) {
        const std::string path = dir + "/" + file_name;
        if (!make_parent(path)) {
            return false;
        }
        std::ofstream     out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            if (error != nullptr) {
                *error = "cannot write " + path;
            }
            return false;
        }
    }
    return true;
}

} // namespace dv_fixture
