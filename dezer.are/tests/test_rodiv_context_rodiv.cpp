// The inference context running generated ROdIV files, against the
// independent numpy forward pass of tests/reference/rodiv_forward.py and
// against itself: a 7-token prompt then 5 single-token steps give the
// reference's logits (within 1e-4 of each row's largest magnitude) with an
// F32 and with the default F16 cache; prompt and steps equal one pass; two
// sequences in one batch equal separate runs; micro-batch sizes agree; a
// model split at layer 2 equals the whole; a sequence saved, cleared and
// restored into another sequence continues as the uninterrupted run.
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_rodiv_context_rodiv {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr = rodiv_test::CtxPtr;
using rodiv_test::expect_rows_near;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::one_pass;
using rodiv_test::Rows;
using rodiv_test::run_calls;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

struct Fixture : rodiv_test::TinyModelRun {};

rodiv_context_params params(dade_type kv = DADE_TYPE_F16, uint32_t n_ubatch = 512, uint32_t n_seq_max = 1) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, kv, n_seq_max);
    p.n_ubatch             = n_ubatch;
    return p;
}

struct Variant {
    const char *                     name;
    std::function<void(TinyModel &)> tweak;
};

const Variant k_variants[] = {
    { "plain", [](TinyModel &) {} },
    { "fused qkv with biases",
      [](TinyModel & m) {
          m.fused_qkv      = true;
          m.qkv_fused_bias = true;
          m.out_bias       = true;
      } },
    { "experts",
      [](TinyModel & m) {
          m.n_expert      = 8;
          m.n_expert_used = 2;
      } },
    { "no output", [](TinyModel & m) { m.with_output = false; } },
    { "rope factors", [](TinyModel & m) { m.rope_freqs = true; } },
};

TEST_F(Fixture, LogitsMatchTheNumpyPass) {
    for (const Variant & v : k_variants) {
        TinyModel m;
        v.tweak(m);
        const std::string path  = write(m);
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << v.name;
        for (dade_type kv : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            const std::string what = std::string(v.name) + (kv == DADE_TYPE_F16 ? ", f16 cache" : ", f32 cache");
            ctx_ptr ctx(rodiv_init_from_model(model.get(), params(kv)));
            ASSERT_NE(ctx, nullptr) << what;
            RodivReference ref;
            ref.model  = path;
            ref.calls  = k_calls;
            ref.kv_f16 = kv == DADE_TYPE_F16;
            expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4, what);
        }
    }
}

TEST_F(Fixture, InvariantsOfBatching) {
    const std::string path  = write(TinyModel{});
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);

    ctx_ptr steps(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32)));
    ASSERT_NE(steps, nullptr);
    rodiv_stage_phase_times pt;
    const Rows              base = run_calls(steps.get(), { k_calls[0] });
    rodiv_stage_phase_times_take(steps.get(), &pt);
    Rows stepped = base;
    for (size_t c = 1; c < k_calls.size(); ++c) {
        const Rows r = run_calls(steps.get(), { k_calls[c] });
        stepped.insert(stepped.end(), r.begin(), r.end());
    }
    // single-token steps build one graph and reuse it
    rodiv_stage_phase_times_take(steps.get(), &pt);
    EXPECT_EQ(pt.n_ubatches, 5);
    EXPECT_EQ(pt.n_graph_builds, 1);

    // prompt then steps equals one pass
    ctx_ptr once(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32)));
    expect_rows_near(run_calls(once.get(), one_pass(k_calls)), stepped, 1e-5, "one pass");

    // micro-batch sizes agree
    for (uint32_t ub : { 1u, 3u, 512u }) {
        ctx_ptr c(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, ub)));
        expect_rows_near(run_calls(c.get(), one_pass(k_calls)), stepped, 1e-5, "n_ubatch " + std::to_string(ub));
    }

    // two sequences in one batch equal separate runs
    rodiv_test::expect_interleaved_like_alone(model.get(), params(DADE_TYPE_F32), params(DADE_TYPE_F32, 512, 2),
                                              "two sequences");
}

// A 4-layer file split at layer 2: the first stage's hidden rows, fed as
// embedding rows to the second stage, give the whole model's logits.
TEST_F(Fixture, TwoStagesEqualTheWholeModel) {
    TinyModel m;
    m.n_layer               = 4;
    const std::string path  = write(m);
    model_ptr         whole = load(path);
    model_ptr         first = load(path, 0, 2, true, false);
    model_ptr         last  = load(path, 2, 4, false, true);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);

    ctx_ptr cw(rodiv_init_from_model(whole.get(), params(DADE_TYPE_F32)));
    const Rows want = run_calls(cw.get(), k_calls);

    rodiv_context_params p1 = params(DADE_TYPE_F32);
    p1.embeddings           = true;
    p1.is_last_stage        = false;
    p1.stage_layer_range    = { 0, 2 };
    rodiv_context_params p2 = params(DADE_TYPE_F32);
    p2.stage_layer_range    = { 2, 4 };
    ctx_ptr c1(rodiv_init_from_model(first.get(), p1));
    ctx_ptr c2(rodiv_init_from_model(last.get(), p2));
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);

    Rows      got;
    rodiv_pos pos = 0;
    for (const auto & call : k_calls) {
        const Rows hidden = run_calls(c1.get(), { call }, 0, rodiv_test::RowKind::embd);
        const int  n      = int(call.size());
        const int  E      = rodiv_model_n_embd(last.get());
        rodiv_batch b     = rodiv_batch_init(n, E, 1);
        for (int i = 0; i < n; ++i) {
            std::copy(hidden[size_t(i)].begin(), hidden[size_t(i)].end(), b.embd + size_t(i) * E);
            b.pos[i]       = pos + i;
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = 0;
            b.logits[i]    = 1;
        }
        b.n_tokens = n;
        ASSERT_EQ(rodiv_decode(c2.get(), b), 0);
        for (int i = 0; i < n; ++i) {
            const float * row = rodiv_get_logits_ith(c2.get(), i);
            ASSERT_NE(row, nullptr);
            got.emplace_back(row, row + 32);
        }
        rodiv_batch_free(b);
        pos += n;
    }
    expect_rows_near(got, want, 1e-5, "two stages");
}

// A sequence saved, the memory cleared, restored into sequence 3 and
// continued gives the uninterrupted run's logits; likewise through a
// sequence file.
TEST_F(Fixture, RestoredSequenceContinuesTheRun) {
    const std::string path  = write(TinyModel{});
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr    plain(rodiv_init_from_model(model.get(), params(DADE_TYPE_F16)));
    const Rows want = run_calls(plain.get(), k_calls);

    for (bool through_file : { false, true }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F16, 512, 4)));
        ASSERT_NE(ctx, nullptr);
        Rows got = run_calls(ctx.get(), { k_calls[0], k_calls[1] });
        if (through_file) {
            const std::string f = dir + "/s.seq";
            ASSERT_GT(rodiv_state_seq_save_file(ctx.get(), f.c_str(), 0, nullptr, 0), 0u);
            rodiv_memory_clear(rodiv_get_memory(ctx.get()), true);
            size_t n = 0;
            ASSERT_GT(rodiv_state_seq_load_file(ctx.get(), f.c_str(), 3, nullptr, 0, &n), 0u);
            // a peek reads nothing: load for real
            std::vector<rodiv_token> toks(1);
            ASSERT_GT(rodiv_state_seq_load_file(ctx.get(), f.c_str(), 3, toks.data(), toks.size(), &n), 0u);
        } else {
            std::vector<uint8_t> buf(rodiv_state_seq_get_size(ctx.get(), 0));
            ASSERT_EQ(rodiv_state_seq_get_data(ctx.get(), buf.data(), buf.size(), 0), buf.size());
            rodiv_memory_clear(rodiv_get_memory(ctx.get()), true);
            ASSERT_EQ(rodiv_state_seq_set_data(ctx.get(), buf.data(), buf.size(), 3), buf.size());
        }
        for (size_t c = 2; c < k_calls.size(); ++c) {
            const Rows r = run_calls(ctx.get(), { k_calls[c] }, 3);
            got.insert(got.end(), r.begin(), r.end());
        }
        expect_rows_near(got, want, 1e-5, through_file ? "through a file" : "through a buffer");
    }
}

std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void put_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// A load refused on its header (magic, architecture, token count) leaves
// the memory and the last outputs as they were, and decoding goes on as if
// nothing happened; a load that fails inside the memory's section clears
// what it was restoring (everything, or the one target sequence).
TEST_F(Fixture, FailedLoadsKeepOrClearTheMemory) {
    const std::string path  = write(TinyModel{});
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr    plain(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32)));
    const Rows want = run_calls(plain.get(), k_calls);

    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 512, 4)));
    ASSERT_NE(ctx, nullptr);
    Rows got = run_calls(ctx.get(), { k_calls[0], k_calls[1] });
    rodiv_memory_t mem = rodiv_get_memory(ctx.get());

    const std::vector<rodiv_token> toks     = { 7, 8 };
    const std::string              sess     = dir + "/good.session", seqf = dir + "/good.seq";
    ASSERT_TRUE(rodiv_state_save_file(ctx.get(), sess.c_str(), toks.data(), toks.size()));
    ASSERT_GT(rodiv_state_seq_save_file(ctx.get(), seqf.c_str(), 0, toks.data(), toks.size()), 0u);
    std::vector<uint8_t> state(rodiv_state_get_size(ctx.get()));
    ASSERT_EQ(rodiv_state_get_data(ctx.get(), state.data(), state.size()), state.size());
    std::vector<uint8_t> seqbuf(rodiv_state_seq_get_size(ctx.get(), 0));
    ASSERT_EQ(rodiv_state_seq_get_data(ctx.get(), seqbuf.data(), seqbuf.size(), 0), seqbuf.size());
    const std::vector<uint8_t> sess_bytes = file_bytes(sess), seq_bytes = file_bytes(seqf);
    const size_t               arch_at    = 12 + 4 * toks.size() + 4;  // first letter of the architecture name

    auto with = [&](std::vector<uint8_t> b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    const std::string bad = dir + "/bad";
    std::vector<rodiv_token> out(8);
    size_t                   n_out = 0;
    struct Case {
        const char *            name;
        std::function<size_t()> load;
        const char *            message;
    };
    const Case kept[] = {
        { "session bad magic",
          [&] {
              put_file(bad, with(sess_bytes, 0, 0));
              return size_t(rodiv_state_load_file(ctx.get(), bad.c_str(), out.data(), out.size(), &n_out));
          },
          "unknown (magic, version) for session file" },
        { "session token count above capacity",
          [&] { return size_t(rodiv_state_load_file(ctx.get(), sess.c_str(), out.data(), 1, &n_out)); },
          "token count in session file exceeded capacity! 2 > 1" },
        { "session of another architecture",
          [&] {
              put_file(bad, with(sess_bytes, arch_at, 'x'));
              return size_t(rodiv_state_load_file(ctx.get(), bad.c_str(), out.data(), out.size(), &n_out));
          },
          "wrong model arch" },
        { "state buffer of another architecture",
          [&] {
              const std::vector<uint8_t> b = with(state, 4, 'x');
              return rodiv_state_set_data(ctx.get(), b.data(), b.size());
          },
          "wrong model arch" },
        { "sequence file bad magic",
          [&] {
              put_file(bad, with(seq_bytes, 0, 0));
              return rodiv_state_seq_load_file(ctx.get(), bad.c_str(), 3, out.data(), out.size(), &n_out);
          },
          "unknown (magic, version) for sequence state file" },
        { "sequence file token count above capacity",
          [&] { return rodiv_state_seq_load_file(ctx.get(), seqf.c_str(), 0, out.data(), 1, &n_out); },
          "token count in sequence state file exceeded capacity! 2 > 1" },
        { "sequence buffer bad magic",
          [&] {
              const std::vector<uint8_t> b = with(seqbuf, 0, 0);
              return rodiv_state_seq_set_data(ctx.get(), b.data(), b.size(), 0);
          },
          "wrong sequence state magic" },
    };
    const float *            last_row = rodiv_get_logits_ith(ctx.get(), -1);
    ASSERT_NE(last_row, nullptr);
    const std::vector<float> last(last_row, last_row + 32);
    for (const Case & c : kept) {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(c.load(), 0u) << c.name;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << ": " << log.text();
        EXPECT_EQ(rodiv_memory_seq_pos_max(mem, 0), 7) << c.name;
        const float * row = rodiv_get_logits_ith(ctx.get(), -1);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(std::vector<float>(row, row + 32), last) << c.name;
    }
    for (size_t c = 2; c < k_calls.size(); ++c) {
        const Rows r = run_calls(ctx.get(), { k_calls[c] });
        got.insert(got.end(), r.begin(), r.end());
    }
    expect_rows_near(got, want, 1e-5, "after the refused loads");

    // failures inside the memory's section: a truncated sequence buffer into
    // sequence 3 clears sequence 3 only; a truncated whole state clears all
    ASSERT_EQ(rodiv_state_seq_set_data(ctx.get(), seqbuf.data(), seqbuf.size(), 2), seqbuf.size());
    EXPECT_EQ(rodiv_state_seq_set_data(ctx.get(), seqbuf.data(), seqbuf.size() - 1, 3), 0u);
    EXPECT_EQ(rodiv_memory_seq_pos_max(mem, 3), -1);
    EXPECT_EQ(rodiv_memory_seq_pos_max(mem, 2), 7);
    EXPECT_EQ(rodiv_memory_seq_pos_max(mem, 0), 11);
    EXPECT_EQ(rodiv_state_set_data(ctx.get(), state.data(), state.size() - 1), 0u);
    EXPECT_EQ(rodiv_memory_seq_pos_max(mem, 0), -1);
    EXPECT_EQ(rodiv_memory_seq_pos_max(mem, 2), -1);
}

// Decodes tokens at the given positions on sequence 0 and returns the last
// row's logits.
std::vector<float> decode_at(rodiv_context * ctx, const std::vector<int> & toks, const std::vector<rodiv_pos> & pos) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = pos[i];
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = i + 1 == toks.size();
    }
    b.n_tokens = int32_t(toks.size());
    std::vector<float> row;
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    if (const float * r = rodiv_get_logits_ith(ctx, -1)) {
        row.assign(r, r + 32);
    }
    rodiv_batch_free(b);
    return row;
}

std::vector<rodiv_pos> iota_pos(size_t n, rodiv_pos from) {
    std::vector<rodiv_pos> p(n);
    for (size_t i = 0; i < n; ++i) {
        p[i] = from + rodiv_pos(i);
    }
    return p;
}

// Stored keys re-rotated when positions move: a prompt decoded, its
// positions moved with the public memory functions and a step decoded gives
// the logits of a fresh run whose prompt sits at the moved positions. The
// removal and the division cases use one layer, where the stored keys and
// values depend only on token and position, so the fresh run is exact.
TEST_F(Fixture, KeyShiftEqualsAFreshRunAtTheMovedPositions) {
    const std::vector<int> prompt = { 1, 5, 9, 13, 17, 21, 25 };
    const int              step   = 11;
    struct Case {
        const char *                                     name;
        int                                              n_layer;
        std::function<void(rodiv_memory_t)>              move;
        std::vector<int>                                 fresh_toks;
        std::vector<rodiv_pos>                           fresh_pos;
    };
    const Case cases[] = {
        { "seq_add +5", 2, [](rodiv_memory_t m) { rodiv_memory_seq_add(m, 0, 0, -1, 5); }, prompt, iota_pos(7, 5) },
        { "context shift: seq_rm [2, 5) then seq_add -3", 1,
          [](rodiv_memory_t m) {
              ASSERT_TRUE(rodiv_memory_seq_rm(m, 0, 2, 5));
              rodiv_memory_seq_add(m, 0, 5, -1, -3);
          },
          { 1, 5, 21, 25 }, iota_pos(4, 0) },
        { "seq_div 2", 1, [](rodiv_memory_t m) { rodiv_memory_seq_div(m, 0, 0, -1, 2); }, prompt,
          { 0, 0, 1, 1, 2, 2, 3 } },
    };
    for (const Case & c : cases) {
        TinyModel m;
        m.n_layer               = c.n_layer;
        const std::string path  = write(m, std::string("shift") + std::to_string(c.n_layer) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        for (dade_type kv : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            const std::string what = std::string(c.name) + (kv == DADE_TYPE_F16 ? ", f16 cache" : ", f32 cache");
            ctx_ptr moved(rodiv_init_from_model(model.get(), params(kv)));
            ctx_ptr fresh(rodiv_init_from_model(model.get(), params(kv)));
            ASSERT_NE(moved, nullptr);
            ASSERT_NE(fresh, nullptr);
            decode_at(moved.get(), prompt, iota_pos(7, 0));
            c.move(rodiv_get_memory(moved.get()));
            const rodiv_pos next = rodiv_memory_seq_pos_max(rodiv_get_memory(moved.get()), 0) + 1;
            ASSERT_EQ(next, c.fresh_pos.back() + 1) << what;
            const std::vector<float> got = decode_at(moved.get(), { step }, { next });

            decode_at(fresh.get(), c.fresh_toks, c.fresh_pos);
            const std::vector<float> want = decode_at(fresh.get(), { step }, { next });
            // f16 keys rotated once against keys stored at the new position:
            // two roundings of values of order 1
            expect_rows_near({ got }, { want }, kv == DADE_TYPE_F16 ? 3e-3 : 2e-5, what);
        }
    }
}

}  // namespace

namespace {

// Adapters set on the context: a LoRA adapter (rank 4 on attn_q and ffn_up)
// at half scale and a control vector from layer 1 on give the reference's
// logits; removing them gives the plain ones again.
TEST_F(Fixture, AdaptersSetOnTheContext) {
    TinyModel m;
    m.n_layer              = 3;
    const std::string path = write(m);
    const std::string lora = dir + "/lora.gguf";
    ASSERT_TRUE(gguf_test_files::write_tiny_lora(lora, m, gguf_test_files::TinyLora{}));
    model_ptr model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_adapter_lora * a = rodiv_adapter_lora_init(model.get(), lora.c_str());
    ASSERT_NE(a, nullptr);

    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 512, 2)));
    ASSERT_NE(ctx, nullptr);
    float scale = 0.5f;
    ASSERT_EQ(rodiv_set_adapters_lora(ctx.get(), &a, 1, &scale), 0);
    RodivReference ref;
    ref.model      = path;
    ref.calls      = k_calls;
    ref.lora       = lora;
    ref.lora_scale = 0.5f;
    expect_rows_near(run_calls(ctx.get(), k_calls, 0), reference(ref), 1e-4, "lora");

    float none = 0.0f;
    ASSERT_EQ(rodiv_set_adapters_lora(ctx.get(), &a, 1, &none), 0);
    std::vector<float> data(2 * 64);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = 0.05f * float(int(i % 7) - 3);
    }
    ASSERT_EQ(rodiv_set_adapter_cvec(ctx.get(), data.data(), data.size(), 64, 0, 2), 0);
    RodivReference cv;
    cv.model      = path;
    cv.calls      = k_calls;
    cv.cvec       = data;
    cv.cvec_start = 0;
    cv.cvec_end   = 2;
    expect_rows_near(run_calls(ctx.get(), k_calls, 1), reference(cv), 1e-4, "control vector");
}

}  // namespace

}  // namespace test_rodiv_context_rodiv
