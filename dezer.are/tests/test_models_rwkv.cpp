// RWKV-6, RWKV-6-Qwen2, RWKV-7 and ARWKV-7 files and runs against the token-by-token
// numpy pass of tests/reference/lm_forward_rwkv.py, whose recurrences are
// scalar loops over each head's indices: a 17-token prompt then steps, in
// one micro-batch or in micro-batches of 1 and 3 (carrying the token-shift
// rows and WKV states between them), leaving the stored states numpy's
// loops end with; each recurrence alone against its loop; the
// fused and five-plane interpolations; the rescale period; output rows
// selected or not leaving the same states; a control vector between
// residual sums the layer norms make; RWKV-7's first-layer value;
// ARWKV-7 with and without its output gate (six or five interpolation
// planes) and each sequence's first token reading its own shift row;
// size labels and load refusals.
#include "models/rwkv6.h"
#include "models/rwkv7.h"
#include "dade-cpu.h"
#include "dade-ops-model.h"
#include "memory_harness.h"
#include "python_scripts.h"
#include "rodiv-context.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace test_models_rwkv {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

std::vector<int> prompt17() {
    std::vector<int> p;
    for (int i = 0; i < 17; ++i) {
        p.push_back((i * 7 + 3) % 32);
    }
    return p;
}
const std::vector<int> k_steps = { 3, 7, 11, 2 };

rodiv_context_params params(uint32_t n_ubatch = 512, uint32_t n_seq_max = 1) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, n_seq_max);
    p.n_ubatch             = n_ubatch;
    return p;
}

rodiv_memory_recurrent & memory_of(rodiv_context * ctx) {
    auto * mem = dynamic_cast<rodiv_memory_recurrent *>(ctx->get_memory());
    EXPECT_NE(mem, nullptr);
    return *mem;
}

// The token-shift rows and WKV states of sequence s, layer after layer.
std::vector<std::vector<float>> live_states(rodiv_context * ctx, rodiv_seq_id s = 0) {
    rodiv_memory_recurrent &        mem = memory_of(ctx);
    std::vector<std::vector<float>> out;
    for (size_t il = 0; il < mem.r_l.size(); ++il) {
        out.push_back(runtime_test::live_state(mem, mem.r_l[il], s));
        out.push_back(runtime_test::live_state(mem, mem.s_l[il], s));
    }
    return out;
}

struct Variant {
    const char *                     name;
    const char *                     arch;
    std::function<void(TinyModel &)> set;
};

const std::vector<Variant> & variants() {
    static const std::vector<Variant> v = {
        { "rwkv6 fused", "rwkv6", [](TinyModel &) {} },
        { "rwkv6 five planes", "rwkv6", [](TinyModel & m) { m.rwkv_lerps = "five"; } },
        { "rwkv6qwen2 one kv head of four", "rwkv6qwen2", [](TinyModel &) {} },
        { "rwkv6qwen2 four kv heads", "rwkv6qwen2", [](TinyModel & m) { m.n_head_kv = 4; } },
        { "rwkv7", "rwkv7", [](TinyModel &) {} },
        { "arwkv7", "arwkv7", [](TinyModel &) {} },
        // five interpolation planes: the six-plane shape fails first
        { "arwkv7 without the gate", "arwkv7", [](TinyModel & m) { m.omit = "time_mix_g1,time_mix_g2,"; } },
    };
    return v;
}

struct Rwkv : rodiv_test::TinyModelRun {};

}  // namespace

// Every variant against numpy's scalar loops, the prompt in one
// micro-batch or in micro-batches of 1 and 3; every split leaves the same
// token-shift rows and WKV states, and the steps after it agree.
TEST_F(Rwkv, ScalarLoopsOverMicroBatches) {
    const std::vector<int>        prompt = prompt17();
    std::vector<std::vector<int>> calls  = { prompt };
    for (int t : k_steps) {
        calls.push_back({ t });
    }
    for (const Variant & v : variants()) {
        TinyModel m = gguf_test_files::tiny_arch_row(v.arch);
        v.set(m);
        const std::string path  = write(m, std::string(v.name) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << v.name;
        RodivReference ref;
        ref.model       = path;
        ref.calls       = calls;
        ref.states      = dir + "/states.f32";  // numpy's shift rows and state matrices at the end
        const Rows want = reference(ref);
        std::ifstream      sf(ref.states, std::ios::binary);
        const std::string  bytes((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
        std::vector<float> numpy_states(bytes.size() / sizeof(float));
        std::memcpy(numpy_states.data(), bytes.data(), numpy_states.size() * sizeof(float));

        std::vector<std::vector<float>> whole;
        for (uint32_t n_ubatch : { 512u, 1u, 3u }) {
            const std::string w = std::string(v.name) + ", micro-batches of " + std::to_string(n_ubatch);
            ctx_ptr           ctx(rodiv_init_from_model(model.get(), params(n_ubatch)));
            ASSERT_NE(ctx, nullptr) << w;
            expect_rows_near(rodiv_test::run_calls(ctx.get(), { prompt }),
                             Rows(want.begin(), want.begin() + long(prompt.size())), 1e-4, w);
            const auto states = live_states(ctx.get());
            ASSERT_EQ(states.size(), 2 * size_t(m.n_layer)) << w;
            if (whole.empty()) {
                whole = states;
            } else {
                for (size_t k = 0; k < states.size(); ++k) {
                    expect_rows_near({ states[k] }, { whole[k] }, 1e-5,
                                     w + (k % 2 ? ", wkv state " : ", shift rows ") + std::to_string(k / 2));
                }
            }
            std::vector<std::vector<int>> steps(calls.begin() + 1, calls.end());
            expect_rows_near(rodiv_test::run_calls(ctx.get(), steps), Rows(want.begin() + long(prompt.size()), want.end()),
                             1e-4, w + ", steps");
            std::vector<float> flat;
            for (const auto & st : live_states(ctx.get())) {
                flat.insert(flat.end(), st.begin(), st.end());
            }
            expect_rows_near({ flat }, { numpy_states }, 1e-5, w + ", stored states against the scalar loops");
        }
    }
}

// The residual is halved after every layer il with (il + 1) a multiple of
// R: R 0 never, 1 after every layer, 3 after layers 2 and 5 of six; the
// fused interpolations are used even when the five vectors are also in the
// file. Against numpy, which applies each rule itself; the rows of
// different periods differ, so a wrong period fails.
TEST_F(Rwkv, RescalePeriodAndInterpolationForms) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17 }, { 3 } };
    struct Case {
        const char * name;
        int          rescale;
        const char * lerps;
    };
    Rows first;
    for (const Case & c : { Case{ "R 0", 0, "fused" }, Case{ "R 1", 1, "fused" }, Case{ "R 3", 3, "fused" },
                            Case{ "R 3, fused beside the five", 3, "both" } }) {
        TinyModel m    = gguf_test_files::tiny_arch_row("rwkv6");
        m.n_layer      = 6;
        m.rwkv_rescale = c.rescale;
        m.rwkv_lerps   = c.lerps;
        const std::string path  = write(m, std::string("rescale-") + std::to_string(c.rescale) + c.lerps + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->hparams.rescale_every_n_layers, uint32_t(c.rescale)) << c.name;
        ctx_ptr        ctx(rodiv_init_from_model(model.get(), params()));
        const Rows     got = rodiv_test::run_calls(ctx.get(), calls);
        RodivReference ref;
        ref.model = path;
        ref.calls = calls;
        expect_rows_near(got, reference(ref), 1e-4, c.name);
        if (first.empty()) {
            first = got;
        } else if (c.rescale != 3 || std::string(c.lerps) == "fused") {
            EXPECT_GT(std::fabs(got[0][0] - first[0][0]) + std::fabs(got[0][1] - first[0][1]), 1e-3) << c.name;
        }
    }
}

// Only the last layer is cut to the output rows, after its time mix: a
// prompt whose only output is its last token leaves the same token-shift
// rows and WKV states as one with every row an output, and that row agrees.
TEST_F(Rwkv, OutputRowsLeaveTheStatesAlone) {
    const std::vector<int> toks = prompt17();
    for (const char * arch : { "rwkv6", "rwkv6qwen2", "rwkv7", "arwkv7" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + "-rows.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        ctx_ptr    all(rodiv_init_from_model(model.get(), params()));
        const Rows full = rodiv_test::run_calls(all.get(), { toks });

        ctx_ptr       last(rodiv_init_from_model(model.get(), params()));
        const int32_t n = int32_t(toks.size());
        ASSERT_EQ(rodiv_test::decode_some_outputs(last.get(), toks, [n](int32_t i) { return i == n - 1; }), 0) << arch;
        const float * row = rodiv_get_logits_ith(last.get(), n - 1);
        ASSERT_NE(row, nullptr) << arch;
        expect_rows_near({ std::vector<float>(row, row + full.back().size()) }, { full.back() }, 1e-5,
                         std::string(arch) + ", the one output row");
        const auto want = live_states(all.get());
        const auto got  = live_states(last.get());
        ASSERT_EQ(got.size(), want.size()) << arch;
        for (size_t k = 0; k < got.size(); ++k) {
            expect_rows_near({ got[k] }, { want[k] }, 1e-6, std::string(arch) + ", state " + std::to_string(k));
        }
    }
}

// Each sequence's first token of a micro-batch takes its predecessor row
// from that sequence's own token-shift state: two sequences with different
// histories, then one batch of two tokens of each, give the rows each gives
// continuing alone (and, alone, numpy's).
TEST_F(Rwkv, EachSequenceReadsItsOwnShiftRow) {
    const std::vector<int> a = { 4, 8, 15, 16, 23 }, b = { 12, 7, 1 }, next_a = { 9, 2 }, next_b = { 30, 5 };
    for (const char * arch : { "rwkv7", "arwkv7" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + "-two.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        RodivReference ra, rb;
        ra.model = rb.model = path;
        ra.calls            = { a, next_a };
        rb.calls            = { b, next_b };
        const Rows want_a = reference(ra), want_b = reference(rb);

        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512, 2)));
        ASSERT_NE(ctx, nullptr) << arch;
        rodiv_test::run_calls(ctx.get(), { a }, 0);
        rodiv_test::run_calls(ctx.get(), { b }, 1);
        rodiv_batch bt = rodiv_batch_init(4, 0, 1);
        for (int i = 0; i < 4; ++i) {
            const int s     = i / 2;
            bt.token[i]     = (s == 0 ? next_a : next_b)[size_t(i % 2)];
            bt.pos[i]       = rodiv_pos((s == 0 ? a : b).size()) + i % 2;
            bt.n_seq_id[i]  = 1;
            bt.seq_id[i][0] = s;
            bt.logits[i]    = 1;
        }
        bt.n_tokens     = 4;
        const int32_t rc = rodiv_decode(ctx.get(), bt);
        rodiv_batch_free(bt);
        ASSERT_EQ(rc, 0) << arch;
        for (int i = 0; i < 4; ++i) {
            const Rows &  want = i < 2 ? want_a : want_b;
            const size_t  at   = (i < 2 ? a : b).size() + size_t(i % 2);
            const float * row  = rodiv_get_logits_ith(ctx.get(), i);
            ASSERT_NE(row, nullptr) << arch;
            expect_rows_near({ std::vector<float>(row, row + want[at].size()) }, { want[at] }, 1e-4,
                             std::string(arch) + ", sequence " + std::to_string(i / 2) + " token " +
                                 std::to_string(i % 2));
        }
    }
}

// RWKV-7's steps read the token-shift rows and WKV states where they lie
// in the memory and store the new shift rows in one node, when each slot
// reads its own row; a sequence copied into another cell gathers. A fresh
// sequence clears its cell and reads it in place: that graph has the same
// cell and cleared slot as a copied sequence's step into the same cell,
// and must not be reused for it (it would read zeros). Then one token of
// each sequence in one micro-batch with one output row. Against numpy.
TEST_F(Rwkv, StatesReadWhereTheyLieUnlessTheCellsMove) {
    const std::vector<int> a = { 4, 8, 15, 16, 23 }, x = { 9 }, y = { 30 }, z = { 2 };
    const std::string      path  = write(gguf_test_files::tiny_arch_row("rwkv7"), "rwkv7-in-place.gguf");
    model_ptr              model = load(path);
    ASSERT_NE(model, nullptr);
    RodivReference r0, r1, rf;
    r0.model = r1.model = rf.model = path;
    r0.calls                       = { a, z };
    r1.calls                       = { a, x, { 17 } };
    rf.calls                       = { y };
    const Rows want0 = reference(r0), want1 = reference(r1), fresh = reference(rf);

    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512, 2)));
    ASSERT_NE(ctx, nullptr);
    // the step graph's nodes that gather rows (the token rows and the last
    // layer's output rows besides any states) and that join rows
    auto counts = [&] {
        dade_cgraph * gf      = ctx->get_gf_res_prev()->get_gf();
        int           gathers = 0, joins = 0;
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            gathers += dade_graph_node(gf, i)->op == DADE_OP_GET_ROWS;
            joins += dade_graph_node(gf, i)->op == DADE_OP_CONCAT;
        }
        return std::make_pair(gathers, joins);
    };
    const int      n_layer = int(gguf_test_files::tiny_arch_row("rwkv7").n_layer);
    rodiv_memory_t mem     = rodiv_get_memory(ctx.get());
    rodiv_test::run_calls(ctx.get(), { a }, 0);
    expect_rows_near(rodiv_test::run_calls(ctx.get(), { y }, 1), fresh, 1e-4, "a fresh sequence 1");
    const auto in_place = counts();
    EXPECT_EQ(in_place.second, 0);

    rodiv_memory_seq_rm(mem, 1, -1, -1);
    rodiv_memory_seq_cp(mem, 0, 1, -1, -1);
    expect_rows_near(rodiv_test::run_calls(ctx.get(), { x }, 1), { want1[a.size()] }, 1e-4,
                     "sequence 1 from a copy of sequence 0");
    // two gathers a layer: the shift rows and the state
    EXPECT_EQ(counts(), std::make_pair(in_place.first + 2 * n_layer, 0));

    expect_rows_near(rodiv_test::run_calls(ctx.get(), { z }, 0), { want0[a.size()] }, 1e-4, "sequence 0 again");
    EXPECT_EQ(counts(), in_place);

    // a token of each sequence in one micro-batch, sequence 1's row alone an
    // output (the last layer's rows cut after their interpolation)
    rodiv_batch bt = rodiv_batch_init(2, 0, 1);
    for (int i = 0; i < 2; ++i) {
        bt.token[i]     = i == 0 ? 5 : 17;
        bt.pos[i]       = rodiv_memory_seq_pos_max(mem, i) + 1;
        bt.n_seq_id[i]  = 1;
        bt.seq_id[i][0] = i;
        bt.logits[i]    = i == 1;
    }
    bt.n_tokens      = 2;
    const int32_t rc = rodiv_decode(ctx.get(), bt);
    rodiv_batch_free(bt);
    ASSERT_EQ(rc, 0);
    const float * row = rodiv_get_logits_ith(ctx.get(), 1);
    ASSERT_NE(row, nullptr);
    expect_rows_near({ std::vector<float>(row, row + want1.back().size()) }, { want1.back() }, 1e-4,
                     "sequence 1's row of a batch of both");
}

TEST_F(Rwkv, SizeLabels) {
    struct Label {
        uint32_t     n_layer, n_embd;
        const char * name;
    };
    for (const Label & l : { Label{ 24, 64, "1.6B" }, Label{ 32, 2560, "3B" }, Label{ 32, 4096, "7B" },
                             Label{ 32, 2048, "?B" }, Label{ 61, 64, "14B" }, Label{ 64, 64, "32B" },
                             Label{ 12, 768, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_rwkv6_type(l.n_layer, l.n_embd)), l.name) << l.n_layer << "x" << l.n_embd;
    }
    for (const Label & l : { Label{ 12, 768, "190M" }, Label{ 24, 1024, "450M" }, Label{ 24, 2048, "1.5B" },
                             Label{ 24, 1536, "?B" }, Label{ 28, 1536, "1.5B" }, Label{ 28, 3584, "7B" },
                             Label{ 32, 2560, "2.9B" }, Label{ 32, 4096, "7B" }, Label{ 61, 4096, "14B" },
                             Label{ 61, 2048, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_rwkv7_type(l.n_layer, l.n_embd)), l.name) << l.n_layer << "x" << l.n_embd;
    }
}

// Each residual sum is made by the next layer norm unless a control vector
// is added to it first: with a vector on layer 1 only, of four layers, the
// sums after layers 0 and 2 are made by the norms and the one after layer
// 1 gets its vector; the rows equal numpy's, which adds the vector itself,
// and differ from those of a context without it.
TEST_F(Rwkv, ControlVectorBetweenFusedSums) {
    std::vector<std::vector<int>> calls = { prompt17(), { 3 }, { 7 } };
    for (const char * arch : { "rwkv6", "rwkv7" }) {
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        m.n_layer   = 4;
        const std::string path  = write(m, std::string("cvec-") + arch + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        std::vector<float> data(2 * size_t(m.n_embd));
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = 0.2f * float(int(i % 7) - 3);
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << arch;
        ASSERT_EQ(rodiv_set_adapter_cvec(ctx.get(), data.data(), data.size(), m.n_embd, 0, 1), 0) << arch;
        const Rows     got = rodiv_test::run_calls(ctx.get(), calls);
        RodivReference ref;
        ref.model      = path;
        ref.calls      = calls;
        ref.cvec       = data;
        ref.cvec_start = 0;
        ref.cvec_end   = 1;
        expect_rows_near(got, reference(ref), 1e-4, arch);
        ctx_ptr plain(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(plain, nullptr) << arch;
        const Rows base  = rodiv_test::run_calls(plain.get(), calls);
        double     delta = 0;
        for (size_t i = 0; i < base[0].size(); ++i) {
            delta = std::max(delta, std::fabs(double(base[0][i]) - double(got[0][i])));
        }
        EXPECT_GT(delta, 1e-2) << arch;
    }
}

// Layer 0 takes its own values as the first-layer value: its value-residual
// pair takes no part, so a NaN in it leaves every row finite and equal to
// numpy's (which never reads it).
TEST_F(Rwkv, FirstLayerValueIsLayerZerosOwn) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13 }, { 3 } };
    TinyModel                           m     = gguf_test_files::tiny_arch_row("rwkv7");
    m.nan_tensor                              = "blk.0.time_mix_v1.weight";
    const std::string path  = write(m, "rwkv7-nan-v1.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr        ctx(rodiv_init_from_model(model.get(), params()));
    const Rows     got = rodiv_test::run_calls(ctx.get(), calls);
    RodivReference ref;
    ref.model = path;
    ref.calls = calls;
    expect_rows_near(got, reference(ref), 1e-4, "rwkv7 with a NaN in layer 0's value-residual pair");
}

// Sizes and forms the graphs cannot run are load refusals naming the key
// or tensor, not aborts or views past a tensor's end.
TEST_F(Rwkv, LoadRefusals) {
    using R = rodiv_test::TinyModelRun::Refusal;
    expect_refusals({
        R{ "rwkv6", "three shift rows", [](TinyModel & m) { m.token_shift = 3; },
           "rwkv6: token_shift_count 3 is not supported (only 2)" },
        R{ "rwkv6qwen2", "the default two shift rows", [](TinyModel & m) { m.token_shift = -1; },
           "rwkv6qwen2: token_shift_count 2 is not supported (only 1)" },
        R{ "rwkv6", "four of the five vectors",
           [](TinyModel & m) {
               m.rwkv_lerps = "five";
               m.omit       = "time_mix_lerp_v,";
           },
           "rwkv6: layer 0 has neither blk.0.time_mix_lerp_fused.weight nor blk.0.time_mix_lerp_v.weight" },
        R{ "rwkv6qwen2", "a first-token factor", [](TinyModel & m) { m.rwkv_first = true; },
           "rwkv6qwen2: blk.0.time_mix_first.weight is not supported" },
        R{ "rwkv6", "a head size that does not divide the width", [](TinyModel & m) { m.wkv_head = 24; },
           "rwkv6: wkv.head_size 24 must be above 0 and divide embedding_length 64" },
        R{ "rwkv6", "head size 0", [](TinyModel & m) { m.wkv_head = 0; },
           "rwkv6: wkv.head_size 0 must be above 0 and divide embedding_length 64" },
        R{ "rwkv6", "shared key heads", [](TinyModel & m) { m.n_head_kv = 2; },
           "rwkv6: attention.head_count_kv 2 must be 0 or the 4 WKV heads" },
        R{ "rwkv6qwen2", "key heads that do not divide the WKV heads",
           [](TinyModel & m) {
               m.n_embd_head = 16;
               m.n_head      = 3;
               m.n_head_kv   = 3;
           },
           "rwkv6qwen2: attention.head_count_kv 3 does not divide the 4 WKV heads" },
        R{ "rwkv7", "heads of 16", [](TinyModel & m) { m.wkv_head = 16; },
           "rwkv7: wkv.head_size 16 must be a multiple of 32 that divides embedding_length 64" },
        R{ "rwkv7", "one shift row", [](TinyModel & m) { m.token_shift = 1; },
           "rwkv7: token_shift_count 1 is not supported (only 2)" },
        R{ "rwkv7", "no gate LoRA", [](TinyModel & m) { m.omit = "time_mix_g1,"; }, "blk.0.time_mix_g1.weight" },
        R{ "arwkv7", "the default two shift rows", [](TinyModel & m) { m.token_shift = -1; },
           "arwkv7: token_shift_count 2 is not supported (only 1)" },
        R{ "arwkv7", "heads of 16", [](TinyModel & m) { m.wkv_head = 16; },
           "arwkv7: wkv.head_size 16 must be a multiple of 32 that divides embedding_length 64" },
        R{ "arwkv7", "five planes beside the gate", [](TinyModel & m) { m.rwkv_planes = 5; },
           "arwkv7: blk.0.time_mix_lerp_fused.weight has 5 planes, the layer has an output gate and needs 6" },
        R{ "arwkv7", "six planes without the gate",
           [](TinyModel & m) {
               m.omit        = "time_mix_g1,time_mix_g2,";
               m.rwkv_planes = 6;
           },
           "arwkv7: blk.0.time_mix_lerp_fused.weight has 6 planes, the layer has no output gate and needs 5" },
        R{ "arwkv7", "four planes", [](TinyModel & m) { m.rwkv_planes = 4; }, "blk.0.time_mix_lerp_fused.weight" },
    });
}

// Each recurrence alone (dade_rwkv_wkv6, dade_gated_linear_attn,
// dade_rwkv_wkv7), at 1, 3 and 17 tokens per sequence over 2 sequences from
// a random state, against numpy's scalar per-head loops: outputs and new
// states within 1e-5 of their largest magnitude.
TEST_F(Rwkv, RecurrencesEqualScalarLoops) {
    const int64_t H = 32, N = 2, S = 2;
    uint64_t      seed = 12345;
    auto          uniform = [&](float lo, float hi) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * float(double(seed >> 11) / double(1ull << 53));
    };
    struct Op {
        const char * name;
        int          n_tok;  // per-token inputs
        bool         bonus;  // wkv6's first-token factor [N, H] after the third input
    };
    for (const Op & op : { Op{ "wkv6", 4, true }, Op{ "gla", 4, false }, Op{ "wkv7", 6, false } }) {
        for (int64_t L : { 1, 3, 17 }) {
            const int64_t     T    = L * S;
            const std::string what = std::string(op.name) + ", " + std::to_string(L) + " tokens per sequence";
            dade_init_params  ip   = { size_t(64) << 20, nullptr, false };
            dade_context *    ctx  = dade_init(ip);
            std::vector<float>          all;
            std::vector<dade_tensor *>  tok;
            auto fill = [&](dade_tensor * t, float lo, float hi) {
                float * d = static_cast<float *>(t->data);
                for (int64_t i = 0; i < dade_nelements(t); ++i) {
                    d[i] = uniform(lo, hi);
                    all.push_back(d[i]);
                }
            };
            for (int k = 0; k < op.n_tok; ++k) {
                tok.push_back(dade_new_tensor_3d(ctx, DADE_TYPE_F32, H, N, T));
            }
            dade_tensor * u     = dade_new_tensor_2d(ctx, DADE_TYPE_F32, H, N);
            dade_tensor * state = dade_new_tensor_2d(ctx, DADE_TYPE_F32, H * H * N, S);
            dade_tensor * out   = nullptr;
            const float   scale = 0.125f;
            if (std::string(op.name) == "wkv6") {
                // k, v, r, u, w (decays in (0.5, 1)), state
                fill(tok[0], -1, 1), fill(tok[1], -1, 1), fill(tok[2], -1, 1), fill(u, -1, 1);
                fill(tok[3], 0.5f, 1), fill(state, -1, 1);
                out = dade_rwkv_wkv6(ctx, tok[0], tok[1], tok[2], u, tok[3], state);
            } else if (std::string(op.name) == "gla") {
                fill(tok[0], -1, 1), fill(tok[1], -1, 1), fill(tok[2], -1, 1), fill(tok[3], 0.5f, 1);
                fill(state, -1, 1);
                out = dade_gated_linear_attn(ctx, tok[0], tok[1], tok[2], tok[3], state, scale);
            } else {
                // r, w, k, v, a, b: a small rank-one correction keeps the state bounded
                fill(tok[0], -1, 1), fill(tok[1], 0.5f, 1), fill(tok[2], -1, 1), fill(tok[3], -1, 1);
                fill(tok[4], -0.2f, 0.2f), fill(tok[5], -0.2f, 0.2f), fill(state, -1, 1);
                out = dade_rwkv_wkv7(ctx, tok[0], tok[1], tok[2], tok[3], tok[4], tok[5], state);
            }
            dade_cgraph * gf = dade_new_graph(ctx);
            dade_build_forward_expand(gf, out);
            ASSERT_EQ(dade_graph_compute_with_ctx(ctx, gf, 2), DADE_STATUS_SUCCESS) << what;
            const float *      o = static_cast<const float *>(out->data);
            std::vector<float> got(o, o + dade_nelements(out));
            dade_free(ctx);

            const std::string in = dir + "/op-in.bin", res = dir + "/op-out.bin";
            std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(all.data()),
                                                      std::streamsize(all.size() * sizeof(float)));
            const python_scripts::Run run = python_scripts::run(
                { RWKV_REFERENCE_PY, op.name, std::to_string(H), std::to_string(N), std::to_string(T),
                  std::to_string(S), in, res, std::to_string(scale) });
            ASSERT_EQ(run.status, 0) << what;
            std::ifstream      f(res, std::ios::binary);
            std::vector<float> want(got.size());
            f.read(reinterpret_cast<char *>(want.data()), std::streamsize(want.size() * sizeof(float)));
            ASSERT_EQ(f.gcount(), std::streamsize(want.size() * sizeof(float))) << what;
            const size_t n_out = size_t(T * N * H);
            expect_rows_near({ std::vector<float>(got.begin(), got.begin() + long(n_out)) },
                             { std::vector<float>(want.begin(), want.begin() + long(n_out)) }, 1e-5, what + ", outputs");
            expect_rows_near({ std::vector<float>(got.begin() + long(n_out), got.end()) },
                             { std::vector<float>(want.begin() + long(n_out), want.end()) }, 1e-5, what + ", states");
        }
    }
}

}  // namespace test_models_rwkv
