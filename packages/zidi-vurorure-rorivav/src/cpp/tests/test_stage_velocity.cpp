// The velocity stage (`ynar_`) over generated weights files: creation and
// load refusals (hostile files named by tensor), the call's refusals, graph
// reuse, and the network itself: a head stage, a body layer and a tail
// stage chained through their 2048-wide rows against the whole network,
// and both against the numpy network of tests/reference/velocity_ref.py,
// over an autoregressive prefix exported by dudavo_export_kv_f16 from the
// kit's model of 8 key/value heads of 128.
#include "dudavo.h"
#include "velocity_context.h"
#include "velocity_model.h"

#include "python_scripts.h"

#include <gtest/gtest.h>

#include "dade-scalar.h"

#include <math.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace test_stage_velocity {

namespace {

using gguf_test_files::VelocityModel;

// The text of the last ynar call: a success leaves it empty, which several tests check.
std::string err() {
    return ynar_get_error();
}

std::string scratch(const std::string & name) {
    return ::testing::TempDir() + "velocity_" + name;
}

// The weights files several tests share, written once per program and
// removed when it ends.
struct Files {
    std::vector<std::string> paths;
    ~Files() {
        for (const std::string & p : paths) {
            unlink(p.c_str());
        }
    }
    // The name alone is the key, so a second call with the same name returns the first file
    // whatever model it passes. The reference points into paths and holds only until another file
    // is added. Copy the string to keep it longer.
    const std::string & get(const std::string & name, const VelocityModel & m) {
        const std::string p = scratch(name + ".gguf");
        for (const std::string & q : paths) {
            if (q == p) {
                return q;
            }
        }
        // A failed write is recorded, yet the path is still listed, so a partly written file is
        // removed as well.
        EXPECT_TRUE(gguf_test_files::write_velocity_model(p, m)) << p;
        paths.push_back(p);
        return paths.back();
    }
};
Files g_files;

// The default fixture. The split test loads layers 0 to 2 from it, so it must keep at least three.
const std::string & f32_model() {
    return g_files.get("f32", VelocityModel{});
}

const std::string & bf16_model() {
    VelocityModel m;
    // One layer only, which makes the network test stop after the whole-network comparison for
    // this file.
    m.n_layers = 1;
    m.type     = DADE_TYPE_BF16;
    return g_files.get("bf16", m);
}

// Owns one context and destroys it, so a Stage must not be copied. Failures here are not fatal: a
// test that goes on to use c after a failed create has to check it.
struct Stage {
    ynar_context * c = nullptr;
    // Pass load = false where the load is meant to fail or to be left out, since loading here
    // expects success.
    Stage(const std::string & path, int start, int end, uint32_t flags, bool load = true) {
        ynar_params p{};
        p.model_path  = path.c_str();
        p.layer_start = start;
        p.layer_end   = end;
        p.flags       = flags;
        p.n_threads   = 4;
        c             = ynar_create(&p);
        EXPECT_NE(c, nullptr) << err();
        if (c && load) {
            EXPECT_EQ(ynar_load_stage(c), YNAR_OK) << err();
        }
    }
    ~Stage() { ynar_destroy(c); }
};

std::vector<float> wave(size_t n, float step, float amp) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The phase of 0.3 keeps the first value off zero, and the same arguments give the same
        // values on each call.
        v[i] = amp * sinf(step * (float) i + 0.3f);
    }
    return v;
}

std::vector<int32_t> positions_from(int32_t first, int n) {
    std::vector<int32_t> p((size_t) n);
    for (int i = 0; i < n; ++i) {
        p[(size_t) i] = first + i;
    }
    return p;
}

// A made-up prefix of s_ar positions for `layers` body layers: halves of
// small values.
std::vector<uint16_t> synthetic_prefix(int32_t s_ar, int layers) {
    // A position takes 2048 halves in each layer, keys and values of 8 heads of 128, or 4096
    // bytes. Four positions for one layer make 16384 bytes, the size ynar_set_ar_prefix checks.
    const std::vector<float> v = wave((size_t) s_ar * 2048 * layers, 0.37f, 0.8f);
    std::vector<uint16_t>    h(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        h[i] = dade_fp32_to_fp16(v[i]);
    }
    return h;
}

// Writes raw bytes of whatever it is given. The prefix halves and a patched weights file go
// through it too.
void write_floats(const std::string & path, const void * data, size_t bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char *) data, (std::streamsize) bytes);
}

// The numpy network's output for one stage.
struct RefCall {
    std::string                 model;
    // Layers start up to but not including end, so 0 and 0 mean no body layer.
    int                         start = 0, end = 0;
    bool                        head = false, tail = false;
    int                         nar_length = 0;
    std::vector<float>          input, time;
    std::vector<int32_t>        positions;
    std::vector<uint16_t>       prefix;
    int32_t                     s_ar = 0;
};

// Hands the inputs to the script as raw files named in a JSON request and reads its output file
// back. The tag names those files, and they are deleted before returning.
std::vector<float> reference(const RefCall & r, const std::string & tag) {
    const std::string in = scratch(tag + "_in.f32"), tm = scratch(tag + "_t.f32"), pf = scratch(tag + "_p.f16"),
                      out = scratch(tag + "_out.f32"), req = scratch(tag + ".json");
    write_floats(in, r.input.data(), r.input.size() * 4);
    write_floats(tm, r.time.data(), r.time.size() * 4);
    write_floats(pf, r.prefix.data(), r.prefix.size() * 2);
    std::string pos = "[";
    for (size_t i = 0; i < r.positions.size(); ++i) {
        pos += (i ? "," : "") + std::to_string(r.positions[i]);
    }
    pos += "]";
    std::ofstream j(req);
    // Paths go into the JSON unescaped, so they must hold no quotes or backslashes.
    j << "{\"model\":\"" << r.model << "\",\"layer_start\":" << r.start << ",\"layer_end\":" << r.end
      << ",\"head\":" << (r.head ? "true" : "false") << ",\"tail\":" << (r.tail ? "true" : "false")
      << ",\"nar_length\":" << r.nar_length << ",\"input\":\"" << in << "\",\"time\":\"" << tm
      << "\",\"positions\":" << pos << ",\"prefix\":\"" << pf << "\",\"s_ar\":" << r.s_ar << ",\"out\":\"" << out
      << "\"}";
    // Closed before the script starts, so that the request is complete on disk.
    j.close();
    const python_scripts::Run run = python_scripts::run({ VELOCITY_REF_PY, req });
    EXPECT_EQ(run.status, 0) << run.out;
    std::ifstream      f(out, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg gives the size in bytes. If the script left no
    // file the result is empty, and expect_close then fails on the sizes.
    std::vector<float> v(f ? (size_t) f.tellg() / 4 : 0);
    f.seekg(0);
    f.read((char *) v.data(), (std::streamsize) (v.size() * 4));
    for (const std::string & p : { in, tm, pf, out, req }) {
        unlink(p.c_str());
    }
    return v;
}

// Largest difference, and the largest magnitude of b (the scale the
// tolerance is read against).
void expect_close(const std::vector<float> & a, const std::vector<float> & b, double tol, const std::string & what) {
    // Ends this helper before unequal vectors are indexed. The calling test carries on.
    ASSERT_EQ(a.size(), b.size()) << what;
    double worst = 0, scale = 0;
    size_t at    = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = fabs((double) a[i] - (double) b[i]);
        if (d > worst) {
            worst = d;
            at    = i;
        }
        scale = std::max(scale, fabs((double) b[i]));
    }
    fprintf(stderr, "%s: worst difference %.3g, largest value %.3g\n", what.c_str(), worst, scale);
    // The tolerance is an absolute difference. The scale is only printed, to help judge it.
    EXPECT_LE(worst, tol) << what << ": worst difference " << worst << " at " << at << " (" << a[at] << " vs "
                          << b[at] << "), largest value " << scale;
}

// ---------------------------------------------------------------------------

TEST(VelocityCreate, Params) {
    // A range must lie within 0 to 28, with the end exclusive, and may be empty only for a stage
    // with the head or the tail. Bit 4 is neither, so it does not make an empty range valid.
    struct Case {
        const char * name;
        int          start, end;
        uint32_t     flags;
        bool         ok;
    };
    const Case cases[] = {
        { "empty range, no head or tail", 0, 0, 0, false },
        { "head only", 0, 0, YNAR_OWNS_HEAD, true },
        { "tail only", 0, 0, YNAR_OWNS_TAIL, true },
        { "layer_end 29", 0, 29, 0, false },
        { "layer_end 28", 27, 28, 0, true },
        { "negative start", -1, 2, 3, false },
        { "start past end", 3, 2, 3, false },
        { "unknown flag bits ignored", 0, 0, 4, false },
    };
    for (const Case & c : cases) {
        ynar_params p{};
        // No such file is written, and creation still succeeds, because the path is first used by
        // the load.
        p.model_path  = "unused.gguf";
        p.layer_start = c.start;
        p.layer_end   = c.end;
        p.flags       = c.flags;
        ynar_context * ctx = ynar_create(&p);
        EXPECT_EQ(ctx != nullptr, c.ok) << c.name;
        if (ctx) {
            EXPECT_EQ(ynar_layer_start(ctx), c.start);
            EXPECT_EQ(ynar_layer_end(ctx), c.end);
            // The first case has failed by now, so this also shows that a successful create clears
            // the old message.
            EXPECT_EQ(err(), "") << c.name;
        } else {
            EXPECT_EQ(err(), "ynar_create: invalid params") << c.name;
        }
        // For a refused case ctx is null, which destroy accepts.
        ynar_destroy(ctx);
    }
    EXPECT_EQ(ynar_create(nullptr), nullptr);
    EXPECT_EQ(ynar_layer_start(nullptr), -1);
    EXPECT_EQ(ynar_layer_end(nullptr), -1);
    ynar_destroy(nullptr);
}

// Files that must be refused at load, each named by what it spoils.
TEST(VelocityLoad, Refusals) {
    struct Case {
        const char *  name;
        VelocityModel m;
        int           start, end;
        uint32_t      flags;
        std::string   error;
    };
    VelocityModel head;  // the head and tail only: small files
    head.n_layers = 0;
    // Starts from a fresh copy of the good model, so a case spoils one thing and the expected
    // message can have one cause only.
    const auto with = [&](auto f) {
        VelocityModel m = head;
        f(m);
        return m;
    };
    const std::string L0 = "model.layers.0.";
    // The fixture names tensors without the model_weights/ prefix that the messages carry. The
    // time case shows a width taken from the file: a bias of 100 is refused because the tensors
    // beside it have 128.
    std::vector<Case> cases = {
        { "a wanted tensor missing", with([](VelocityModel & m) { m.omit = { "time_embedder.mlp.2.bias" }; }), 0, 0, 1,
          "ynar_load_stage: required tensor missing (clamp refuse): model_weights/time_embedder.mlp.2.bias" },
        { "the first body layer missing", head, 0, 1, 0,
          "ynar_load_stage: required tensor missing (clamp refuse): model_weights/model.layers.0.nar_input_layernorm.weight" },
        { "latent width", with([](VelocityModel & m) { m.reshape["vae2llm.weight"] = { 32, 2048 }; }), 0, 0, 1,
          "ynar_load_stage: tensor model_weights/vae2llm.weight has shape [32, 2048], expected [64, 2048]" },
        { "a third extent", with([](VelocityModel & m) { m.reshape["latent_pos_embed.pe"] = { 2048, 4, 2 }; }), 0, 0,
          1, "ynar_load_stage: tensor model_weights/latent_pos_embed.pe has shape [2048, 4, 2], expected [2048, n]" },
        { "time widths that disagree", with([](VelocityModel & m) { m.reshape["time_embedder.mlp.0.bias"] = { 100 }; }),
          0, 0, 1,
          "ynar_load_stage: tensor model_weights/time_embedder.mlp.0.bias has shape [100], expected [128]" },
        { "tail projection", with([](VelocityModel & m) { m.reshape["llm2vae.bias"] = { 65 }; }), 0, 0, 2 | 1,
          "ynar_load_stage: tensor model_weights/llm2vae.bias has shape [65], expected [64]" },
        { "a quantised type", with([](VelocityModel & m) { m.retype["vae2llm.weight"] = DADE_TYPE_Q8_0; }), 0, 0, 1,
          "ynar_load_stage: tensor model_weights/vae2llm.weight has type q8_0, expected f32, f16 or bf16" },
        { "a 4-bit type", with([](VelocityModel & m) { m.retype["time_embedder.mlp.0.bias"] = DADE_TYPE_Q4_0; }), 0,
          0, 1, "ynar_load_stage: tensor model_weights/time_embedder.mlp.0.bias has type q4_0, expected f32, f16 or bf16" },
    };
    // body-layer geometry: one layer whose spoilt matrix is the small one
    VelocityModel one = head;
    one.n_layers      = 1;
    // A small MLP width keeps the file small. It is also the width the load must then expect, 8
    // and not a built-in number, when up_proj below has 4.
    one.mlp           = 8;
    VelocityModel q   = one;
    // Unlike the MLP width, the query projection has a fixed size of 2048 by 2048.
    q.reshape[L0 + "nar_self_attn.q_proj.weight"] = { 2048, 16 };
    cases.push_back({ "query width", q, 0, 1, 0,
                      "ynar_load_stage: tensor model_weights/model.layers.0.nar_self_attn.q_proj.weight has shape "
                      "[2048, 16], expected [2048, 2048]" });
    VelocityModel mlp = one;
    mlp.reshape[L0 + "nar_mlp.up_proj.weight"] = { 2048, 4 };
    cases.push_back({ "MLP widths that disagree", mlp, 0, 1, 0,
                      "ynar_load_stage: tensor model_weights/model.layers.0.nar_mlp.up_proj.weight has shape [2048, 4], "
                      "expected [2048, 8]" });
    VelocityModel kn = one;
    // The norm spans one head, so it must have 128 entries.
    kn.reshape[L0 + "nar_self_attn.k_norm.weight"] = { 64 };
    cases.push_back({ "key norm width", kn, 0, 1, 0,
                      "ynar_load_stage: tensor model_weights/model.layers.0.nar_self_attn.k_norm.weight has shape [64], "
                      "expected [128]" });
    for (const Case & c : cases) {
        const std::string path = scratch("spoilt.gguf");
        ASSERT_TRUE(gguf_test_files::write_velocity_model(path, c.m)) << c.name;
        // Not loaded by the constructor, which would report the wanted refusal as a failure.
        Stage s(path, c.start, c.end, c.flags, false);
        ASSERT_NE(s.c, nullptr) << c.name;
        EXPECT_EQ(ynar_load_stage(s.c), YNAR_ERR_LOAD) << c.name;
        EXPECT_EQ(err(), c.error) << c.name;
        EXPECT_FALSE(s.c->loaded) << c.name;
        // a failed load leaves the stage unloaded
        uint16_t prefix[2048] = {};
        // One position of 4096 bytes. The missing load is reported first, even for the stages here
        // that own no body layer and could take no prefix at all.
        EXPECT_EQ(ynar_set_ar_prefix(s.c, 1, prefix, sizeof(prefix)), YNAR_ERR_ARGS) << c.name;
        EXPECT_EQ(err(), "ynar_set_ar_prefix: load_stage first") << c.name;
        unlink(path.c_str());
    }
}

TEST(VelocityLoad, FilesAndOrder) {
    VelocityModel head;
    head.n_layers          = 0;
    const std::string good = g_files.get("head", head);
    {
        // The constructor has already loaded this stage, so the call below is the second load.
        Stage s(good, 0, 0, YNAR_OWNS_HEAD);
        EXPECT_EQ(ynar_load_stage(s.c), YNAR_ERR_ARGS);
        EXPECT_EQ(err(), "ynar_load_stage: already loaded");
    }
    EXPECT_EQ(ynar_load_stage(nullptr), YNAR_ERR_ARGS);
    EXPECT_EQ(err(), "ynar_load_stage: null ctx");
    {
        // Creation takes an empty path. The load refuses it as a bad argument, while a path that
        // does not open is a load error.
        Stage s("", 0, 0, YNAR_OWNS_HEAD, false);
        EXPECT_EQ(ynar_load_stage(s.c), YNAR_ERR_ARGS);
        EXPECT_EQ(err(), "ynar_load_stage: empty model_path");
    }
    const std::string absent = scratch("absent.gguf");
    {
        Stage s(absent, 0, 0, YNAR_OWNS_HEAD, false);
        EXPECT_EQ(ynar_load_stage(s.c), YNAR_ERR_LOAD);
        EXPECT_EQ(err(), "ynar_load_stage: failed to open GGUF: " + absent);
    }
    // the one key the load reads (through the GGUF reader), of the wrong
    // type: refused, not an abort
    {
        // (the writer refuses such a pair: it is written under a key of the
        // same length and renamed in the bytes)
        const std::string        path = scratch("alignment.gguf");
        gguf_test_files::GgufBuilder b;
        b.set_str("general.alignmenX", "32");
        b.add_tensors(gguf_test_files::velocity_tensors(head));
        std::vector<uint8_t> bytes = b.bytes();
        const std::string    key   = "general.alignmenX";
        auto                 at    = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
        ASSERT_NE(at, bytes.end());
        // The key has 17 characters and the X is the last, at index 16. The patch keeps the
        // length, so the offsets in the file stay right.
        at[16] = 't';
        write_floats(path, bytes.data(), bytes.size());
        Stage s(path, 0, 0, YNAR_OWNS_HEAD, false);
        EXPECT_EQ(ynar_load_stage(s.c), YNAR_ERR_LOAD);
        EXPECT_EQ(err(), "ynar_load_stage: failed to open GGUF: " + path);
        unlink(path.c_str());
    }
    // a file cut inside the last tensor's data: the header still reads
    {
        const std::string path = scratch("cut.gguf");
        ASSERT_TRUE(gguf_test_files::write_velocity_model(path, head));
        struct stat sb{};
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        // Only the last tensor, llm2vae.bias, loses bytes, so its name must appear in the error.
        ASSERT_TRUE(gguf_test_files::truncate_file(path, (size_t) sb.st_size - 64));
        // The tail is needed here because the cut tensor belongs to it.
        Stage s(path, 0, 0, YNAR_OWNS_HEAD | YNAR_OWNS_TAIL, false);
        EXPECT_EQ(ynar_load_stage(s.c), YNAR_ERR_LOAD);
        // A search that may match only at position 0 tests for a prefix, leaving the rest of the
        // message open.
        EXPECT_EQ(err().rfind("ynar_load_stage: read failed for model_weights/llm2vae.bias", 0), 0u) << err();
        unlink(path.c_str());
    }
}

TEST(VelocityCall, Refusals) {
    Stage body(f32_model(), 0, 1, YNAR_OWNS_TAIL | YNAR_OWNS_HEAD);
    ASSERT_NE(body.c, nullptr);
    const std::vector<float>   x    = wave(10 * 64, 0.1f, 1.0f);
    const std::vector<float>   t    = wave(256, 0.05f, 1.0f);
    // Positions go on from the prefix of 4 and are enough for the longest nar_length below, 17.
    const std::vector<int32_t> pos  = positions_from(4, 20);
    // Larger than any call here writes, so the capacity argument alone decides whether a call is
    // refused.
    std::vector<float>         out(20 * 2048);
    const std::vector<uint16_t> pre = synthetic_prefix(4, 1);

    // Has to come before the first accepted prefix, which would take away the refusal. The
    // capacity is right: 10 rows give 10 - 2 = 8 frames of 64.
    EXPECT_EQ(ynar_velocity(body.c, x.data(), t.data(), pos.data(), 10, out.data(), 8 * 64), YNAR_ERR_ARGS);
    EXPECT_EQ(err(), "ynar_velocity: ynar_set_ar_prefix (S_ar>=1) required");

    struct PrefixCase {
        const char * name;
        int32_t      s_ar;
        bool         null_bytes;
        uint64_t     n_bytes;
        int          status;
        std::string  error;
    };
    // The accepted case stands last and leaves its prefix in place for the calls below, whose
    // refusals must have other causes.
    const PrefixCase pcases[] = {
        { "negative length", -1, false, 0, YNAR_ERR_ARGS, "ynar_set_ar_prefix: bad args" },
        { "null bytes", 4, true, 4 * 4096, YNAR_ERR_ARGS, "ynar_set_ar_prefix: bad args" },
        { "one byte short", 4, false, 4 * 4096 - 1, YNAR_ERR_SIZE,
          "ynar_set_ar_prefix: kv_bytes != 4096 * S_ar * n_layers" },
        { "right", 4, false, 4 * 4096, YNAR_OK, "" },
    };
    for (const PrefixCase & c : pcases) {
        EXPECT_EQ(ynar_set_ar_prefix(body.c, c.s_ar, c.null_bytes ? nullptr : pre.data(), c.n_bytes), c.status)
            << c.name;
        EXPECT_EQ(err(), c.error) << c.name;
    }
    EXPECT_EQ(ynar_set_ar_prefix(nullptr, 1, pre.data(), 4096), YNAR_ERR_ARGS);

    struct Case {
        const char *    name;
        bool            null_input, null_time, null_positions, null_out;
        int32_t         nar_length, capacity;
        int             status;
        std::string     error;
    };
    // The last case passes the right capacity for its 15 frames, so only the 16 rows of the
    // position embedding can refuse it.
    const Case cases[] = {
        { "nar_length 0", false, false, false, false, 0, 8 * 64, YNAR_ERR_ARGS, "ynar_velocity: bad args" },
        { "null input", true, false, false, false, 10, 8 * 64, YNAR_ERR_ARGS, "ynar_velocity: bad args" },
        { "null out", false, false, false, true, 10, 8 * 64, YNAR_ERR_ARGS, "ynar_velocity: bad args" },
        { "no positions", false, false, true, false, 10, 8 * 64, YNAR_ERR_ARGS, "ynar_velocity: positions required" },
        { "nar_length 2", false, false, false, false, 2, 8 * 64, YNAR_ERR_SIZE,
          "ynar_velocity: nar_length must be frames+2 (>=3)" },
        { "no time with the head", false, true, false, false, 10, 8 * 64, YNAR_ERR_ARGS,
          "ynar_velocity: time_f32 required when OWNS_HEAD" },
        { "out one float short", false, false, false, false, 10, 8 * 64 - 1, YNAR_ERR_SIZE,
          "ynar_velocity: out_capacity too small for frames*64" },
        // the fixture's position embedding has 16 rows
        { "past the position rows", false, false, false, false, 17, 15 * 64, YNAR_ERR_SIZE,
          "ynar_velocity: nar_length 17 exceeds the position embedding's 16 rows" },
    };
    // 20 rows, so that the case of 17 has real input behind it.
    std::vector<float> big_x = wave(20 * 64, 0.1f, 1.0f);
    for (const Case & c : cases) {
        const int rc = ynar_velocity(body.c, c.null_input ? nullptr : big_x.data(), c.null_time ? nullptr : t.data(),
                                     c.null_positions ? nullptr : pos.data(), c.nar_length,
                                     c.null_out ? nullptr : out.data(), c.capacity);
        EXPECT_EQ(rc, c.status) << c.name;
        EXPECT_EQ(err(), c.error) << c.name;
        // Holds because no call has succeeded on this stage yet. The successful call must stay
        // after the loop.
        EXPECT_EQ(body.c->graphs_built, 0) << c.name << ": nothing is built before every check passed";
    }
    // The refused calls leave the stage usable, and success clears the last message.
    EXPECT_EQ(ynar_velocity(body.c, x.data(), t.data(), pos.data(), 10, out.data(), 8 * 64), YNAR_OK) << err();
    EXPECT_EQ(err(), "");

    // the hidden hop's capacity, a stage without head or tail
    Stage mid(f32_model(), 1, 2, 0);
    const std::vector<float> rows = wave(5 * 2048, 0.01f, 1.0f);
    // The stage owns one layer, so the one-layer prefix made above fits it too.
    ASSERT_EQ(ynar_set_ar_prefix(mid.c, 4, pre.data(), pre.size() * 2), YNAR_OK);
    // Without the head no time is needed, and without the tail the output is all 5 rows of 2048.
    EXPECT_EQ(ynar_velocity(mid.c, rows.data(), nullptr, pos.data(), 5, out.data(), 5 * 2048 - 1), YNAR_ERR_SIZE);
    EXPECT_EQ(err(), "ynar_velocity: out_capacity too small for nar_length*2048 hidden hop");

    // a tail without body layers can take no prefix, so it never runs
    Stage tail(f32_model(), 0, 0, YNAR_OWNS_TAIL);
    // Zero bytes would satisfy 4096 * S_ar * n_layers with no layers, so the refusal needs a check
    // of its own.
    EXPECT_EQ(ynar_set_ar_prefix(tail.c, 1, pre.data(), 0), YNAR_ERR_SIZE);
    EXPECT_EQ(err(), "ynar_set_ar_prefix: stage owns no body layers");
    EXPECT_EQ(ynar_velocity(tail.c, rows.data(), nullptr, pos.data(), 5, out.data(), 3 * 64), YNAR_ERR_ARGS);
    EXPECT_EQ(err(), "ynar_velocity: ynar_set_ar_prefix (S_ar>=1) required");

    // not loaded
    Stage cold(f32_model(), 0, 1, 0, false);
    // The missing load is reported before the missing prefix.
    EXPECT_EQ(ynar_velocity(cold.c, rows.data(), nullptr, pos.data(), 5, out.data(), 5 * 2048), YNAR_ERR_ARGS);
    EXPECT_EQ(err(), "ynar_velocity: load_stage first");
}

TEST(VelocityCall, NonFiniteOutputIsReportedAfterTheCopy) {
    VelocityModel m;
    m.n_layers   = 0;
    m.nan_tensor = "vae2llm.bias";
    const std::string & path = g_files.get("nan", m);
    Stage s(path, 0, 0, YNAR_OWNS_HEAD);
    const std::vector<float> x = wave(4 * 64, 0.1f, 1.0f), t = wave(256, 0.05f, 1.0f);
    // Filled with zeros, so a NaN in the first value can only have come from the copy made before
    // the error is returned.
    std::vector<float>       out(4 * 2048, 0.0f);
    // A stage without body layers needs neither positions nor a prefix.
    EXPECT_EQ(ynar_velocity(s.c, x.data(), t.data(), nullptr, 4, out.data(), (int32_t) out.size()), YNAR_ERR_COMPUTE);
    EXPECT_EQ(err(), "ynar_velocity: non-finite output");
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isfinite(out[1]));
}

TEST(VelocityCall, HeadOnlyStage) {
    Stage s(f32_model(), 0, 0, YNAR_OWNS_HEAD);
    RefCall r;
    r.model      = f32_model();
    r.head       = true;
    r.nar_length = 6;
    r.input      = wave(6 * 64, 0.13f, 1.0f);
    r.time       = wave(256, 0.07f, 1.0f);
    // Five floats more than the output needs, marked with 99. The capacity passed includes them,
    // so the stage must hold back by itself.
    std::vector<float> out(6 * 2048 + 5, 99.0f);
    // no positions and no prefix
    ASSERT_EQ(ynar_velocity(s.c, r.input.data(), r.time.data(), nullptr, 6, out.data(), (int32_t) out.size()), YNAR_OK)
        << err();
    EXPECT_EQ(out[6 * 2048], 99.0f) << "nar_length x 2048 floats, no more";
    // The marked floats go before the comparison, which requires equal sizes.
    out.resize(6 * 2048);
    expect_close(out, reference(r, "head"), 1e-3, "head-only stage");
}

TEST(VelocityCall, GraphReuse) {
    Stage s(f32_model(), 0, 1, YNAR_OWNS_HEAD | YNAR_OWNS_TAIL);
    const std::vector<uint16_t> p4 = synthetic_prefix(4, 1), p6 = synthetic_prefix(6, 1);
    const std::vector<float>    x = wave(12 * 64, 0.1f, 1.0f), t = wave(256, 0.05f, 1.0f);
    const std::vector<int32_t>  pos = positions_from(4, 12);
    // Longer than the first call's 6 * 64 floats. The rest stays zero in both, so the comparison
    // of a and b as a whole still holds.
    std::vector<float>          a(10 * 64), b(10 * 64);
    ASSERT_EQ(ynar_set_ar_prefix(s.c, 4, p4.data(), p4.size() * 2), YNAR_OK);
    ASSERT_EQ(ynar_velocity(s.c, x.data(), t.data(), pos.data(), 8, a.data(), 6 * 64), YNAR_OK) << err();
    EXPECT_EQ(s.c->graphs_built, 1);
    // 8 rows are 6 frames and the two extra rows.
    EXPECT_EQ(s.c->built_frames, 6);
    EXPECT_EQ(s.c->built_rows, 8);
    ASSERT_EQ(ynar_velocity(s.c, x.data(), t.data(), pos.data(), 8, b.data(), 6 * 64), YNAR_OK);
    EXPECT_EQ(s.c->graphs_built, 1) << "the same nar_length reuses the graph";
    EXPECT_EQ(a, b) << "a reused graph gives the same rows";
    ASSERT_EQ(ynar_velocity(s.c, x.data(), t.data(), pos.data(), 10, b.data(), 8 * 64), YNAR_OK);
    EXPECT_EQ(s.c->graphs_built, 2) << "another nar_length rebuilds it";
    // a prefix of the same length keeps the graph, another length drops it
    ASSERT_EQ(ynar_set_ar_prefix(s.c, 4, p4.data(), p4.size() * 2), YNAR_OK);
    EXPECT_NE(s.c->graph, nullptr);
    ASSERT_EQ(ynar_set_ar_prefix(s.c, 6, p6.data(), p6.size() * 2), YNAR_OK);
    // The graph goes as soon as a prefix of another length is set, not at the next call, and -1
    // marks that no length is built.
    EXPECT_EQ(s.c->graph, nullptr);
    EXPECT_EQ(s.c->built_s_ar, -1);
    // The positions still start at 4, as this call only checks the rebuild and the length it was
    // built for.
    ASSERT_EQ(ynar_velocity(s.c, x.data(), t.data(), pos.data(), 10, b.data(), 8 * 64), YNAR_OK);
    EXPECT_EQ(s.c->graphs_built, 3);
    EXPECT_EQ(s.c->built_s_ar, 6);
    // back to the first shape and prefix: the first call's rows
    ASSERT_EQ(ynar_set_ar_prefix(s.c, 4, p4.data(), p4.size() * 2), YNAR_OK);
    std::vector<float> c(6 * 64);
    ASSERT_EQ(ynar_velocity(s.c, x.data(), t.data(), pos.data(), 8, c.data(), 6 * 64), YNAR_OK);
    // Drops the zeros past the first call's rows. The comparison below is exact: a rebuilt graph
    // must repeat the values bit for bit.
    a.resize(6 * 64);
    EXPECT_EQ(a, c);
}

TEST(VelocityCall, AttentionChunks) {
    struct Case {
        const char *         name;
        int64_t              h, T;
        uint64_t             budget;
        // Query rows in each chunk, in order; they add up to h.
        std::vector<int64_t> chunks;
    };
    const uint64_t row = 16 * 4; // a query row's scores per key
    // 10 rows of 100 keys with room for three rows need four chunks, spread as 3, 3, 2, 2 and not
    // 3, 3, 3, 1. A budget one byte below a single row's 6400 still gives chunks of one row, never
    // of none.
    const Case cases[] = {
        { "fits", 10, 100, 3221225472ull, { 10 } },
        { "three rows a chunk", 10, 100, row * 100 * 3, { 3, 3, 2, 2 } },
        { "exact", 9, 100, row * 100 * 3, { 3, 3, 3 } },
        { "a row alone is too big", 3, 100, row * 100 - 1, { 1, 1, 1 } },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(ynar_attention_chunks(c.h, c.T, c.budget), c.chunks) << c.name;
    }
}

// The decisive case: a prefix exported from the autoregressive model, the
// network split in three stages against the whole network and the numpy
// network.
TEST(VelocityNetwork, SplitStagesEqualTheWholeAndTheReference) {
    const int32_t s_ar = 12;
    // the autoregressive model's keys and values for its prompt
    const std::string ar = scratch("ar.gguf");
    ASSERT_TRUE(gguf_test_files::write_tiny_model(ar, gguf_test_files::velocity_ar_model(3)));
    dudavo_params p{};
    p.model_path     = ar.c_str();
    p.is_first_stage = p.is_last_stage = 1;
    // Room for more than the 12 prompt tokens.
    p.n_ctx          = 64;
    p.n_gpu_layers   = -1;
    p.type_k = p.type_v = -1;
    p.flash_attn_type   = -1;
    dudavo_context * lm = dudavo_create(&p);
    ASSERT_NE(lm, nullptr) << dudavo_get_error();
    ASSERT_EQ(dudavo_begin_generation(lm, 1, 1), DUDAVO_OK);
    std::vector<int32_t> ids;
    for (int i = 0; i < s_ar; ++i) {
        // Gives 1, 6, 11, 16, 21, 26, 2, 7 and so on: no repeats within the 12, and no id above
        // 29.
        ids.push_back(1 + (i * 5) % 29);
    }
    const std::vector<int32_t> lm_pos = positions_from(0, s_ar);
    std::vector<float>         logits((size_t) s_ar * dudavo_vocab_size(lm));
    ASSERT_EQ(dudavo_eval_tokens(lm, ids.data(), s_ar, lm_pos.data(), 1, logits.data(), (int32_t) logits.size()),
              DUDAVO_OK)
        << dudavo_get_error();
    // 12 positions of 2048 halves for three layers, 73728 in all. The export is told the size in
    // bytes, twice that.
    std::vector<uint16_t> prefix((size_t) s_ar * 2048 * 3);
    uint64_t              written = 0;
    ASSERT_EQ(dudavo_export_kv_f16(lm, s_ar, 0, 3, 1, prefix.data(), prefix.size() * 2, &written), DUDAVO_OK)
        << dudavo_get_error();
    // The halves are in a buffer of their own, so the model can go before the velocity stages run.
    dudavo_destroy(lm);
    unlink(ar.c_str());
    // The export holds the layers one after another, so layer i starts at i times this many
    // halves. The slices below rely on it.
    const size_t layer_halves = (size_t) s_ar * 2048;

    const int32_t              n   = 10; // 8 frames
    const std::vector<float>   x   = wave((size_t) n * 64, 0.11f, 1.0f);
    const std::vector<float>   t   = wave(256, 0.03f, 1.0f);
    // The first row follows directly on the prefix, at position 12.
    const std::vector<int32_t> pos = positions_from(s_ar, n);

    struct Net {
        const char * name;
        std::string  model;
        int          last_layer;
    };
    const Net nets[] = { { "f32", f32_model(), 3 }, { "bf16", bf16_model(), 1 } };
    for (const Net & net : nets) {
        const int L = net.last_layer;
        // the whole network
        Stage whole(net.model, 0, L, YNAR_OWNS_HEAD | YNAR_OWNS_TAIL);
        // The count is in bytes: layer_halves * 2 = 49152 a layer, which is 4096 * 12. For one
        // layer this takes only the start of the prefix.
        ASSERT_EQ(ynar_set_ar_prefix(whole.c, s_ar, prefix.data(), layer_halves * 2 * L), YNAR_OK) << err();
        std::vector<float> w(8 * 64);
        ASSERT_EQ(ynar_velocity(whole.c, x.data(), t.data(), pos.data(), n, w.data(), (int32_t) w.size()), YNAR_OK)
            << err();

        RefCall r;
        r.model      = net.model;
        r.end        = L;
        r.head       = r.tail = true;
        r.nar_length = n;
        r.input      = x;
        r.time       = t;
        r.positions  = pos;
        // The script gets the same layers of the prefix as the stage, not the whole export.
        r.prefix.assign(prefix.begin(), prefix.begin() + (ptrdiff_t) (layer_halves * L));
        r.s_ar = s_ar;
        const std::vector<float> ref = reference(r, std::string("whole_") + net.name);
        expect_close(w, ref, 1e-3, std::string(net.name) + ": whole network against numpy");
        // A single layer cannot be divided between a body stage and a tail that has layers.
        if (L == 1) {
            continue;
        }
        // head, one body layer, and the tail with the other two layers
        Stage h(net.model, 0, 0, YNAR_OWNS_HEAD);
        Stage b(net.model, 0, 1, 0);
        Stage tl(net.model, 1, 3, YNAR_OWNS_TAIL);
        ASSERT_EQ(ynar_set_ar_prefix(b.c, s_ar, prefix.data(), layer_halves * 2), YNAR_OK);
        // Layers 1 and 2: skip one layer of halves, then pass two layers at 2 bytes a half, hence
        // the 4.
        ASSERT_EQ(ynar_set_ar_prefix(tl.c, s_ar, prefix.data() + layer_halves, layer_halves * 4), YNAR_OK);
        // Between stages all 10 rows of 2048 pass. Only the tail reduces them to 8 frames of 64.
        std::vector<float> h_out((size_t) n * 2048), b_out((size_t) n * 2048), v(8 * 64);
        // Head, body and tail run in this order with the same n, each reading the rows the one
        // before wrote. Only the head gets the time, and it alone goes without positions.
        ASSERT_EQ(ynar_velocity(h.c, x.data(), t.data(), nullptr, n, h_out.data(), (int32_t) h_out.size()), YNAR_OK)
            << err();
        ASSERT_EQ(ynar_velocity(b.c, h_out.data(), nullptr, pos.data(), n, b_out.data(), (int32_t) b_out.size()),
                  YNAR_OK)
            << err();
        ASSERT_EQ(ynar_velocity(tl.c, b_out.data(), nullptr, pos.data(), n, v.data(), (int32_t) v.size()), YNAR_OK)
            << err();
        // Compared within a tolerance, not exactly as in the graph reuse test, because the rows
        // cross the stages through separate graphs.
        expect_close(v, w, 1e-3, std::string(net.name) + ": chained stages against the whole");
        expect_close(v, ref, 1e-3, std::string(net.name) + ": chained stages against numpy");
        // the middle stage's rows against the numpy network cut after layer 0
        RefCall first = r;
        first.tail    = false;
        first.end     = 1;
        // One layer is run, so the prefix is cut to that layer's halves.
        first.prefix.resize(layer_halves);
        expect_close(b_out, reference(first, std::string("first_") + net.name), 1e-3,
                     std::string(net.name) + ": the hidden hop after the first layer");
    }
}

} // namespace

} // namespace test_stage_velocity
