// The inference context over the tiny model with the feed-forward-only test
// architecture: a plain-loop reference gives every output row, so the
// context's handling of batches (construction, micro-batches, output order,
// getters, return codes, settings, counters) can be checked row by row.
#include <gtest/gtest.h>

#include "rodiv-context.h"
#include "rodiv-kv-cache.h"
#include "rodiv-model.h"
#include "rodiv-sampler.h"
#include "dade-alloc.h"
#include "fake_gpu.h"
#include "rodiv_test_ffn_arch.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <vector>

namespace test_rodiv_context {

namespace {

// ---------------------------------------------------------------------------
// The host reference
// ---------------------------------------------------------------------------

using rodiv_test::rodiv_model_test_ffn;

// Copies a whole tensor out as floats, row after row. The conversion goes through the library's
// row helper, so the reference does not depend on the element type the weights are stored in.
std::vector<float> rows_f32(const dade_tensor * t) {
    // The vector gets one float per element, so the helper has room for all rows in a single call.
    std::vector<float> v(size_t(dade_nelements(t)));
    EXPECT_TRUE(rodiv_tensor_rows_to_f32(t, 0, dade_nrows(t), v.data()));
    return v;
}

// Plain loops over the same weights: the hidden rows before every layer and
// after the last, the normed output row and the logits of one token.
struct Reference {
    // Sizes read from the loaded model, so the reference follows a model with another layer count
    // without change.
    int                n_embd, n_ff, n_vocab, n_layer;
    // The small term added to the mean square in the norm. It has to be the model's own value,
    // otherwise each normed row would be off by a factor.
    float              eps;
    // Weights stored row by row: one embedding row per token, a single row for the final norm and
    // one output row per vocabulary entry.
    std::vector<float> tok, out_norm, out;
    struct Layer {
        // The norm weights, the rows that widen from n_embd to n_ff, and the rows that narrow back
        // again.
        std::vector<float> norm, up, down;
    };
    std::vector<Layer> layers;

    // Copies the weights once, so later changes to the model do not reach the reference. The
    // modelled network has no attention, so a token's rows depend on the token alone and not on
    // its position or neighbours. This is what lets the tests below compare any output row with
    // the reference for its token.
    explicit Reference(const rodiv_model & m) {
        n_embd  = int(m.hparams.n_embd);
        n_layer = int(m.hparams.n_layer());
        n_vocab = rodiv_vocab_n_tokens(&m.vocab);
        eps     = m.hparams.f_norm_rms_eps;
        tok      = rows_f32(m.tok_embd);
        out_norm = rows_f32(m.output_norm);
        out      = rows_f32(m.output);
        for (int il = 0; il < n_layer; ++il) {
            const rodiv_layer & l = m.layers[size_t(il)];
            // Relies on the member order of Layer: norm, up, down.
            layers.push_back({ rows_f32(l.ffn_norm), rows_f32(l.ffn_up), rows_f32(l.ffn_down) });
            // The inner width is the second dimension of the widening weight. It is overwritten
            // per layer, so the reference assumes one width for all layers.
            n_ff = int(l.ffn_up->ne[1]);
        }
    }

    // Divides the row by the root of its mean square and scales it by the weights. For x = {3, 4},
    // with unit weights and a negligible eps, the mean square is 12.5 and the result is about
    // {0.849, 1.131}.
    std::vector<double> rms(const std::vector<double> & x, const std::vector<float> & w) const {
        double ss = 0;
        for (double v : x) {
            ss += v * v;
        }
        // The eps term sits inside the root, next to the mean, and keeps the divisor above zero
        // for an all-zero row.
        const double        s = 1.0 / std::sqrt(ss / x.size() + eps);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            y[i] = x[i] * s * w[i];
        }
        return y;
    }

    // Per layer, a vector added to the layer's output (empty: none).
    std::vector<std::vector<float>> cvec;

    // hidden[il]: the input of layer il; hidden[n_layer]: the last output.
    std::vector<std::vector<double>> hidden(int token) const {
        // Ends up with n_layer + 1 rows, so index n_layer is valid and means the output of the
        // last layer.
        std::vector<std::vector<double>> h;
        // Picks the token's embedding row. With a width of 64, token 3 takes elements 192 to 255.
        // The copy is in double precision so that rounding in the reference stays well below the
        // tolerance.
        std::vector<double>              x(tok.begin() + size_t(token) * n_embd, tok.begin() + size_t(token + 1) * n_embd);
        for (int il = 0; il < n_layer; ++il) {
            // The row is recorded before the layer changes it, which is what makes entry il the
            // input of layer il.
            h.push_back(x);
            const Layer &       L = layers[size_t(il)];
            // Only the branch through the feed-forward part is normed. The row itself stays as it
            // is and receives the result as a sum.
            std::vector<double> xn = rms(x, L.norm);
            std::vector<double> a(static_cast<size_t>(n_ff));
            for (int f = 0; f < n_ff; ++f) {
                double s = 0;
                for (int e = 0; e < n_embd; ++e) {
                    // Row f of the widening weight starts at f * n_embd, so this is the dot
                    // product of one inner unit with the normed input.
                    s += double(L.up[size_t(f) * n_embd + e]) * xn[size_t(e)];
                }
                // The SiLU activation, s times the sigmoid of s. Zero maps to zero, and s = 1 maps
                // to about 0.731.
                a[size_t(f)] = s / (1.0 + std::exp(-s));
            }
            for (int e = 0; e < n_embd; ++e) {
                double s = 0;
                for (int f = 0; f < n_ff; ++f) {
                    s += double(L.down[size_t(e) * n_ff + f]) * a[size_t(f)];
                }
                // The layer's result is added to its input. Changing the row in place is fine here
                // because the inner values were all computed in the loop before.
                x[size_t(e)] += s;
            }
            // The control vector goes in after the layer's own sum, so the next layer already sees
            // it. A list shorter than the layer count, or an empty entry, means no change for that
            // layer.
            if (size_t(il) < cvec.size() && !cvec[size_t(il)].empty()) {
                for (int e = 0; e < n_embd; ++e) {
                    x[size_t(e)] += cvec[size_t(il)][size_t(e)];
                }
            }
        }
        // The last row is still without the final norm; embd applies it.
        h.push_back(x);
        return h;
    }

    // The row a context reports as the embedding of an output: the last hidden row after the final
    // norm, before the output weight.
    std::vector<double> embd(int token) const { return rms(hidden(token).back(), out_norm); }

    // One dot product per vocabulary entry between the output weight's row and the final
    // embedding, with no bias and no softmax.
    std::vector<double> logits(int token) const {
        const std::vector<double> y = embd(token);
        std::vector<double>       l(static_cast<size_t>(n_vocab));
        for (int v = 0; v < n_vocab; ++v) {
            double s = 0;
            for (int e = 0; e < n_embd; ++e) {
                s += double(out[size_t(v) * n_embd + e]) * y[size_t(e)];
            }
            l[size_t(v)] = s;
        }
        return l;
    }
};

// Compares a float row with the double reference by the largest difference, measured against the
// largest reference value. Small entries are judged on the scale of the whole row and not by their
// own size.
void expect_row(const float * got, const std::vector<double> & want, const std::string & what) {
    // A getter that refuses returns null, so this stops the comparison before the pointer is read.
    // The assertion leaves this helper, not the calling test.
    ASSERT_NE(got, nullptr) << what;
    double max_ref = 0, max_err = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        max_ref = std::max(max_ref, std::fabs(want[i]));
        max_err = std::max(max_err, std::fabs(double(got[i]) - want[i]));
    }
    // For a row whose largest value is 10, a difference of up to 0.001 passes. This leaves room
    // for float arithmetic but not for a row of another token.
    EXPECT_LE(max_err, 1e-4 * max_ref) << what;
}

// ---------------------------------------------------------------------------
// Fixture: the tiny model, loaded once per test with its own overrides
// ---------------------------------------------------------------------------

struct ModelHolder {
    rodiv_test::model_ptr model;

    // Uses EXPECT because a fatal assertion returns from its function, which GoogleTest does not
    // support in a constructor.
    explicit ModelHolder(uint32_t n_ctx_train = 0) : model(rodiv_test::load_tiny_ffn({}, n_ctx_train)) {
        EXPECT_NE(model, nullptr);
    }
};

// Owns one context and frees it at the end of the scope. A test that has to free it earlier takes
// the pointer out by setting ctx to null. The holder must be declared after the model, because
// locals are destroyed in reverse order and the context uses the model.
struct CtxPtr {
    rodiv_context * ctx = nullptr;
    explicit CtxPtr(rodiv_context * c) : ctx(c) {}
    ~CtxPtr() { rodiv_free(ctx); }
    rodiv_context * operator->() const { return ctx; }
    // Lets a holder be passed straight to the C functions that expect a context pointer.
    operator rodiv_context *() const { return ctx; }
};

// Common settings for the tests. A context of 256 tokens holds exactly four full batches of 64,
// which the test of a full memory relies on, and tokens 0 to 63 are the valid output indices.
rodiv_context_params small_params() {
    rodiv_context_params p = rodiv_context_default_params();
    p.n_ctx                = 256;
    p.n_batch              = 64;
    p.n_ubatch             = 64;
    // A fixed, small number of threads keeps the tests independent of the machine's core count.
    p.n_threads = p.n_threads_batch = 2;
    return p;
}

// A memory that hands the real cache's work on but can answer init_batch
// with a chosen status or no context.
struct ForcedMemory : rodiv_memory_i {
    // The wrapped cache, owned here. The methods other than init_batch pass straight through to
    // it, so positions and saved states are those of the real cache.
    std::unique_ptr<rodiv_memory_i> real;
    int                             mode = 0;  // 0 pass, 1 null, 2.. status mode-1
    // Counts the forced answers as well as the real ones, so a test can see whether decode tried a
    // second time.
    int                             n_init_batch = 0;

    // A context that carries nothing but a status. Its next and apply refuse, so decode has to act
    // on the status before it uses the micro-batch.
    struct status_ctx : rodiv_memory_context_i {
        rodiv_memory_status st;
        rodiv_ubatch        ub;
        explicit status_ctx(rodiv_memory_status s) : st(s) {}
        bool                 next() override { return false; }
        bool                 apply() override { return false; }
        const rodiv_ubatch & get_ubatch() const override { return ub; }
        rodiv_memory_status  get_status() const override { return st; }
    };

    rodiv_memory_context_ptr init_batch(rodiv_batch_allocr & b, uint32_t n, bool all) override {
        // Counted before the mode is looked at, so a call that gets no context is included.
        n_init_batch++;
        if (mode == 1) {
            return nullptr;
        }
        if (mode >= 2) {
            // Mode 2 gives status 1, mode 3 gives status 2, and so on. Tests therefore write 1 +
            // the wanted status. Status 0 cannot be forced, since mode 1 already means no context.
            return std::make_unique<status_ctx>(rodiv_memory_status(mode - 1));
        }
        // In the normal mode the real cache splits the batch, and the context it returns works on
        // that cache directly.
        return real->init_batch(b, n, all);
    }
    // The forwarding methods from here on keep the argument order of the interface.
    rodiv_memory_context_ptr init_full() override { return real->init_full(); }
    rodiv_memory_context_ptr init_update(rodiv_context * c, bool o) override { return real->init_update(c, o); }
    bool get_can_shift() const override { return real->get_can_shift(); }
    void clear(bool d) override { real->clear(d); }
    bool seq_rm(rodiv_seq_id s, rodiv_pos a, rodiv_pos b) override { return real->seq_rm(s, a, b); }
    void seq_cp(rodiv_seq_id s, rodiv_seq_id d, rodiv_pos a, rodiv_pos b) override { real->seq_cp(s, d, a, b); }
    void seq_keep(rodiv_seq_id s) override { real->seq_keep(s); }
    void seq_add(rodiv_seq_id s, rodiv_pos a, rodiv_pos b, rodiv_pos d) override { real->seq_add(s, a, b, d); }
    void seq_div(rodiv_seq_id s, rodiv_pos a, rodiv_pos b, int d) override { real->seq_div(s, a, b, d); }
    rodiv_pos seq_pos_min(rodiv_seq_id s) const override { return real->seq_pos_min(s); }
    rodiv_pos seq_pos_max(rodiv_seq_id s) const override { return real->seq_pos_max(s); }
    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const override { return real->memory_breakdown(); }
    void state_write(rodiv_io_write_i & io, rodiv_seq_id s, uint32_t f) const override { real->state_write(io, s, f); }
    void state_read(rodiv_io_read_i & io, rodiv_seq_id s, uint32_t f) override { real->state_read(io, s, f); }
};


// A context whose memory is the real cache behind a ForcedMemory.
rodiv_context * open_ctx(rodiv_model * model, const rodiv_context_params & p) {
    rodiv_context * ctx = rodiv_init_from_model(model, p);
    // Construction may fail and return null, which is passed on so that the caller's assertion
    // reports it. A context without memory is left without the wrapper too.
    if (ctx && ctx->memory) {
        auto fm  = std::make_unique<ForcedMemory>();
        // The cache is moved out and not copied, so its storage stays in place. The swap happens
        // after construction, so init_batch calls made by the constructor are not counted.
        fm->real = std::move(ctx->memory);
        ctx->memory = std::move(fm);
    }
    return ctx;
}

// The cast is unchecked, so this may be used just for contexts opened with open_ctx and whose
// memory has not been replaced since.
ForcedMemory & forced(rodiv_context * ctx) {
    return static_cast<ForcedMemory &>(*ctx->memory);
}

// A batch of tokens; seqs[i] is the sequence of entry i (0 when empty), out
// the output flags.
struct Batch {
    std::vector<rodiv_token>  tok;
    std::vector<rodiv_pos>    pos;
    std::vector<int32_t>      nseq;
    std::vector<rodiv_seq_id> sid;
    std::vector<rodiv_seq_id *> sids;
    std::vector<int8_t>       out;

    // Builds the C view of the vectors. The view points into this object, so the object has to
    // outlive the call that reads it, and get has to be called again after a vector has changed.
    rodiv_batch get() {
        rodiv_batch b = {};
        b.n_tokens    = int32_t(tok.size());
        b.token       = tok.data();
        // An empty vector becomes a null pointer, which leaves the positions to the context. It
        // continues after the last position it holds for the sequence.
        b.pos         = pos.empty() ? nullptr : pos.data();
        if (!sid.empty()) {
            // The pointer list is rebuilt on each call, because assigning to sid may have moved
            // the ids the old pointers referred to.
            sids.clear();
            for (auto & s : sid) {
                sids.push_back(&s);
            }
            // Each token belongs to exactly one sequence here, so its list of ids has length 1 and
            // points at a single entry of sid.
            nseq.assign(tok.size(), 1);
            b.n_seq_id = nseq.data();
            b.seq_id   = sids.data();
        }
        // Without flags the context chooses the outputs: the last token, or all tokens when
        // embeddings are on.
        b.logits = out.empty() ? nullptr : out.data();
        return b;
    }
};

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// The test architectures live only as long as their scope: the factory hook
// is process-wide, and a class left installed was built for the "rodiv" files
// of every later test in the program (a mixture-of-experts file then got the
// feed-forward test graph, which multiplied its missing dense weights).
// Scopes nest: the one a loader opens puts back the hook it found.
TEST(ContextConstruct, TestArchitecturesLeaveTheFactoryAsTheyFoundIt) {
    const std::string dir = gguf_test::make_temp_dir();
    ASSERT_TRUE(gguf_test_files::write_tiny_model(dir + "/m.gguf", {}));
    // Loads the file without installing a hook of its own, so the class of the result shows which
    // hook is in force at that moment.
    const auto plain_load = [&] {
        rodiv_model_params        p           = rodiv_model_default_params();
        // A device list whose first entry is null is an empty list, which keeps the model on the
        // CPU.
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices                             = cpu_only;
        return rodiv_test::model_ptr(rodiv_model_load_from_file((dir + "/m.gguf").c_str(), p), rodiv_model_free);
    };
    const auto is_ffn  = [](const rodiv_test::model_ptr & m) { return !!dynamic_cast<rodiv_model_test_ffn *>(m.get()); };
    // The two checks use dynamic_cast and so look at the class that was really built, not at the
    // architecture name in the file, which is the same in the three loads.
    const auto is_test = [](const rodiv_test::model_ptr & m) {
        return !!dynamic_cast<rodiv_test::rodiv_model_test_rodiv *>(m.get());
    };
    {
        const rodiv_test::FactoryHookScope outer = rodiv_test::scope_test_arch();
        // The loader opens its own scope for the feed-forward architecture inside the outer one
        // and closes it before it returns.
        ModelHolder                        mh;
        ASSERT_NE(mh.model, nullptr);
        EXPECT_TRUE(is_ffn(mh.model));
        // Loaded after the inner scope has closed but with the outer one still open, so it must
        // get the outer scope's class. A scope that reset the hook to nothing, rather than to what
        // it found, would fail here.
        const rodiv_test::model_ptr inner = plain_load();
        ASSERT_NE(inner, nullptr);
        EXPECT_FALSE(is_ffn(inner));
        EXPECT_TRUE(is_test(inner));
    }
    // With both scopes closed the library's own class must be built again.
    const rodiv_test::model_ptr after = plain_load();
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(is_test(after));
    EXPECT_NE(dynamic_cast<rodiv_model_rodiv *>(after.get()), nullptr);
    gguf_test_files::remove_dir(dir);
}

TEST(ContextConstruct, ComputedParameters) {
    // A training context of 4096 keeps the largest requested size within what the model was
    // trained for, apart from the row that is rounded to 4608.
    ModelHolder mh(4096);
    struct Case {
        const char * name;
        uint32_t     n_ctx, n_batch, n_ubatch, n_seq_max, n_outputs_max;
        int32_t      attention_type;
        // The requested values come first and the values read back come after them, with the want
        // prefix.
        bool         kv_unified;
        uint32_t     want_ctx, want_ctx_seq, want_batch, want_ubatch, want_seq_max, want_outputs_max;
    };
    // A context is rounded up to a multiple of 256 per sequence. 1000 becomes 1024, and 4096 over
    // three sequences is 1365 each, which becomes 1536 and so 4608 in all. The causal batch size
    // is limited by the requested context, so 2048 becomes 1000 and not 1024, while a non-causal
    // one stays at 1024. A zero n_ubatch takes the batch size, and so does a zero n_outputs_max.
    const Case cases[] = {
        { "defaults", 512, 2048, 512, 1, 0, -1, false, 512, 512, 512, 512, 1, 512 },
        { "n_ctx rounded up", 1000, 2048, 512, 1, 0, -1, false, 1024, 1024, 1000, 512, 1, 1000 },
        { "three sequences", 4096, 2048, 512, 3, 0, -1, false, 4608, 1536, 2048, 512, 3, 2048 },
        { "n_seq_max 0 is 1", 512, 2048, 512, 0, 0, -1, false, 512, 512, 512, 512, 1, 512 },
        { "256 sequences", 512, 256, 64, 256, 0, -1, true, 512, 512, 256, 64, 256, 256 },
        { "non-causal keeps n_batch", 256, 1024, 0, 1, 0, 1, false, 256, 256, 1024, 1024, 1, 1024 },
        { "n_outputs_max not limited", 512, 512, 512, 1, 4096, -1, false, 512, 512, 512, 512, 1, 4096 },
    };
    for (const Case & c : cases) {
        rodiv_context_params p = rodiv_context_default_params();
        p.n_ctx                = c.n_ctx;
        p.n_batch              = c.n_batch;
        p.n_ubatch             = c.n_ubatch;
        p.n_seq_max            = c.n_seq_max;
        p.n_outputs_max        = c.n_outputs_max;
        p.attention_type       = c.attention_type;
        p.kv_unified           = c.kv_unified;
        // Opened anew per case, so a warning from one case cannot satisfy the check of another.
        rodiv_test::RodivLogCapture log;
        CtxPtr                      ctx(rodiv_init_from_model(mh.model.get(), p));
        ASSERT_NE(ctx.ctx, nullptr) << c.name << "\n" << log.text();
        EXPECT_EQ(rodiv_n_ctx(ctx), c.want_ctx) << c.name;
        EXPECT_EQ(rodiv_n_ctx_seq(ctx), c.want_ctx_seq) << c.name;
        EXPECT_EQ(rodiv_n_batch(ctx), c.want_batch) << c.name;
        EXPECT_EQ(rodiv_n_ubatch(ctx), c.want_ubatch) << c.name;
        EXPECT_EQ(rodiv_n_seq_max(ctx), c.want_seq_max) << c.name;
        EXPECT_EQ(ctx->cparams.n_outputs_max, c.want_outputs_max) << c.name;
        EXPECT_EQ(ctx->cparams.n_outputs_max_per_seq, 1u) << c.name;
        // The number is the result of rounding each sequence's share up, although the message
        // speaks of rounding down.
        const bool warned = log.text().find("n_ctx is not divisible by n_seq_max - rounding down to 4608") != std::string::npos;
        // The warning must appear in the three-sequence case and in none of the others, including
        // the one where 1000 is rounded to 1024.
        EXPECT_EQ(warned, std::string(c.name) == "three sequences") << c.name;
    }
}

// Each case changes one small thing in parameters that otherwise work, and expects a null context
// together with a message that names the reason. No exception may leave the C function.
TEST(ContextConstruct, RefusedParameters) {
    ModelHolder mh;
    struct Case {
        const char *                                 name;
        // Changes the working parameters in place. Whatever it leaves alone keeps the value from
        // small_params.
        std::function<void(rodiv_context_params &)> edit;
        const char *                                 message;
    };
    // Two rows end in the same check by different routes. An explicit limit of 2 outputs is below
    // 4 sequences. With 128 sequences no limit is given, so it becomes the batch size of 64, which
    // is below 128. The K cache rows fail because a head is 16 wide and a quantized block holds 32
    // elements, so a block would span two heads, with flash attention or without.
    const Case cases[] = {
        { "both batch sizes zero", [](rodiv_context_params & p) { p.n_batch = p.n_ubatch = 0; },
          "rodiv_init_from_model: n_batch and n_ubatch cannot both be zero" },
        { "zero n_batch", [](rodiv_context_params & p) { p.n_batch = 0; },
          "rodiv_init_from_model: n_batch cannot be zero when n_ubatch is 64" },
        { "fewer outputs than sequences", [](rodiv_context_params & p) { p.n_seq_max = 4; p.n_outputs_max = 2; },
          "failed to initialize the context: n_outputs_max (2) cannot be below n_seq_max (4)" },
        { "batch smaller than the sequences", [](rodiv_context_params & p) { p.n_seq_max = 128; p.n_ctx = 32768; },
          "failed to initialize the context: n_outputs_max (64) cannot be below n_seq_max (128)" },
        { "too many sequences", [](rodiv_context_params & p) { p.n_seq_max = 257; },
          "failed to initialize the context: n_seq_max must be <= 256" },
        { "MTP without MTP layers", [](rodiv_context_params & p) { p.ctx_type = RODIV_CONTEXT_TYPE_MTP; },
          "context type MTP requested but model doesn't contain MTP layers" },
        { "quantized V without flash attention", [](rodiv_context_params & p) { p.type_v = DADE_TYPE_Q8_0; p.flash_attn_type = 0; },
          "quantized V cache requires flash_attn to be enabled" },
        { "quantized K heads straddling blocks without flash attention",
          [](rodiv_context_params & p) { p.type_k = DADE_TYPE_Q8_0; p.flash_attn_type = 0; },
          "K cache type q8_0 with block size 32 does not divide n_embd_head_k=16" },
        { "quantized K heads straddling blocks with flash attention",
          [](rodiv_context_params & p) { p.type_k = DADE_TYPE_Q4_0; p.flash_attn_type = 1; },
          "K cache type q4_0 with block size 32 does not divide n_embd_head_k=16" },
        { "expert cache without a GPU", [](rodiv_context_params & p) { p.moe_cache_size = 1 << 20; },
          "MoE cache requires a GPU backend" },
    };
    for (const Case & c : cases) {
        // A fresh copy per case, so edits do not add up.
        rodiv_context_params p = small_params();
        c.edit(p);
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_init_from_model(mh.model.get(), p), nullptr) << c.name;
        // Searches for a part of the log, so other messages around the expected one do not matter.
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n" << log.text();
    }
    rodiv_test::RodivLogCapture log;
    // A null model is refused before the parameters are looked at, which is why the working ones
    // are passed here.
    EXPECT_EQ(rodiv_init_from_model(nullptr, small_params()), nullptr);
    EXPECT_NE(log.text().find("rodiv_init_from_model: model cannot be NULL"), std::string::npos);
}

// Rollback planes are kept only for the architectures that roll their
// recurrent state back: this test architecture, though a layer is
// recurrent, gets none, so the tail rule of the micro-batch does not apply
// (qwen35's test of the rule is with that family's tests).
TEST(ContextConstruct, RollbackPlanesOnlyForArchitecturesThatRollBack) {
    ModelHolder mh;
    // Marks the first layer as recurrent directly in the loaded model. The flag is all this test
    // needs, as nothing is decoded.
    mh.model->hparams.recurrent_layer_arr[0] = 1;
    // A micro-batch size equal to the requested number of planes and one far above it, so that a
    // rule linking the two would show up as a refusal or a changed count.
    for (uint32_t n_ubatch : { 3u, 64u }) {
        rodiv_context_params p = small_params();
        p.n_rs_seq             = 3;
        p.n_ubatch             = n_ubatch;
        CtxPtr ctx(rodiv_init_from_model(mh.model.get(), p));
        ASSERT_NE(ctx.ctx, nullptr) << n_ubatch;
        // The request for three planes is dropped without an error, and the getter reports what
        // the context really keeps.
        EXPECT_EQ(rodiv_n_rs_seq(ctx), 0u) << n_ubatch;
    }
    mh.model->hparams.recurrent_layer_arr[0] = 0;
}

// Cache type ids as a caller's request may carry them: a removed id or one
// outside the type table is refused before anything is sized by it.
TEST(HostileContext, CacheTypesWithoutBlocksAreRefused) {
    ModelHolder mh;
    struct Case {
        // Plain integers, because several of the ids have no enumerator to name them.
        int32_t     type_k, type_v;
        const char * message;
    };
    // One of the two types is F16 in each row, so the message must name the other one. The values
    // cover ids inside the numbering that have no type (4 and 38), the count itself (44), values
    // far beyond it and a negative one.
    const Case cases[] = {
        { 4, DADE_TYPE_F16, "rodiv_init_from_model: K cache type 4 is not an element type" },
        { 99, DADE_TYPE_F16, "rodiv_init_from_model: K cache type 99 is not an element type" },
        { INT32_MAX, DADE_TYPE_F16, "rodiv_init_from_model: K cache type 2147483647 is not an element type" },
        { DADE_TYPE_F16, 38, "rodiv_init_from_model: V cache type 38 is not an element type" },
        { DADE_TYPE_F16, DADE_TYPE_COUNT, "rodiv_init_from_model: V cache type 44 is not an element type" },
        { DADE_TYPE_F16, -1, "rodiv_init_from_model: V cache type -1 is not an element type" },
    };
    for (const Case & c : cases) {
        rodiv_context_params p = small_params();
        // The ids go in through a cast, the way a number taken from a request would.
        p.type_k               = (dade_type) c.type_k;
        p.type_v               = (dade_type) c.type_v;
        rodiv_test::RodivLogCapture log;
        // Looking up block and row sizes for such an id would read outside the type table, so the
        // check must come first. A null return with the message shows that it did.
        EXPECT_EQ(rodiv_init_from_model(mh.model.get(), p), nullptr) << c.message;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.message << "\n" << log.text();
    }
}

TEST(ContextConstruct, RopeScaling) {
    ModelHolder mh;
    rodiv_model & m = *mh.model;
    // Set in the loaded model, so both contexts below see a model trained with a frequency scale
    // of a quarter and an attention factor of 1.5.
    m.hparams.rope_freq_scale_train = 0.25f;
    m.hparams.rope_attn_factor      = 1.5f;

    rodiv_context_params p = small_params();
    // Type 0 switches the scaling off. The context must then use a scale of 1 instead of the
    // model's 0.25, while the attention factor is still applied.
    p.rope_scaling_type    = 0;
    {
        CtxPtr ctx(rodiv_init_from_model(&m, p));
        ASSERT_NE(ctx.ctx, nullptr);
        EXPECT_EQ(ctx->cparams.rope_freq_scale, 1.0f);
        EXPECT_EQ(ctx->cparams.yarn_ext_factor, 0.0f);
        EXPECT_FLOAT_EQ(ctx->cparams.yarn_attn_factor, 1.5f);
    }
    // YaRN at a quarter: the magnitude scale and its inverse cancel, leaving
    // the model's attention factor; the training context grows for this
    // context only.
    p.rope_scaling_type = 2;
    // Half the trained scale gives 0.125, which differs from the model's own value and so counts
    // as custom scaling.
    p.rope_freq_scale   = 0.25f / 2;
    // Remembered to show that the adjustment goes into the context and not into the model, which
    // other contexts may share.
    const uint32_t n_ctx_train = m.hparams.n_ctx_train;
    rodiv_test::RodivLogCapture log;
    CtxPtr ctx(rodiv_init_from_model(&m, p));
    ASSERT_NE(ctx.ctx, nullptr);
    EXPECT_EQ(ctx->cparams.yarn_ext_factor, 1.0f);
    EXPECT_NEAR(ctx->cparams.yarn_attn_factor, 1.5f, 1e-6);
    EXPECT_EQ(m.hparams.n_ctx_train, n_ctx_train);
    // The context's training length is the length before scaling divided by the scale, so a length
    // of 256 would become 2048.
    EXPECT_EQ(ctx->n_ctx_train, uint32_t(float(ctx->cparams.n_ctx_orig_yarn) / 0.125f));
    EXPECT_NE(log.text().find("custom YaRN scaling detected, re-adjusting n_ctx_train(256)"), std::string::npos);
}

// The switch is read from the environment while the context is constructed and is stored in it, so
// changing the variable later has no effect on an existing context.
TEST(ContextConstruct, GraphReuseSwitch) {
    ModelHolder mh;
    for (const char * v : { "0", "1" }) {
        // The value decides, not the presence of the variable: "0" leaves reuse on.
        setenv("RODIV_GRAPH_REUSE_DISABLE", v, 1);
        rodiv_test::RodivLogCapture log;
        CtxPtr                      ctx(rodiv_init_from_model(mh.model.get(), small_params()));
        // Removed before the first assertion, so that a failure here cannot leave the variable set
        // for the tests that follow.
        unsetenv("RODIV_GRAPH_REUSE_DISABLE");
        ASSERT_NE(ctx.ctx, nullptr);
        EXPECT_EQ(ctx->graph_reuse_disable, v[0] == '1');
        EXPECT_EQ(log.text().find("graph reuse disabled") != std::string::npos, v[0] == '1');
    }
}

// ---------------------------------------------------------------------------
// Decoding and outputs
// ---------------------------------------------------------------------------

TEST(ContextDecode, LogitsOfMarkedRowsInBatchOrder) {
    // Three of five tokens are marked, so the output rows are packed more tightly than the batch.
    // The getter has to map a batch index to a row, and the test reads through that mapping in
    // both directions.
    ModelHolder mh;
    Reference   ref(*mh.model);
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);

    Batch b;
    b.tok = { 3, 7, 1, 30, 12 };
    b.out = { 0, 1, 0, 1, 1 };
    ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
    // The index is the token's place in the batch, not the number of the output row: token 1 has
    // row 0, token 3 has row 1 and token 4 has row 2.
    for (int i : { 1, 3, 4 }) {
        expect_row(rodiv_get_logits_ith(ctx, i), ref.logits(b.tok[size_t(i)]), "row " + std::to_string(i));
    }
    // Negative indices count back over the output rows. With three rows, -1 is row 2 (token id 12)
    // and -3 is row 0 (token id 7).
    expect_row(rodiv_get_logits_ith(ctx, -1), ref.logits(12), "last");
    expect_row(rodiv_get_logits_ith(ctx, -3), ref.logits(7), "first output");

    rodiv_test::RodivLogCapture log;
    // Three ways to miss a row: a token that was not marked, a negative index that gives 3 - 4 =
    // -1, and an index at the batch limit of 64.
    EXPECT_EQ(rodiv_get_logits_ith(ctx, 2), nullptr);
    EXPECT_EQ(rodiv_get_logits_ith(ctx, -4), nullptr);
    EXPECT_EQ(rodiv_get_logits_ith(ctx, 64), nullptr);
    const std::string t = log.text();
    EXPECT_NE(t.find("get_logits_ith: invalid logits id 2, reason: batch.logits[2] != true"), std::string::npos) << t;
    EXPECT_NE(t.find("invalid logits id -4, reason: corrupt output buffer (j=-1, n_outputs=3)"), std::string::npos) << t;
    EXPECT_NE(t.find("invalid logits id 64, reason: out of range [0, 64)"), std::string::npos) << t;

    // the next decode continues the sequence: positions 5 and 6
    Batch c;
    // No positions and no flags: the tokens follow the five already stored, and the last of them
    // alone gives an output.
    c.tok = { 4, 5 };
    ASSERT_EQ(rodiv_decode(ctx, c.get()), 0);
    EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 0), 6);
    // The output index starts again with each decode, so the last of two tokens is read at 1 and
    // not at 6.
    expect_row(rodiv_get_logits_ith(ctx, 1), ref.logits(5), "step");
}

// The split into micro-batches must not change any row. The rows of later micro-batches are placed
// after those of earlier ones, and an offset error would show up as another token's logits.
TEST(ContextDecode, MicroBatchSizesAgree) {
    ModelHolder mh;
    Reference   ref(*mh.model);
    const std::vector<rodiv_token> toks = { 2, 9, 4, 31, 0, 17, 8 };
    // One token at a time, a size that leaves an incomplete last part (3 + 3 + 1), and a size
    // above n_batch, which is limited to 64.
    for (uint32_t ub : { 1u, 3u, 512u }) {
        rodiv_context_params p = small_params();
        p.n_ubatch             = ub;
        CtxPtr ctx(open_ctx(mh.model.get(), p));
        ASSERT_NE(ctx.ctx, nullptr);
        Batch b;
        b.tok = toks;
        b.out.assign(toks.size(), 1);
        ASSERT_EQ(rodiv_decode(ctx, b.get()), 0) << ub;
        for (size_t i = 0; i < toks.size(); ++i) {
            expect_row(rodiv_get_logits_ith(ctx, int32_t(i)), ref.logits(toks[i]),
                       "n_ubatch " + std::to_string(ub) + " row " + std::to_string(i));
        }
        // The number of parts, rounded up. Seven tokens give 7 parts at size 1, 3 parts at size 3
        // and 1 part at size 64.
        EXPECT_EQ(ctx->phase_times.n_ubatches, int32_t((toks.size() + std::min<size_t>(ub, 64) - 1) / std::min<size_t>(ub, 64)));
    }
}

// Entries of three sequences in the order 2, 0, 1: the memory computes them
// per sequence, and the rows come back in batch order.
TEST(ContextDecode, SequencesSplitAndRowsReordered) {
    ModelHolder mh;
    Reference   ref(*mh.model);
    rodiv_context_params p = small_params();
    p.n_seq_max            = 3;
    // Three sequences of 256 tokens each, the share the cache hands out without rounding.
    p.n_ctx                = 768;
    CtxPtr ctx(open_ctx(mh.model.get(), p));
    ASSERT_NE(ctx.ctx, nullptr);
    Batch b;
    b.tok = { 5, 6, 7, 8, 9, 10 };
    // The ids repeat in the order 2, 0, 1, so neither grouping the tokens by sequence nor sorting
    // them keeps the batch order. The rows have to be moved back afterwards.
    b.sid = { 2, 0, 1, 2, 0, 1 };
    b.pos = { 0, 0, 0, 1, 1, 1 };
    b.out = { 1, 1, 1, 1, 1, 1 };
    ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
    // Reads by batch index, which goes through the index table.
    for (size_t i = 0; i < b.tok.size(); ++i) {
        expect_row(rodiv_get_logits_ith(ctx, int32_t(i)), ref.logits(b.tok[i]), "row " + std::to_string(i));
    }
    // Each sequence has two tokens with its own positions 0 and 1, so the highest position is 1 in
    // all three.
    for (rodiv_seq_id s = 0; s < 3; ++s) {
        EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), s), 1);
    }
    // the whole view is in batch order as well
    const float * all = rodiv_get_logits(ctx);
    // The raw view has no index table in between, so this row is right only if the data itself was
    // moved into batch order.
    expect_row(all + 3 * ref.n_vocab, ref.logits(8), "view row 3");
}

// Tests the ordering step alone on small lists, without a model. It turns the computed order into
// batch order through swaps of row pairs, which are recorded so that they can be applied to the
// large row buffers later.
TEST(ContextOutputs, OrderOfComputedRows) {
    struct Case {
        // Entry i is the batch index of computed row i.
        std::vector<int32_t> out_ids;
        std::vector<std::pair<uint32_t, uint32_t>> swaps;
    };
    // For {2, 0, 1} the smallest entry is at place 1, so rows 0 and 1 are swapped, which gives {0,
    // 2, 1}. Swapping rows 1 and 2 then gives {0, 1, 2}. A row that is already in place costs no
    // swap, as in the first and last lists.
    const Case cases[] = {
        { { 0, 1, 2 }, {} },
        { { 2, 0, 1 }, { { 0, 1 }, { 1, 2 } } },
        { { 1, 0 }, { { 0, 1 } } },
        { { 3, 1, 2, 0 }, { { 0, 3 } } },
    };
    for (const Case & c : cases) {
        std::vector<int32_t>                  out_ids = c.out_ids;
        // Longer than the lists under test, so that entries without an output can be seen to stay
        // at -1.
        std::vector<int32_t>                  output_ids(6, -1);
        std::vector<rodiv_context::swap_info> swaps;
        rodiv_output_order(out_ids, output_ids, swaps);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const auto & s : swaps) {
            got.emplace_back(s.i0, s.i1);
        }
        EXPECT_EQ(got, c.swaps);
        for (size_t i = 0; i < out_ids.size(); ++i) {
            EXPECT_EQ(out_ids[i], int32_t(i));
            // After ordering, batch index i is found at row i, so the index table has to be
            // updated together with the list.
            EXPECT_EQ(output_ids[i], int32_t(i));
        }
        EXPECT_EQ(output_ids[5], -1);
        // applying the swaps to rows computed in out_ids order gives batch order
        std::vector<int32_t> rows = c.out_ids;
        for (const auto & s : swaps) {
            // The swaps depend on each other and must be applied in the recorded order. For {2, 0,
            // 1} the reverse order would give another arrangement.
            std::swap(rows[s.i0], rows[s.i1]);
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i], int32_t(i));
        }
    }
}

// Sets up the state after a decode by hand, to check how captured layer inputs are ordered without
// depending on how a batch is split. These rows exist for each token, not just for outputs, so
// they have an index list of their own.
TEST(ContextOutputs, PerTokenRowsFollowBatchIndices) {
    ModelHolder mh;
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    rodiv_set_embeddings_layer_inp(ctx, 1, true);
    // Reserving after the capture is switched on is what gives the layer its row buffer. Without
    // it there would be no storage to fill.
    ASSERT_GE(ctx->output_reserve(3), 3u);
    const size_t D = ctx->model.hparams.n_embd;
    float *      v = ctx->embd_layer_inp[1].data;
    ASSERT_NE(v, nullptr);
    for (int r = 0; r < 3; ++r) {
        // Fills a whole row with its own computed number, so the first element is enough to
        // recognise it later.
        std::fill(v + r * D, v + (r + 1) * D, float(r));
    }
    // Computed row 0 belongs to token 2, row 1 to token 0 and row 2 to token 1.
    ctx->embd_batch_idxs = { 2, 0, 1 };
    // The getter puts the rows into batch order in place, at the first read after a decode.
    const float * got = rodiv_get_embeddings_layer_inp(ctx, 1);
    EXPECT_EQ(got[2 * D], 0.0f);
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(got[D], 2.0f);
    // The list is emptied once it has been applied. Otherwise a second read would move the rows
    // again.
    EXPECT_TRUE(ctx->embd_batch_idxs.empty());
}

TEST(ContextOutputs, ReserveSizesAndLayout) {
    ModelHolder mh;
    rodiv_context_params p = small_params();
    p.n_seq_max            = 4;
    p.n_ctx                = 1024;
    CtxPtr ctx(open_ctx(mh.model.get(), p));
    ASSERT_NE(ctx.ctx, nullptr);
    // Asking for no outputs still reserves one row per sequence, here 4, so the buffer has a
    // usable minimum size.
    EXPECT_EQ(ctx->output_reserve(0), 4u);
    EXPECT_EQ(ctx->logits.size, size_t(4 * 32));
    EXPECT_EQ(ctx->embd.size, 0u);
    // The index table covers every token a batch can hold, 64, and does not depend on the number
    // of rows.
    EXPECT_EQ(ctx->output_ids.size(), 64u);
    rodiv_set_embeddings(ctx, true);
    EXPECT_EQ(ctx->output_reserve(10), 10u);
    EXPECT_EQ(ctx->embd.size, size_t(10 * 64));
    // Logits and embeddings share one allocation, with the embeddings straight after the logits.
    // Reserving again can move both, so pointers taken before are no longer valid.
    EXPECT_EQ(ctx->embd.data, ctx->logits.data + ctx->logits.size);
    EXPECT_EQ(ctx->get_sampled_logits_count(0), 32u);  // no backend sampling: the vocabulary
    // The candidate ids are then a table of the whole vocabulary kept by the context, which
    // matches the count of 32 above.
    EXPECT_EQ(ctx->get_sampled_candidates_ith(0), ctx->sampling.token_ids_full_vocab.data());
}

TEST(ContextDecode, EmbeddingsAndLayerInputs) {
    ModelHolder mh;
    Reference   ref(*mh.model);
    rodiv_context_params p = small_params();
    p.embeddings           = true;
    // Three tokens in parts of 2 and 1, so the captured rows of the second part must be placed
    // after those of the first.
    p.n_ubatch             = 2;
    CtxPtr ctx(open_ctx(mh.model.get(), p));
    ASSERT_NE(ctx.ctx, nullptr);
    // The model has two layers, so 1 is the input of the second layer and 2 means the output of
    // the last one.
    for (uint32_t lid : { 1u, 2u }) {
        rodiv_set_embeddings_layer_inp(ctx, lid, true);
    }
    Batch b;
    b.tok = { 11, 22, 3 };
    ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);  // every token is an output
    const size_t D = 64;
    const float * l1 = rodiv_get_embeddings_layer_inp(ctx, 1);
    const float * l2 = rodiv_get_embeddings_layer_inp(ctx, 2);
    for (size_t i = 0; i < 3; ++i) {
        // Indexing matches the capture ids: entry 1 is what layer 1 reads, and entry 2 is the
        // final row before the output norm.
        auto h = ref.hidden(b.tok[i]);
        expect_row(l1 + i * D, h[1], "layer 1 row " + std::to_string(i));
        expect_row(l2 + i * D, h[2], "final row " + std::to_string(i));
        // This row has the final norm applied, unlike the captured row for id 2 above.
        expect_row(rodiv_get_embeddings_ith(ctx, int32_t(i)), ref.embd(b.tok[i]), "embd " + std::to_string(i));
        expect_row(rodiv_get_logits_ith(ctx, int32_t(i)), ref.logits(b.tok[i]), "logits " + std::to_string(i));
    }
    // layers never asked for, and one past the model, give no rows
    for (uint32_t lid : { 0u, 3u, 1000u }) {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_get_embeddings_layer_inp(ctx, lid), nullptr) << lid;
        EXPECT_NE(log.text().find("the input rows of layer " + std::to_string(lid) + " were not captured"),
                  std::string::npos)
            << log.text();
    }
}

// A capture request the graph does not record fails the reservation (and,
// once the context stopped reserving, the micro-batch) with a message; the
// memory keeps what came before and the context decodes again without it.
TEST(ContextDecode, CaptureTheGraphCannotServe) {
    ModelHolder mh;
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    Batch b;
    b.tok = { 1, 2 };
    ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
    // Makes the test graph skip the recording of layer inputs, which the capture request below
    // depends on.
    static_cast<rodiv_model_test_ffn &>(*mh.model).record_inputs = false;
    // The request itself is accepted. Changing it marks the context for a new reservation, and the
    // missing row is noticed there.
    rodiv_set_embeddings_layer_inp(ctx, 1, true);
    rodiv_test::RodivLogCapture log;
    Batch c;
    c.tok = { 5 };
    // The reservation runs before the batch touches the memory, so this decode ends with -1 and
    // adds no position.
    EXPECT_EQ(rodiv_decode(ctx, c.get()), -1);
    EXPECT_NE(log.text().find("build_graph: the input of layer 1 was requested but the 'rodiv' graph does not record it"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("failed to allocate compute pp buffers"), std::string::npos);
    // The two tokens of the first decode are still there, at positions 0 and 1.
    EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 0), 1);
    // the next decode builds its graph and fails that micro-batch alone
    EXPECT_EQ(rodiv_decode(ctx, c.get()), -3);
    EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 0), 1);
    // without the request the context decodes again
    rodiv_set_embeddings_layer_inp(ctx, 1, false);
    // Withdrawing the request is enough to recover. The token then takes position 2, directly
    // after the earlier ones, so neither failed attempt left a gap.
    EXPECT_EQ(rodiv_decode(ctx, c.get()), 0);
    EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 0), 2);
}

TEST(ContextDecode, SingleTokenStepsReuseTheGraph) {
    ModelHolder mh;
    Reference   ref(*mh.model);
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    rodiv_stage_phase_times pt;
    // Reads and clears the counters, so whatever construction added to them is left out of the
    // numbers below.
    rodiv_stage_phase_times_take(ctx, &pt);
    for (rodiv_token t : { 3, 4, 5, 6 }) {
        // A single token per step keeps the shape of the graph the same, which is the condition
        // for using it again.
        Batch b;
        b.tok = { t };
        ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
        expect_row(rodiv_get_logits_ith(ctx, 0), ref.logits(t), "step");
    }
    rodiv_stage_phase_times_take(ctx, &pt);
    EXPECT_EQ(pt.n_decodes, 4);
    EXPECT_EQ(pt.n_ubatches, 4);
    // The first step builds the graph and the next three use it again, which is why the reuse
    // count is 3.
    EXPECT_EQ(pt.n_graph_builds, 1);
    EXPECT_EQ(ctx->n_reused, 3);
    // A second read straight afterwards gives zeros, because reading also resets.
    rodiv_stage_phase_times_take(ctx, &pt);
    EXPECT_EQ(pt.n_decodes, 0);
    EXPECT_EQ(pt.n_graph_builds, 0);

    // counters: single-token synchronisations count runs, no_perf keeps times 0
    const rodiv_perf_context_data d = rodiv_perf_context(ctx);
    EXPECT_EQ(d.n_eval, 4);
    // This reads 1 although no batch with several tokens was decoded.
    EXPECT_EQ(d.n_p_eval, 1);
    EXPECT_EQ(d.t_eval_ms, 0.0);
    EXPECT_EQ(d.n_reused, 3);
}

// The counterpart of the test above: the same kind of steps, with reuse switched off when the
// context is constructed, so all three steps build.
TEST(ContextDecode, ReuseDisabledRebuildsEveryMicroBatch) {
    ModelHolder mh;
    setenv("RODIV_GRAPH_REUSE_DISABLE", "1", 1);
    CtxPtr ctx(open_ctx(mh.model.get(), small_params()));
    unsetenv("RODIV_GRAPH_REUSE_DISABLE");
    ASSERT_NE(ctx.ctx, nullptr);
    for (rodiv_token t : { 3, 4, 5 }) {
        Batch b;
        b.tok = { t };
        ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
    }
    EXPECT_EQ(ctx->phase_times.n_graph_builds, 3);
    EXPECT_EQ(ctx->n_reused, 0);
    // the graph phase in its parts: disjoint stretches of it
    const rodiv_stage_phase_times & pt = ctx->phase_times;
    // Taken together, because each of the two alone could be too short to show in whole
    // microseconds.
    EXPECT_GT(pt.t_build_us + pt.t_alloc_us, 0);
    // The three parts do not overlap, so their sum cannot exceed the time of the whole phase. It
    // may be less, since other work in the phase is not counted separately.
    EXPECT_LE(pt.t_build_us + pt.t_alloc_us + pt.t_inputs_us, pt.t_graph_us);
}

// A reused graph is neither built nor allocated again: its phase is input
// setting alone.
TEST(ContextDecode, ReusedStepsSpendNothingOnBuildingOrAllocating) {
    ModelHolder mh;
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    rodiv_stage_phase_times pt;
    // The first round contains the one build. Taking the counters at its end leaves the second
    // round with reused steps alone.
    for (int round = 0; round < 2; ++round) {
        for (rodiv_token t : { 3, 4, 5 }) {
            Batch b;
            b.tok = { t };
            ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
        }
        rodiv_stage_phase_times_take(ctx, &pt);
        EXPECT_EQ(pt.n_graph_builds, round == 0 ? 1 : 0);
    }
    // These look at the second round, whose values the last read left in pt.
    EXPECT_EQ(pt.t_build_us, 0);
    EXPECT_EQ(pt.t_alloc_us, 0);
    EXPECT_LE(pt.t_inputs_us, pt.t_graph_us);
}

// The layer tensors' names, against printf's "%s-%d" cut to a name's room.
TEST(ContextGraph, LayerNamesAreCutAsPrintfCutsThem) {
    // The context is needed just for its naming callback; no graph is computed. The callback
    // builds the name without printf, so it is compared with printf's result, cut and terminated
    // in the same way.
    ModelHolder mh;
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    // Space for tensor headers alone: the last argument asks for no data, since just the name is
    // written.
    dade_context * dctx = dade_init({ 4 * dade_tensor_overhead(), nullptr, true });
    ASSERT_NE(dctx, nullptr);
    dade_tensor *      t  = dade_new_tensor_1d(dctx, DADE_TYPE_F32, 4);
    const llm_graph_cb cb = ctx->graph_get_cb();
    rodiv_ubatch       ub{};
    // Lengths from empty to longer than a name can be, with several near the limit, where the cut
    // falls into the name, at the dash or within the digits.
    for (const size_t len : { size_t(0), size_t(4), size_t(55), size_t(60), size_t(62), size_t(63), size_t(70) }) {
        // Layer numbers with one, two and ten digits, the last being the largest 32-bit value,
        // which is the longest suffix.
        for (const int il : { 0, 7, 12, 2147483647 }) {
            const std::string name(len, 'k');
            cb(ub, t, name.c_str(), il);
            char want[DADE_MAX_NAME];
            // snprintf terminates within the given size, so an overlong name loses its end and not
            // its terminator.
            snprintf(want, sizeof(want), "%s-%d", name.c_str(), il);
            EXPECT_STREQ(t->name, want) << "length " << len << " layer " << il;
        }
    }
    // A negative layer means that the tensor belongs to no layer, so the name is used without a
    // suffix.
    cb(ub, t, "out", -1);
    EXPECT_STREQ(t->name, "out");
    dade_free(dctx);
}

// ---------------------------------------------------------------------------
// Return codes
// ---------------------------------------------------------------------------

bool abort_always(void *) { return true; }
// The callback is called twice per node: first with ask set, to find out whether the node is
// wanted, then with the computed data. Returning ask says yes to the first and no to the second,
// which stops the computation after the first node.
bool eval_stop(dade_tensor *, bool ask, void *) { return ask; }

// One table for the ways a decode can end without success. Each row gets a context of its own, so
// a forced status or a changed setting cannot affect the next one.
TEST(ContextDecode, ReturnCodes) {
    ModelHolder mh;
    struct Case {
        const char *                             name;
        // Changes the parameters before the context exists. A null function means no change.
        std::function<void(rodiv_context_params &)> params;
        // Changes the finished context or its memory wrapper, for conditions that parameters
        // cannot bring about.
        std::function<void(rodiv_context *, ForcedMemory &)> setup;
        // Fills a Batch that belongs to the loop below, because the C view it returns points into
        // it and is used after the function has ended.
        std::function<rodiv_batch(Batch &)>      batch;
        int32_t                                  want;
        const char *                             message;
    };
    auto one = [](Batch & b) { b.tok = { 1 }; return b.get(); };
    // Codes: -1 is a batch or request that cannot be accepted, 1 means there is no room at the
    // moment, 2 is a stop requested by a callback, and -2 is a failure in the memory or the
    // computation. With a limit of 64 the row of 65 tokens is the first size to be refused, and
    // token 32 is the first id outside the vocabulary of 0 to 31.
    const Case cases[] = {
        { "empty batch", nullptr, nullptr, [](Batch & b) { return b.get(); }, -1, "decode: n_tokens == 0" },
        { "more tokens than n_batch", nullptr, nullptr,
          [](Batch & b) { b.tok.assign(65, 1); return b.get(); }, -1, "n_tokens = 65 exceeds n_batch = 64" },
        { "non-causal batch over n_ubatch", [](rodiv_context_params & p) { p.attention_type = 1; p.n_ubatch = 4; }, nullptr,
          [](Batch & b) { b.tok.assign(5, 1); return b.get(); }, -1, "n_tokens = 5 > n_ubatch = 4" },
        { "sequence ids without a list", nullptr, nullptr,
          [](Batch & b) {
              b.tok = { 1, 2 };
              b.nseq = { 2, 1 };
              rodiv_batch r = b.get();
              // get sets the counts just together with ids, so they are put in by hand here to get
              // counts without a list.
              r.n_seq_id    = b.nseq.data();
              return r;
          },
          -1, "token 0 has 2 sequence ids but the batch has no seq_id" },
        { "sequence out of range", nullptr, nullptr,
          [](Batch & b) { b.tok = { 1 }; b.sid = { 3 }; b.pos = { 0 }; return b.get(); }, -1, "decode: failed to initialize batch" },
        { "token out of vocabulary", nullptr, nullptr, [](Batch & b) { b.tok = { 32 }; return b.get(); }, -1,
          "decode: failed to initialize batch" },
        { "more outputs than rows", [](rodiv_context_params & p) { p.n_outputs_max = 2; }, nullptr,
          [](Batch & b) { b.tok = { 1, 2, 3 }; b.out = { 1, 1, 1 }; return b.get(); }, -1,
          "decode: 3 outputs exceed n_outputs_max = 2" },
        { "no memory context", nullptr, [](rodiv_context *, ForcedMemory & m) { m.mode = 1; }, one, -2, "" },
        { "no slot", nullptr, [](rodiv_context *, ForcedMemory & m) { m.mode = 1 + RODIV_MEMORY_STATUS_FAILED_PREPARE; }, one, 1,
          "decode: failed to find a memory slot for batch of size 1" },
        { "unexpected status", nullptr, [](rodiv_context *, ForcedMemory & m) { m.mode = 1 + RODIV_MEMORY_STATUS_NO_UPDATE; }, one, -2,
          "decode: unexpected memory context status: 1" },
        { "preparation compute failed", nullptr,
          [](rodiv_context *, ForcedMemory & m) { m.mode = 1 + RODIV_MEMORY_STATUS_FAILED_COMPUTE; }, one, -2,
          "decode: compute failed while preparing batch of size 1" },
        { "aborted", nullptr, [](rodiv_context * c, ForcedMemory &) { rodiv_set_abort_callback(c, abort_always, nullptr); },
          one, 2, "" },
        { "evaluation callback stops", [](rodiv_context_params & p) { p.cb_eval = eval_stop; }, nullptr, one, 2, "" },
        { "unknown context type", nullptr, [](rodiv_context * c, ForcedMemory &) { c->cparams.ctx_type = 7; }, one, -1,
          "Unsupported ctx type" },
    };
    for (const Case & c : cases) {
        rodiv_context_params p = small_params();
        if (c.params) {
            c.params(p);
        }
        CtxPtr ctx(open_ctx(mh.model.get(), p));
        ASSERT_NE(ctx.ctx, nullptr) << c.name;
        // Taken as a pointer so that the call count can still be read after the decode.
        ForcedMemory * fmp = &forced(ctx);
        if (c.setup) {
            c.setup(ctx, *fmp);
        }
        Batch                       b;
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_decode(ctx, c.batch(b)), c.want) << c.name;
        // A row with an empty message passes this check whatever was logged, so there the return
        // code alone is tested.
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n" << log.text();
        // A missing slot is an ordinary answer that a caller can react to by freeing room, so no
        // failure line is required for it.
        if (c.want != 0 && c.want != 1) {
            EXPECT_NE(log.text().find(format("rodiv_decode: failed to decode, ret = %d", c.want)), std::string::npos)
                << c.name;
        }
        if (c.want == 2) {
            // the aborted micro-batch is taken out of the memory again
            EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 0), -1) << c.name;
        }
        if (std::string(c.name) == "no slot") {
            EXPECT_EQ(fmp->n_init_batch, 1);  // nothing to optimise: no retry
        }
    }
}

// An input of a reused graph whose setting throws at its n-th call.
struct ThrowingInput : llm_graph_input_i {
    // The number of the call that throws, counted from 1. A graph used for several micro-batches
    // sets its inputs once for each of them, so 2 means the second micro-batch.
    int  throw_at;
    int  calls = 0;
    explicit ThrowingInput(int n) : throw_at(n) {}
    void set_input(const rodiv_ubatch *) override {
        // Counts first and then compares, so the calls before the chosen one succeed, and later
        // ones succeed again. The decode that follows the failure relies on this.
        if (++calls == throw_at) {
            throw std::runtime_error("the test input cannot be set");
        }
    }
    // Agreeing to reuse keeps this input in play. Otherwise the graph would be rebuilt without it
    // and nothing would throw.
    bool can_reuse(const llm_graph_params &) override { return true; }
};

// A micro-batch whose input throws is taken back out of the memory as one
// that fails with a status is: the earlier micro-batches stay, and the next
// decode continues from them.
TEST(ContextDecode, ThrowingInputTakesItsMicroBatchBack) {
    ModelHolder mh;
    Reference   ref(*mh.model);
    struct Case {
        const char *             name;
        uint32_t                 n_ubatch;
        std::vector<rodiv_token> tok;
        int                      throw_at;
        rodiv_pos                pos_max;  // after the failed decode
    };
    // The warm-up token is at position 0. In the first row the only new token fails, so the
    // highest position stays 0. In the second row token 4 is stored at position 1 before token 5
    // fails at position 2, so 1 remains and removal starts at 2.
    const Case cases[] = {
        { "the only micro-batch", 64, { 4 }, 1, 0 },
        { "the second of two", 1, { 4, 5 }, 2, 1 },
    };
    for (const Case & c : cases) {
        rodiv_context_params p = small_params();
        p.n_ubatch             = c.n_ubatch;
        CtxPtr ctx(open_ctx(mh.model.get(), p));
        ASSERT_NE(ctx.ctx, nullptr) << c.name;
        Batch warm;
        warm.tok = { 3 };
        // Marked as an output so that the graph has the same number of output rows as the later
        // single-token micro-batches. A different number would force a new graph.
        warm.out = { 1 };
        ASSERT_EQ(rodiv_decode(ctx, warm.get()), 0) << c.name;
        // every row is an output, so every micro-batch reuses this graph
        ctx->get_gf_res_prev()->add_input(std::make_unique<ThrowingInput>(c.throw_at));
        Batch b;
        b.tok = c.tok;
        b.out.assign(c.tok.size(), 1);
        {
            rodiv_test::RodivLogCapture log;
            // The exception is turned into a return code at the C boundary, with its text in the
            // log.
            EXPECT_EQ(rodiv_decode(ctx, b.get()), -1) << c.name;
            EXPECT_NE(log.text().find("rodiv_decode: the test input cannot be set"), std::string::npos)
                << c.name << "\n" << log.text();
            EXPECT_NE(log.text().find(format("decode: removing memory module entries for seq_id = 0, pos = [%d, +inf)",
                                             int(c.pos_max + 1))),
                      std::string::npos)
                << c.name << "\n" << log.text();
        }
        EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 0), c.pos_max) << c.name;
        Batch next;
        next.tok = { 6 };
        next.out = { 1 };
        // The counter is already past throw_at, so the input no longer throws, and the token goes
        // to the next free position.
        ASSERT_EQ(rodiv_decode(ctx, next.get()), 0) << c.name;
        EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 0), c.pos_max + 1) << c.name;
        expect_row(rodiv_get_logits_ith(ctx, 0), ref.logits(6), c.name);
    }
}

TEST(ContextDecode, FullMemoryGivesNoSlot) {
    ModelHolder mh;
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    for (int k = 0; k < 4; ++k) {
        Batch b;
        // Four batches of 64 tokens fill the 256 cells exactly, at positions 0 to 255.
        b.tok.assign(64, 1);
        ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
    }
    Batch b;
    b.tok = { 1 };
    rodiv_test::RodivLogCapture log;
    // Nothing can be made free by reordering, so decode reports 1. The stored tokens are left as
    // they are and the caller can remove some and try again.
    EXPECT_EQ(rodiv_decode(ctx, b.get()), 1);
    EXPECT_NE(log.text().find("failed to find a memory slot for batch of size 1"), std::string::npos);
    EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 0), 255);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

TEST(ContextSettings, ReReservationMarks) {
    // Settings that change the graph's shape or memory needs mark the context, and the next decode
    // then reserves again. A missing mark would let a decode run with buffers made for another
    // graph; an unneeded one costs time. The test clears the mark by hand between steps to see
    // which call sets it.
    ModelHolder mh;
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    // Construction has already reserved, so a new context starts without the mark.
    EXPECT_FALSE(ctx->sched_need_reserve);

    rodiv_set_embeddings(ctx, true);
    EXPECT_TRUE(ctx->sched_need_reserve);
    ctx->sched_need_reserve = false;
    // Setting the value that is already in force must not cost a reservation.
    rodiv_set_embeddings(ctx, true);
    EXPECT_FALSE(ctx->sched_need_reserve);

    // Threads and the causal setting leave the mark alone, though both values change.
    rodiv_set_n_threads(ctx, 3, 5);
    rodiv_set_causal_attn(ctx, false);
    EXPECT_FALSE(ctx->sched_need_reserve);
    EXPECT_EQ(rodiv_n_threads(ctx), 3);
    EXPECT_EQ(rodiv_n_threads_batch(ctx), 5);
    EXPECT_FALSE(rodiv_get_causal_attn(ctx));

    // device next-token rows need unmasked next-token rows
    rodiv_set_embeddings_nextn(ctx, true, true);
    EXPECT_TRUE(ctx->sched_need_reserve);
    // The rows were just switched on in their masked form, so the request is refused and the
    // setting stays off.
    EXPECT_FALSE(rodiv_set_embeddings_nextn_dev(ctx, true));
    EXPECT_FALSE(ctx->cparams.embd_nextn_dev);

    // LoRA sets: the same set marks nothing, a changed scale rebuilds, zero
    // scales are dropped
    rodiv_adapter_lora a, b;
    rodiv_adapter_lora * ads[2]    = { &a, &b };
    // The second adapter has a scale of zero and would add nothing, so one entry is expected. The
    // adapters are empty objects, which is enough because nothing is decoded.
    float                scales[2] = { 0.5f, 0.0f };
    ctx->sched_need_reserve        = false;
    EXPECT_EQ(rodiv_set_adapters_lora(ctx, ads, 2, scales), 0);
    EXPECT_TRUE(ctx->sched_need_reserve);
    EXPECT_EQ(ctx->loras.size(), 1u);
    ctx->sched_need_reserve = false;
    // Compared after the zero scales have been dropped, so the same call again is recognised as no
    // change.
    rodiv_set_adapters_lora(ctx, ads, 2, scales);
    EXPECT_FALSE(ctx->sched_need_reserve);
    // Gives the second adapter an effect, so the set grows from one entry to two and the graph has
    // to change.
    scales[1] = 2.0f;
    rodiv_set_adapters_lora(ctx, ads, 2, scales);
    EXPECT_TRUE(ctx->sched_need_reserve);
    EXPECT_EQ(ctx->loras.at(&b), 2.0f);

    // a sampler that cannot run on the device is refused; null removes
    static const rodiv_sampler_i host_only = { [](const rodiv_sampler *) { return "host-only"; } };
    // The sampler has a name function and nothing else. The name is what the refusal message
    // prints.
    rodiv_sampler *              plain     = rodiv_sampler_init(&host_only, nullptr);
    rodiv_test::RodivLogCapture  log;
    EXPECT_FALSE(rodiv_set_sampler(ctx, 0, plain));
    EXPECT_NE(log.text().find("set_sampler: sampler 'host-only' for seq_id = 0, cannot be offloaded to the backend"),
              std::string::npos)
        << log.text();
    // A refused sampler must not be left in the map, where the next graph would try to use it.
    EXPECT_TRUE(ctx->sampling.samplers.empty());
    EXPECT_TRUE(rodiv_set_sampler(ctx, 0, nullptr));
    delete plain;

    EXPECT_EQ(rodiv_process(ctx, 2, nullptr), -1);

    // an epoch before the training set-up is refused
    rodiv_opt_epoch(ctx, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_NE(log.text().find("rodiv_opt_epoch: the context is not set up for training"), std::string::npos);
}

TEST(ContextSettings, SettingsTakeEffectAtTheNextDecode) {
    ModelHolder mh;
    Reference   ref(*mh.model);
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    Batch b;
    b.tok = { 6, 2 };
    ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
    // The first decode ran without embeddings, so there are no rows to return, though the logits
    // are available.
    EXPECT_EQ(rodiv_get_embeddings_ith(ctx, 1), nullptr);  // no embeddings yet
    // This only changes the setting and marks the context; the rows of the decode before are not
    // computed again.
    rodiv_set_embeddings(ctx, true);
    Batch c;
    c.tok = { 9, 1 };
    ASSERT_EQ(rodiv_decode(ctx, c.get()), 0);
    // The decode has carried out the pending reservation and cleared the mark.
    EXPECT_FALSE(ctx->sched_need_reserve);
    // No flags were given, yet both tokens have a row: with embeddings switched on each token
    // counts as an output.
    expect_row(rodiv_get_embeddings_ith(ctx, 0), ref.embd(9), "embd 0");
    expect_row(rodiv_get_embeddings_ith(ctx, 1), ref.embd(1), "embd 1");
}

TEST(ContextCounters, BreakdownAndTake) {
    ModelHolder mh;
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    auto   bd = rodiv_get_memory_breakdown(ctx);
    // The breakdown is kept per buffer type, so the parts are summed over the types before
    // comparison.
    size_t model_bytes = 0, context_bytes = 0, compute_bytes = 0;
    for (const auto & [buft, d] : bd) {
        model_bytes += d.model;
        context_bytes += d.context;
        compute_bytes += d.compute;
    }
    EXPECT_GT(model_bytes, 0u);
    // The sequence memory is the only thing counted as context memory here, so the sum must equal
    // the cache's own total. The cache is reached through the wrapper.
    EXPECT_EQ(context_bytes, static_cast<rodiv_kv_cache *>(forced(ctx).real.get())->total_size());
    EXPECT_GT(compute_bytes, 0u);
    // A null destination is allowed and just resets the counters. The null contexts below are
    // accepted as well, and the performance data for one is all zero.
    rodiv_stage_phase_times_take(ctx, nullptr);
    rodiv_stage_phase_times_take(nullptr, nullptr);
    EXPECT_EQ(rodiv_perf_context(nullptr).n_eval, 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Backend sampling
// ---------------------------------------------------------------------------

rodiv_sampler * top_k_dist(int32_t k, uint32_t seed) {
    // Top-k comes first, so the random draw chooses among k candidates and not the whole
    // vocabulary. The tests free the chain alone and not the two samplers added to it.
    rodiv_sampler * chain = rodiv_sampler_chain_init(rodiv_sampler_chain_default_params());
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_top_k(k));
    rodiv_sampler_chain_add(chain, rodiv_sampler_init_dist(seed));
    return chain;
}

// A [top-k, dist] chain on sequence 0 runs in the graph. The device keeps
// the k candidates in an order of its own; the host dist drawing from the
// same seed over that order and the host logits picks the token the device
// drew (draws near a bin edge are not compared). rodiv_sampler_sample hands
// the device's token on, and no logits row of that sequence is copied out.
TEST(ContextSampling, DeviceChainMatchesHostChain) {
    // The first context has no device sampler and supplies the plain logits that the device's
    // choice is checked against.
    ModelHolder mh;
    CtxPtr      host(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(host.ctx, nullptr);
    Batch b;
    b.tok = { 4, 19, 2, 8 };
    ASSERT_EQ(rodiv_decode(host, b.get()), 0);
    // No flags were given, so the row of the last of the four tokens is the one available.
    const float * row = rodiv_get_logits_ith(host, 3);
    ASSERT_NE(row, nullptr);
    std::vector<float> sorted(row, row + 32);
    // Sorted downwards, so entry 4 is the fifth largest logit and serves as the limit for the five
    // candidates.
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());

    int compared = 0;
    // A new context per seed, because a chain is prepared for one context and its random state
    // moves on with each draw.
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        rodiv_sampler *          dev_chain = top_k_dist(5, seed);
        rodiv_sampler_seq_config cfg       = { 0, dev_chain };
        rodiv_context_params     p         = small_params();
        // The configuration is passed by pointer, so it has to stay in scope while the context is
        // constructed.
        p.samplers                         = &cfg;
        p.n_samplers                       = 1;
        rodiv_context * dev                = open_ctx(mh.model.get(), p);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(rodiv_decode(dev, b.get()), 0);

        const rodiv_token dev_tok = rodiv_get_sampled_token_ith(dev, 3);
        ASSERT_EQ(rodiv_get_sampled_candidates_count_ith(dev, 3), 5u);
        const rodiv_token * ids = rodiv_get_sampled_candidates_ith(dev, 3);
        const std::vector<rodiv_token> cand(ids, ids + 5);
        for (rodiv_token id : cand) {
            // Checks membership in the top five without expecting an order. Equal logits at the
            // limit pass as well.
            EXPECT_GE(row[id], sorted[4]) << "a top-5 candidate";
        }
        // The host call must return the token drawn on the device and not draw a second time.
        EXPECT_EQ(rodiv_sampler_sample(dev_chain, dev, 3), dev_tok);
        const float * raw = dev->logits.data;
        // Looks at the raw buffer, since a getter might refuse or copy. The row was reserved but
        // not filled, so it is still all zero.
        EXPECT_TRUE(std::all_of(raw, raw + 32, [](float v) { return v == 0.0f; }));

        // the host draw over the device's order
        std::mt19937 rng(seed);
        // The generator gives 32 bits at a time. The first draw becomes the low half and the
        // second the high half of a 64-bit number.
        const double a = double(rng()), c = double(rng());
        // Multiplying by 2 to the power of -64 brings the number into the range from 0 to 1. A
        // high half of 2147483648 with a low half of 0 gives 0.5.
        const double u = (a + c * 4294967296.0) * 0x1p-64;
        double mx = -INFINITY, total = 0, cum = 0;
        for (rodiv_token id : cand) {
            // The largest logit is subtracted before exp, which keeps the largest term at 1 and
            // avoids overflow without changing the ratios.
            mx = std::max(mx, double(row[id]));
        }
        for (rodiv_token id : cand) {
            total += std::exp(double(row[id]) - mx);
        }
        bool near = false;
        std::vector<rodiv_token_data> cur;
        for (rodiv_token id : cand) {
            // Adds up the probabilities in the device's order. The bins, and so the drawn token,
            // depend on this order, which is why the candidates are not sorted first.
            cum += std::exp(double(row[id]) - mx) / total;
            // When the draw lies this close to the edge of a bin, the float sums on the device may
            // land on the other side. Such a seed is left out and not counted as an error.
            near = near || std::fabs(cum - u) < 1e-4;
            cur.push_back({ id, row[id], 0.0f });
        }
        rodiv_sampler *        host_dist = rodiv_sampler_init_dist(seed);
        // Starts with nothing selected and is marked as unsorted, which is true for the device's
        // order.
        rodiv_token_data_array arr       = { cur.data(), cur.size(), -1, false };
        rodiv_sampler_apply(host_dist, &arr);
        if (!near) {
            // The selection is an index into the candidate list, so it has to be translated into a
            // token id.
            EXPECT_EQ(cur[size_t(arr.selected)].id, dev_tok) << "seed " << seed;
            compared++;
        }
        rodiv_sampler_free(host_dist);
        // The context refers to the chain, so the entry is removed first, then the context is
        // freed and the chain last.
        dev->sampling.samplers.clear();
        rodiv_free(dev);
        rodiv_sampler_free(dev_chain);
    }
    // Guards against a test that passes because nearly all seeds were skipped: at most 2 of the 12
    // may be left out.
    EXPECT_GE(compared, 10);
}

// A sequence with a device sampler takes at most n_outputs_max_per_seq rows
// per batch; rows of other sequences are not counted.
TEST(ContextSampling, OutputsPerSequenceLimit) {
    ModelHolder              mh;
    rodiv_sampler *          chain = top_k_dist(3, 5);
    // The chain belongs to sequence 1 and sequence 0 has none, which is what separates the counted
    // rows from the uncounted ones.
    rodiv_sampler_seq_config cfg   = { 1, chain };
    rodiv_context_params     p     = small_params();
    p.n_seq_max                    = 2;
    p.n_ctx                        = 512;
    p.samplers                     = &cfg;
    p.n_samplers                   = 1;
    CtxPtr ctx(open_ctx(mh.model.get(), p));
    ASSERT_NE(ctx.ctx, nullptr);
    Batch b;
    b.tok = { 1, 2, 3, 4 };
    b.sid = { 0, 0, 1, 1 };
    b.pos = { 0, 1, 0, 1 };
    // Two outputs in each sequence. Only sequence 1 is over its limit of 1, so the message has to
    // name it with a count of 2.
    b.out = { 1, 1, 1, 1 };
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(rodiv_decode(ctx, b.get()), -1);
    EXPECT_NE(log.text().find("decode: backend sampling supports at most 1 outputs per sequence (seq_id 1 had 2)"),
              std::string::npos)
        << log.text();
    // Drops one output of sequence 1 and keeps both of sequence 0. The batch is accepted, which
    // shows that sequence 0 is not limited.
    b.out = { 1, 1, 0, 1 };
    EXPECT_EQ(rodiv_decode(ctx, b.get()), 0);
    ctx->sampling.samplers.clear();
    // Freed by hand because the chain must outlive the context. The holder's destructor would run
    // after the chain had been freed at the end of the test.
    rodiv_free(ctx.ctx);
    ctx.ctx = nullptr;
    rodiv_sampler_free(chain);
}

// A chain is prepared for the device once, by the context it is first set
// on: setting it again there (also on a second sequence) reuses that
// preparation, while another context refuses it with a message and keeps no
// entry, since its device inputs belong to the first context's graphs. On
// that other context the chain still samples whole on the host, picking
// what an unprepared copy picks from the same logits. A single
// device-capable sampler that is not a chain is refused as well.
TEST(ContextSampling, OneChainSetTwiceAndOnTwoContexts) {
    ModelHolder              mh;
    rodiv_sampler *          chain = top_k_dist(4, 7);
    // The chain is already set on sequence 0 through the parameters, so the first explicit call
    // below is itself a repetition.
    rodiv_sampler_seq_config cfg   = { 0, chain };
    rodiv_context_params     p     = small_params();
    p.samplers                     = &cfg;
    p.n_samplers                   = 1;
    p.n_seq_max                    = 2;
    p.n_ctx                        = 512;
    CtxPtr a(open_ctx(mh.model.get(), p));
    ASSERT_NE(a.ctx, nullptr);
    EXPECT_TRUE(rodiv_set_sampler(a, 0, chain));
    EXPECT_TRUE(rodiv_set_sampler(a, 0, chain));
    // The same chain on a second sequence makes a second entry that points to the same sampler.
    EXPECT_TRUE(rodiv_set_sampler(a, 1, chain));
    EXPECT_EQ(a->sampling.samplers.size(), 2u);

    Batch in;
    in.tok = { 4, 19, 2, 8 };
    in.sid = { 0, 0, 1, 1 };
    in.pos = { 0, 1, 0, 1 };
    // One output per sequence, the most that is allowed with a device sampler.
    in.out = { 0, 1, 0, 1 };
    ASSERT_EQ(rodiv_decode(a, in.get()), 0);
    for (int32_t i : { 1, 3 }) {
        // The check covers the range of the vocabulary and the number of candidates. Which token
        // is drawn depends on the seed and is tested elsewhere.
        const rodiv_token tok = rodiv_get_sampled_token_ith(a, i);
        EXPECT_GE(tok, 0) << i;
        EXPECT_LT(tok, 32) << i;
        EXPECT_EQ(rodiv_get_sampled_candidates_count_ith(a, i), 4u) << i;
    }

    CtxPtr b(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(b.ctx, nullptr);
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_FALSE(rodiv_set_sampler(b, 0, chain));
        EXPECT_NE(log.text().find("set_sampler: sampler 'chain' for seq_id = 0 is prepared for another context and "
                                  "cannot be offloaded here"),
                  std::string::npos)
            << log.text();
        // The refusal must leave no trace, so that context b decodes as one without device
        // samplers.
        EXPECT_TRUE(b->sampling.samplers.empty());
    }
    Batch one;
    one.tok = { 4, 19, 2, 8 };
    ASSERT_EQ(rodiv_decode(b, one.get()), 0);
    // Shows that nothing was sampled on the device, so the calls below have to work from the host
    // logits.
    EXPECT_EQ(rodiv_get_sampled_token_ith(b, 3), RODIV_TOKEN_NULL);
    // The copy is made before the chain samples on b, so that both meet the same logits with their
    // first host draw there.
    rodiv_sampler *   copy = rodiv_sampler_clone(chain);
    const rodiv_token want = rodiv_sampler_sample(copy, b, 3);
    ASSERT_GE(want, 0);
    // Having been prepared for another context does not change what the chain picks on the host.
    EXPECT_EQ(rodiv_sampler_sample(chain, b, 3), want);
    rodiv_sampler_free(copy);

    {
        // This sampler type does run on the device as part of a chain, so the refusal is about its
        // standing alone.
        rodiv_sampler *             lone = rodiv_sampler_init_dist(3);
        rodiv_test::RodivLogCapture log;
        EXPECT_FALSE(rodiv_set_sampler(b, 0, lone));
        EXPECT_NE(log.text().find("cannot be offloaded to the backend"), std::string::npos) << log.text();
        rodiv_sampler_free(lone);
    }

    // The same order as in the other sampling tests: entries, then context, then chain. The
    // pointer is set to null so that the holder does not free the context again.
    a->sampling.samplers.clear();
    rodiv_free(a.ctx);
    a.ctx = nullptr;
    rodiv_sampler_free(chain);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Fused-path probes on a GPU-like device
// ---------------------------------------------------------------------------

// Layers on a fake GPU that refuses the activation: the scheduler runs the
// "fused" node on the CPU, so automatic flash attention is switched off with
// two warnings; a device that runs it keeps it; an explicit request is
// never probed.
TEST(ContextReserve, AutoFlashAttentionFollowsTheDevice) {
    // Static, so the two devices are registered once per process, however often the test is
    // repeated.
    static dade_backend_reg_t reg = [] {
        fake_device::Config refuse, accept;
        refuse.name        = "FREFUSE";
        // Turns down the SiLU activation and nothing else. That node stands for the fused one in
        // the test graph, so the scheduler has to move it to the CPU.
        refuse.supports_op = [](const dade_tensor * t) {
            return !(t->op == DADE_OP_UNARY && dade_get_unary_op(t) == DADE_UNARY_OP_SILU);
        };
        accept.name = "FACCEPT";
        return fake_device::register_backend("CTXFAKE", { refuse, accept });
    }();
    struct Case {
        size_t  dev;
        int32_t flash_attn_type;
        // The setting the context ends up with, which is the request itself unless the request was
        // automatic.
        bool    want_fa;
        bool    warned;
    };
    // Device 0 refuses the node and device 1 accepts it. The two explicit requests on device 0
    // keep their value without a warning, although the node would run elsewhere.
    const Case cases[] = {
        { 0, RODIV_FLASH_ATTN_TYPE_AUTO, false, true },
        { 1, RODIV_FLASH_ATTN_TYPE_AUTO, true, false },
        { 0, RODIV_FLASH_ATTN_TYPE_ENABLED, true, false },
        { 0, RODIV_FLASH_ATTN_TYPE_DISABLED, false, false },
    };
    for (const Case & c : cases) {
        // The device list ends with a null entry.
        dade_backend_dev_t devs[2] = { dade_backend_reg_dev_get(reg, c.dev), nullptr };
        rodiv_test::model_ptr model = rodiv_test::load_tiny_ffn({}, 0, devs);
        ASSERT_NE(model, nullptr);
        rodiv_context_params p = small_params();
        p.flash_attn_type      = c.flash_attn_type;
        rodiv_test::RodivLogCapture log;
        CtxPtr                      ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx.ctx, nullptr) << log.text();
        EXPECT_EQ(ctx->cparams.flash_attn, c.want_fa) << c.dev << " " << c.flash_attn_type;
        // The automatic state is settled during construction, so later reservations do not probe
        // again.
        EXPECT_FALSE(ctx->cparams.auto_fa);
        const std::string t = log.text();
        // Both messages are required: the first tells which layer and devices disagree, the second
        // what follows from it.
        const bool        warned =
            t.find("resolve_fused_ops: layer 0 is assigned to device FREFUSE but Flash Attention is assigned to device "
                   "CPU (usually due to missing support)") != std::string::npos &&
            t.find("resolve_fused_ops: Flash Attention not supported, set to disabled") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << t;
        // The line that reports success belongs to a completed probe, so an explicit request must
        // not print it.
        EXPECT_EQ(t.find("resolve_fused_ops: Flash Attention enabled") != std::string::npos,
                  c.flash_attn_type == RODIV_FLASH_ATTN_TYPE_AUTO && c.want_fa);
    }
}

}  // namespace

namespace {

// A context without sequence memory hands decode to encode, which reads the
// whole batch in one micro-batch.
TEST(ContextEncode, WithoutMemoryDecodeEncodes) {
    ModelHolder          mh;
    Reference            ref(*mh.model);
    rodiv_context_params p = small_params();
    p.n_ubatch             = 8;
    CtxPtr ctx(rodiv_init_from_model(mh.model.get(), p));
    ASSERT_NE(ctx.ctx, nullptr);
    // Takes the cache away from a finished context, which imitates one that has no sequence
    // memory. This is why the context is not opened with the wrapper.
    ctx->memory.reset();

    Batch big;
    // One token more than n_ubatch. With a memory such a batch would be split, but the encoder has
    // to see it whole.
    big.tok.assign(9, 1);
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(rodiv_decode(ctx, big.get()), -1);
    EXPECT_NE(log.text().find("encode: the encoder reads the batch in one pass, n_tokens = 9 > n_ubatch = 8"),
              std::string::npos)
        << log.text();

    Batch b;
    b.tok = { 3, 14, 15 };
    EXPECT_EQ(rodiv_decode(ctx, b.get()), 0);
    expect_row(rodiv_get_logits_ith(ctx, 2), ref.logits(15), "encoded last row");
    // Without flags the last token is the sole output here too, so the first has no row.
    EXPECT_EQ(rodiv_get_logits_ith(ctx, 0), nullptr);

    // more outputs than the context holds rows for
    ctx->cparams.n_outputs_max = 2;
    Batch all;
    all.tok = { 1, 2, 3 };
    all.out = { 1, 1, 1 };
    EXPECT_EQ(rodiv_encode(ctx, all.get()), -1);
    EXPECT_NE(log.text().find("encode: 3 outputs exceed n_outputs_max = 2"), std::string::npos);

    Batch e;
    // An empty batch is refused by the public function with both the inner message and its own
    // failure line. The log still holds the earlier messages, which the searches do not mind.
    EXPECT_EQ(rodiv_encode(ctx, e.get()), -1);
    EXPECT_NE(log.text().find("encode: n_tokens == 0"), std::string::npos);
    EXPECT_NE(log.text().find("rodiv_encode: failed to encode, ret = -1"), std::string::npos);
}

TEST(ContextOutputs, DeviceNextTokenRows) {
    ModelHolder mh;
    CtxPtr      ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);
    // Room for two rows of width 64, more than the single row each call asks for.
    std::vector<float> rows(64 * 2);
    // no device buffer: nothing to read or write
    EXPECT_FALSE(rodiv_get_embeddings_nextn_rows(ctx, 0, 1, rows.data()));
    // Here the rows are requested unmasked, so the refusal below comes from the device and not
    // from the masked setting.
    rodiv_set_embeddings_nextn(ctx, true, false);
    // the output device is the CPU, which has no events: the rows stay on
    // the host and no device buffer is kept
    rodiv_test::RodivLogCapture log;
    EXPECT_FALSE(rodiv_set_embeddings_nextn_dev(ctx, true));
    EXPECT_FALSE(ctx->cparams.embd_nextn_dev);
    // The failed attempt must not leave a tensor behind, which later code would take for a working
    // device buffer.
    EXPECT_EQ(ctx->h_nextn_dev.tensor, nullptr);
    EXPECT_NE(log.text().find("h_nextn_dev_alloc: the device has no events, extracting the h_nextn rows to host memory"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(rodiv_set_embeddings_nextn_rows(ctx, -1, 1, rows.data()));
}

}  // namespace

namespace {

// An identity rotation of width n in host memory.
struct Rotation {
    dade_context *        ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;
    dade_tensor *         t   = nullptr;

    // An identity matrix leaves the activations as they are, so the graph keeps its results while
    // still going through the transform.
    explicit Rotation(int64_t n) {
        // Space for a single tensor header without data; the data is placed in a backend buffer
        // two steps later.
        ctx = dade_init({ dade_tensor_overhead(), nullptr, true });
        t   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n, n);
        dade_set_name(t, "rot");
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        std::vector<float> eye(size_t(n * n), 0.0f);
        for (int64_t i = 0; i < n; ++i) {
            // Element i of row i is at i * n + i. For n = 16 the second one is at 17.
            eye[size_t(i * n + i)] = 1.0f;
        }
        dade_backend_tensor_set(t, eye.data(), 0, eye.size() * sizeof(float));
    }
    ~Rotation() {
        // The buffer goes first, then the context that holds the tensor's header.
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
};

// A folded weight the graph multiplies through the activation transform is
// accepted; one it multiplies directly fails the construction with a
// message.
TEST(ContextReserve, HadamardFoldedWeights) {
    ModelHolder mh;
    Rotation    rot(16);
    // Enters the weight in the model's list of folded weights by tensor pointer. The check looks
    // for it among the graph's multiplications.
    mh.model->hadamard.folded[mh.model->layers[0].ffn_up] = { rot.t, nullptr, 0, 0, 0 };
    {
        CtxPtr ctx(open_ctx(mh.model.get(), small_params()));
        ASSERT_NE(ctx.ctx, nullptr);
        // The check runs during construction, when the graph is built for the reservation, so a
        // wrong graph is found before any decode.
        EXPECT_TRUE(ctx->hadamard_verified);
        Batch b;
        b.tok = { 7, 21 };
        ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
    }
    // The narrowing weight is multiplied directly in the test graph, so with this second entry
    // construction has to fail and name the tensor.
    mh.model->hadamard.folded[mh.model->layers[1].ffn_down] = { rot.t, nullptr, 0, 0, 0 };
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(rodiv_init_from_model(mh.model.get(), small_params()), nullptr);
    EXPECT_NE(log.text().find("failed to initialize the context: Hadamard-folded weight 'blk.1.ffn_down.weight' is "
                              "consumed without its activation transform"),
              std::string::npos)
        << log.text();
    // The entries point at the rotation's tensor, which is destroyed before the model because it
    // was declared later. Clearing the list avoids leaving such pointers in the model.
    mh.model->hadamard.folded.clear();
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Saved states
// ---------------------------------------------------------------------------

struct TempDir {
    // Created with the object and removed at the end of the scope, so a failed assertion does not
    // leave files behind.
    std::string path = gguf_test::make_temp_dir();
    ~TempDir() { gguf_test_files::remove_dir(path); }
};

// Returns the bytes of a file, or nothing when it cannot be opened. An empty result therefore
// means missing or empty, which is enough for the checks on temporary files.
std::vector<uint8_t> read_file(const std::string & path) {
    std::vector<uint8_t> v;
    FILE *               f = fopen(path.c_str(), "rb");
    if (!f) {
        return v;
    }
    int c;
    // The value is kept as an int until the end check, because a byte of 255 must stay distinct
    // from the end mark.
    while ((c = fgetc(f)) != EOF) {
        v.push_back(uint8_t(c));
    }
    fclose(f);
    return v;
}

void write_file(const std::string & path, const std::vector<uint8_t> & v) {
    FILE * f = fopen(path.c_str(), "wb");
    // Leaves this helper alone on failure; the calling test goes on and fails at its own checks.
    ASSERT_NE(f, nullptr);
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);
}

// A context holding five tokens of sequence 0.
struct StateFixture {
    // Declared before the context, so that the context is destroyed first.
    ModelHolder mh;
    CtxPtr      ctx;
    StateFixture() : ctx(nullptr) {
        rodiv_context_params p = small_params();
        p.n_seq_max            = 4;
        // Four sequences of 256 tokens each, which gives the tests spare sequences to restore
        // into.
        p.n_ctx                = 1024;
        ctx.ctx                = open_ctx(mh.model.get(), p);
        EXPECT_NE(ctx.ctx, nullptr);
        Batch b;
        // Five tokens at positions 0 to 4, so 4 is the highest position that a complete restore
        // must bring back.
        b.tok = { 3, 1, 4, 1, 5 };
        EXPECT_EQ(rodiv_decode(ctx, b.get()), 0);
    }
    rodiv_memory_t mem() const { return rodiv_get_memory(ctx); }
};

TEST(ContextState, SequenceBufferRestoresIntoAnotherSequence) {
    StateFixture f;
    // The size must be asked for right before saving, since it depends on what the sequence holds.
    const size_t n = rodiv_state_seq_get_size(f.ctx, 0);
    ASSERT_GT(n, 8u);
    std::vector<uint8_t> buf(n);
    ASSERT_EQ(rodiv_state_seq_get_data(f.ctx, buf.data(), buf.size(), 0), n);
    // The header has four bytes of magic, lowest byte first, followed by the sequence id in four
    // bytes, here 0.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
              (std::vector<uint8_t>{ 0xD8, 0x3C, 0x14, 0xAF, 0, 0, 0, 0 }));

    // Clears the cells and their data, so that what is found afterwards can only come from the
    // buffer.
    rodiv_memory_clear(f.mem(), true);
    // The target differs from the saved sequence 0, so the id in the header must not decide where
    // the data goes. The return value is the number of bytes read.
    ASSERT_EQ(rodiv_state_seq_set_data(f.ctx, buf.data(), buf.size(), 3), n);
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 3), 4);
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 0), -1);

    // decoding continues the restored sequence
    Batch c;
    c.tok = { 9 };
    c.sid = { 3 };
    // The new token gets position 5, since its place follows from what was restored.
    ASSERT_EQ(rodiv_decode(f.ctx, c.get()), 0);
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 3), 5);

    // the same bytes saved again from sequence 3, with its id in the header
    std::vector<uint8_t> again(rodiv_state_seq_get_size(f.ctx, 3));
    ASSERT_EQ(rodiv_state_seq_get_data(f.ctx, again.data(), again.size(), 3), again.size());
    // Byte 4 is the lowest byte of the sequence id.
    EXPECT_EQ(again[4], 3);
}

TEST(ContextState, BrokenSequenceBuffersLeaveNoHalfRestoredSequence) {
    // The fixture's sequence 0 is the source, and sequence 2 is the target of each failing
    // restore. This allows the test to check that damage stays within the target.
    StateFixture         f;
    std::vector<uint8_t> buf(rodiv_state_seq_get_size(f.ctx, 0));
    ASSERT_EQ(rodiv_state_seq_get_data(f.ctx, buf.data(), buf.size(), 0), buf.size());

    // a buffer too small for the save
    std::vector<uint8_t> small(buf.size() - 1);
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_state_seq_get_data(f.ctx, small.data(), small.size(), 0), 0u);
        EXPECT_NE(log.text().find("state_seq_get_data: error saving state: unexpectedly reached end of buffer"),
                  std::string::npos);
    }
    // every truncation fails; one inside the 8-byte header leaves sequence 2
    // as it was, one inside the memory's section leaves it empty
    for (size_t cut = 0; cut < buf.size(); ++cut) {
        // Negative bounds mean the whole sequence. The target is refilled each time because most
        // cuts leave it empty.
        rodiv_memory_seq_rm(f.mem(), 2, -1, -1);
        Batch c;
        c.tok = { 7, 7 };
        // Two tokens give a highest position of 1, which is distinct from both an empty target
        // (-1) and a full restore (4).
        c.sid = { 2, 2 };
        ASSERT_EQ(rodiv_decode(f.ctx, c.get()), 0);
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_state_seq_set_data(f.ctx, buf.data(), cut, 2), 0u) << cut;
        // The header is checked before the target is cleared. With 7 bytes the old contents stay
        // and the position is 1; with 8 the header is complete, the target is emptied and the
        // memory's section fails.
        EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 2), cut < 8 ? 1 : -1) << cut;
        EXPECT_NE(log.text().find("state_seq_set_data: error loading state:"), std::string::npos) << cut;
    }
    std::vector<uint8_t> bad = buf;
    // Changes a single bit of the magic and keeps the full length, so the mark itself is what gets
    // refused.
    bad[0] ^= 1;
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(rodiv_state_seq_set_data(f.ctx, bad.data(), bad.size(), 2), 0u);
    EXPECT_NE(log.text().find("error loading state: wrong sequence state magic"), std::string::npos);
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 0), 4);  // the source is untouched
}

TEST(ContextState, WholeStateBufferAndSessionFile) {
    StateFixture f;
    TempDir      dir;
    const size_t n = rodiv_state_get_size(f.ctx);
    // The whole state covers all sequences, unlike the buffers in the tests before.
    std::vector<uint8_t> buf(n);
    ASSERT_EQ(rodiv_state_get_data(f.ctx, buf.data(), n), n);
    // the architecture name leads the state
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 9),
              (std::vector<uint8_t>{ 5, 0, 0, 0, 'r', 'o', 'd', 'i', 'v' }));
    rodiv_memory_clear(f.mem(), true);
    ASSERT_EQ(rodiv_state_set_data(f.ctx, buf.data(), n), n);
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 0), 4);

    const std::string        path   = dir.path + "/s.session";
    const std::vector<int32_t> tokens = { 3, 1, 4, 1, 5 };
    // The tokens are stored beside the state so that a caller can later compare them with a new
    // prompt. They are not used to rebuild the memory.
    ASSERT_TRUE(rodiv_state_save_file(f.ctx, path.c_str(), tokens.data(), tokens.size()));
    const std::vector<uint8_t> file = read_file(path);
    // Twelve bytes of header, 4 bytes per token and the state. With five tokens the state starts
    // at byte 32.
    ASSERT_EQ(file.size(), 12 + 4 * tokens.size() + n);
    // Three numbers of four bytes, lowest byte first: the magic, version 11 and the token count 5.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 12),
              (std::vector<uint8_t>{ 0x6E, 0x73, 0x67, 0x67, 11, 0, 0, 0, 5, 0, 0, 0 }));
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 32, file.end()), buf);
    // The data goes to a temporary name first and is then renamed, so an interrupted save does not
    // damage an existing file.
    EXPECT_TRUE(read_file(path + ".tmp").empty());

    rodiv_memory_clear(f.mem(), true);
    // Larger than the five stored tokens, so the returned count tells how many entries are valid.
    std::vector<int32_t> got(8);
    size_t               n_got = 0;
    ASSERT_TRUE(rodiv_state_load_file(f.ctx, path.c_str(), got.data(), got.size(), &n_got));
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + n_got), tokens);
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 0), 4);

    struct Case {
        const char *                                name;
        // Changes a copy of the good file, so the cases do not build on one another.
        std::function<void(std::vector<uint8_t> &)> edit;
        // The room the caller claims for the tokens. It is 4 in one case, to bring about the
        // refusal with an intact file.
        size_t                                      capacity;
        const char *                                message;
    };
    // The edits follow the layout. Byte 0 is in the magic and byte 4 in the version, where 11
    // becomes 10 and is printed as 0000000a. Byte 36 is the first letter of the architecture name:
    // 12 for the header, 20 for the tokens and 4 for the length. A spare byte at the end is an
    // error as well, even though all fields were read.
    const Case cases[] = {
        { "bad magic", [](std::vector<uint8_t> & v) { v[0] = 0; }, 8,
          "unknown (magic, version) for session file: 67677300, 0000000b" },
        { "bad version", [](std::vector<uint8_t> & v) { v[4] = 10; }, 8,
          "unknown (magic, version) for session file: 6767736e, 0000000a" },
        { "over capacity", [](std::vector<uint8_t> &) {}, 4, "token count in session file exceeded capacity! 5 > 4" },
        { "trailing bytes", [](std::vector<uint8_t> & v) { v.push_back(0); }, 8,
          "did not read all of the session file data!" },
        { "another architecture", [](std::vector<uint8_t> & v) { v[36] = 'x'; }, 8,
          "error loading session file: wrong model arch: 'xodiv' instead of 'rodiv'" },
        { "truncated", [](std::vector<uint8_t> & v) { v.resize(v.size() - 3); }, 8, "error loading session file:" },
    };
    for (const Case & c : cases) {
        std::vector<uint8_t> v = file;
        c.edit(v);
        const std::string p2 = dir.path + "/bad.session";
        write_file(p2, v);
        rodiv_test::RodivLogCapture log;
        EXPECT_FALSE(rodiv_state_load_file(f.ctx, p2.c_str(), got.data(), c.capacity, &n_got)) << c.name;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n" << log.text();
    }
    // every truncation fails; one before the memory's section (header,
    // tokens, architecture name: 41 bytes) leaves the memory as it was, one
    // inside it leaves the memory empty
    for (size_t cut = 0; cut < file.size(); ++cut) {
        const std::string p2 = dir.path + "/cut.session";
        write_file(p2, std::vector<uint8_t>(file.begin(), file.begin() + cut));
        // Restores the good state before each cut, so the position is known to be 4 when the cut
        // file is tried.
        ASSERT_TRUE(rodiv_state_load_file(f.ctx, path.c_str(), got.data(), got.size(), &n_got));
        rodiv_test::RodivLogCapture log;
        EXPECT_FALSE(rodiv_state_load_file(f.ctx, p2.c_str(), got.data(), got.size(), &n_got)) << cut;
        EXPECT_NE(log.text().find("rodiv_state_load_file: error loading session file:"), std::string::npos) << cut;
        // The header takes 12 bytes, the tokens 20 and the name with its length 9. Up to 40 bytes
        // nothing has reached the memory yet, so the old state stays.
        EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 0), cut < 41 ? 4 : -1) << cut;
    }
    // a save that cannot be written leaves no file behind
    rodiv_test::RodivLogCapture log;
    // The folder does not exist, so even the temporary file cannot be opened.
    EXPECT_FALSE(rodiv_state_save_file(f.ctx, (dir.path + "/missing/s.session").c_str(), tokens.data(), 5));
    EXPECT_NE(log.text().find("rodiv_state_save_file: error saving session file:"), std::string::npos);
    // a save whose rename fails (the name is a folder) removes its
    // temporary file and leaves what was there
    const std::string folder = dir.path + "/taken";
    // A folder under the target name lets the writing succeed and makes the last step, the rename,
    // fail.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_FALSE(rodiv_state_save_file(f.ctx, folder.c_str(), tokens.data(), 5));
    EXPECT_NE(log.text().find("cannot rename over \"" + folder + "\": Is a directory"), std::string::npos)
        << log.text();
    EXPECT_TRUE(read_file(folder + ".tmp").empty());
    // Checked by access as well, because reading a file cannot tell a missing one from an empty
    // one.
    EXPECT_EQ(access((folder + ".tmp").c_str(), F_OK), -1);
    // The sequence save follows the same path and must clean up in the same way. It reports
    // failure as 0 bytes.
    EXPECT_EQ(rodiv_state_seq_save_file(f.ctx, folder.c_str(), 0, tokens.data(), 5), 0u);
    EXPECT_EQ(access((folder + ".tmp").c_str(), F_OK), -1);
    EXPECT_EQ(read_file(path), file);  // the earlier save is untouched
}

TEST(ContextState, SequenceFile) {
    StateFixture               f;
    TempDir                    dir;
    const std::string          path   = dir.path + "/q.seq";
    const std::vector<int32_t> tokens = { 3, 1, 4, 1, 5 };
    // The returned size is that of the whole file, header and tokens included, and not of the
    // state alone.
    const size_t               n      = rodiv_state_seq_save_file(f.ctx, path.c_str(), 0, tokens.data(), tokens.size());
    const std::vector<uint8_t> file   = read_file(path);
    ASSERT_EQ(n, file.size());
    // The same layout as the session file, with a different magic and version 4, so that one kind
    // is not taken for the other.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 12),
              (std::vector<uint8_t>{ 0x71, 0x73, 0x67, 0x67, 4, 0, 0, 0, 5, 0, 0, 0 }));
    EXPECT_TRUE(read_file(path + ".tmp").empty());

    // peek: the token count only
    size_t n_got = 0;
    // With no token buffer just the header is read: 12 bytes are reported, the count is filled in
    // and sequence 1 is not restored.
    EXPECT_EQ(rodiv_state_seq_load_file(f.ctx, path.c_str(), 1, nullptr, 0, &n_got), 12u);
    EXPECT_EQ(n_got, 5u);

    std::vector<int32_t> got(8);
    // The full load consumes the whole file, so it returns the size that the save reported.
    ASSERT_EQ(rodiv_state_seq_load_file(f.ctx, path.c_str(), 1, got.data(), got.size(), &n_got), n);
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + n_got), tokens);
    // Stored from sequence 0 and loaded into sequence 1, as with the buffers.
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 1), 4);

    struct Case {
        const char *                                name;
        std::function<void(std::vector<uint8_t> &)> edit;
        size_t                                      capacity;
        const char *                                message;
    };
    // A zero in byte 1 turns the magic 67677371 into 67670071, which is how the message prints it.
    // The case over capacity has an intact file and room for 2 of the 5 tokens.
    const Case cases[] = {
        { "bad magic", [](std::vector<uint8_t> & v) { v[1] = 0; }, 8,
          "unknown (magic, version) for sequence state file: 67670071, 00000004" },
        { "over capacity", [](std::vector<uint8_t> &) {}, 2,
          "token count in sequence state file exceeded capacity! 5 > 2" },
        { "trailing bytes", [](std::vector<uint8_t> & v) { v.push_back(1); }, 8,
          "did not read all of the sequence state file!" },
        { "truncated", [](std::vector<uint8_t> & v) { v.resize(v.size() - 2); }, 8,
          "error loading sequence state file:" },
    };
    for (const Case & c : cases) {
        std::vector<uint8_t> v = file;
        c.edit(v);
        const std::string p2 = dir.path + "/bad.seq";
        write_file(p2, v);
        // Empties the target first, so that the check after the call sees what this load left
        // there.
        rodiv_memory_seq_rm(f.mem(), 2, -1, -1);
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_state_seq_load_file(f.ctx, p2.c_str(), 2, got.data(), c.capacity, &n_got), 0u) << c.name;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n" << log.text();
        EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 2), -1) << c.name;
    }
    // every truncation past the tokens fails and leaves sequence 2 empty
    for (size_t cut = 12 + 20; cut < file.size(); ++cut) {
        const std::string p2 = dir.path + "/cut.seq";
        write_file(p2, std::vector<uint8_t>(file.begin(), file.begin() + cut));
        rodiv_memory_seq_rm(f.mem(), 2, -1, -1);
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_state_seq_load_file(f.ctx, p2.c_str(), 2, got.data(), got.size(), &n_got), 0u) << cut;
        EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 2), -1) << cut;
    }
    // peeking a file with fewer token bytes than it claims
    std::vector<uint8_t> v(file.begin(), file.begin() + 12);
    // The count now claims ten tokens, which need 40 bytes.
    v[8] = 10;
    // 36 bytes follow the header, room for nine tokens. A peek has to notice this from the file
    // size, before a caller allocates by the claimed number.
    v.resize(12 + 36);
    write_file(dir.path + "/short.seq", v);
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(rodiv_state_seq_load_file(f.ctx, (dir.path + "/short.seq").c_str(), 2, nullptr, 0, &n_got), 0u);
    EXPECT_NE(log.text().find("token count in sequence state file exceeds the file size! 10 > 9"), std::string::npos);
}

}  // namespace

namespace {

// A control vector adds its vector of layer il to that layer's output, from
// layer 1 on and only inside the range; a width other than the model's is
// refused and leaves the outputs as they were.
TEST(ContextSettings, ControlVectorAddsItsLayers) {
    ModelHolder mh;
    // Drops the default model, because this test needs one with three layers.
    mh.model.reset();
    gguf_test_files::TinyModel tm;
    // Layer 0 takes no vector, so three layers leave two that can, one inside the range and one
    // outside.
    tm.n_layer = 3;
    mh.model   = rodiv_test::load_tiny_ffn(tm);
    ASSERT_NE(mh.model, nullptr);
    Reference ref(*mh.model);
    CtxPtr    ctx(open_ctx(mh.model.get(), small_params()));
    ASSERT_NE(ctx.ctx, nullptr);

    // vectors for layers 1 and 2 (data starts at layer 1)
    std::vector<float> data(2 * 64);
    for (size_t i = 0; i < data.size(); ++i) {
        // Gives values from -0.08 to 0.08. The conversion to int comes before the subtraction,
        // since an unsigned remainder below 8 would wrap round to a huge number.
        data[i] = 0.01f * float(int(i % 17) - 8);
    }
    // The last three numbers are the width and the first and last layer of the range. The data
    // covers layers 1 and 2, but the range ends at 1.
    ASSERT_EQ(rodiv_set_adapter_cvec(ctx, data.data(), data.size(), 64, 0, 1), 0);
    ref.cvec.assign(3, {});
    // The first 64 values belong to layer 1. The entries for layers 0 and 2 stay empty, so the
    // reference adds nothing there.
    ref.cvec[1].assign(data.begin(), data.begin() + 64);  // layer 2 is outside the range

    Batch b;
    b.tok = { 12, 30 };
    b.out = { 1, 1 };
    ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);
    expect_row(rodiv_get_logits_ith(ctx, 0), ref.logits(12), "with vector 0");
    expect_row(rodiv_get_logits_ith(ctx, 1), ref.logits(30), "with vector 1");

    rodiv_test::RodivLogCapture log;
    // The width of 32 does not match the model's 64.
    EXPECT_EQ(rodiv_set_adapter_cvec(ctx, data.data(), data.size(), 32, 0, 1), -1);
    // The decode above had cleared the mark, so the refused call has set it again. The next decode
    // then reserves once more.
    EXPECT_TRUE(ctx->sched_need_reserve);

    // null data clears the range
    ASSERT_EQ(rodiv_set_adapter_cvec(ctx, nullptr, 0, 64, -1, -1), 0);
    ref.cvec.clear();
    Batch c;
    c.tok = { 12 };
    ASSERT_EQ(rodiv_decode(ctx, c.get()), 0);
    // Compared with the plain reference, so a vector that was still active would show.
    expect_row(rodiv_get_logits_ith(ctx, 0), ref.logits(12), "cleared");
}

}  // namespace

namespace {

// Device staging: the buffer holds no tensor payloads; the contents wait in
// the context's storage of the saved sequence and come back from there.
TEST(ContextState, DeviceStagedSequenceState) {
    StateFixture f;
    // The ordinary size includes the tensor data, so it serves as the upper bound for the staged
    // one.
    const size_t plain  = rodiv_state_seq_get_size(f.ctx, 0);
    const size_t staged = rodiv_state_seq_get_size_ext(f.ctx, 0, RODIV_STATE_SEQ_FLAGS_ON_DEVICE);
    ASSERT_GT(staged, 8u);
    EXPECT_LT(staged, plain);
    std::vector<uint8_t> buf(staged);
    ASSERT_EQ(rodiv_state_seq_get_data_ext(f.ctx, buf.data(), buf.size(), 0, RODIV_STATE_SEQ_FLAGS_ON_DEVICE), staged);
    // The storage is filed under the sequence that was saved, 0, and not under the one it is
    // restored into later.
    EXPECT_EQ(f.ctx->mem_storage.count(0), 1u);

    // Clears the cells but not the staged storage, which belongs to the context and not to the
    // memory.
    rodiv_memory_clear(f.mem(), true);
    // The buffer and the storage work together: the buffer describes the cells and names sequence
    // 0, and the contents are then fetched from the storage of that sequence.
    ASSERT_EQ(rodiv_state_seq_set_data_ext(f.ctx, buf.data(), buf.size(), 3, RODIV_STATE_SEQ_FLAGS_ON_DEVICE), staged);
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 3), 4);

    // a buffer naming a sequence with nothing staged restores nothing
    std::vector<uint8_t> other = buf;
    // Byte 4 is the lowest byte of the saved sequence's id, so the buffer now refers to sequence
    // 2, which was not staged.
    other[4]                   = 2;
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(rodiv_state_seq_set_data_ext(f.ctx, other.data(), other.size(), 1, RODIV_STATE_SEQ_FLAGS_ON_DEVICE), 0u);
    EXPECT_NE(log.text().find("no device-staged state of sequence 2"), std::string::npos) << log.text();
    EXPECT_EQ(rodiv_memory_seq_pos_max(f.mem(), 1), -1);
    // a short buffer
    EXPECT_EQ(rodiv_state_seq_set_data_ext(f.ctx, buf.data(), 7, 1, RODIV_STATE_SEQ_FLAGS_ON_DEVICE), 0u);
    EXPECT_NE(log.text().find("error loading state: unexpectedly reached end of buffer"), std::string::npos);
}

}  // namespace

namespace {

// Device staging on a GPU-like device: the keys of sequence 0 (a known byte
// pattern) saved with device staging, the memory cleared, come back into
// sequence 3's own stream from the context's device storage.
TEST(ContextState, DeviceStagingOnAFakeDevice) {
    // Static for the same reason as in the flash attention test: a device can be registered just
    // once per process.
    static dade_backend_reg_t reg = [] {
        fake_device::Config c;
        c.name = "FSTAGE";
        return fake_device::register_backend("CTXSTAGE", { c });
    }();
    dade_backend_dev_t    devs[2] = { dade_backend_reg_dev_get(reg, 0), nullptr };
    rodiv_test::model_ptr model   = rodiv_test::load_tiny_ffn({}, 0, devs);
    ASSERT_NE(model, nullptr);
    rodiv_context_params p = small_params();
    p.n_seq_max            = 4;
    p.n_ctx                = 1024;
    // Disabled outright, so no probe of the device takes place and the cache layout does not
    // depend on its result.
    p.flash_attn_type      = RODIV_FLASH_ATTN_TYPE_DISABLED;
    CtxPtr ctx(open_ctx(model.get(), p));
    ASSERT_NE(ctx.ctx, nullptr);
    Batch b;
    b.tok = { 3, 1, 4, 1, 5 };
    ASSERT_EQ(rodiv_decode(ctx, b.get()), 0);

    auto * kv = static_cast<rodiv_kv_cache *>(forced(ctx).real.get());
    const dade_tensor * k = kv->get_k_storage(0);
    ASSERT_NE(k, nullptr);
    // Makes sure that the keys really lie on the fake device. On the CPU the test would pass
    // without using device staging at all.
    ASSERT_EQ(dade_backend_buffer_get_type(k->buffer), dade_backend_dev_buffer_type(devs[0]));
    // The second stride is the size of one cell's row of keys, and the third is the distance from
    // one sequence's stream to the next.
    const size_t         row = k->nb[1], strm = k->nb[2];
    // Five rows, one for each decoded token, starting at the first cell of the stream of sequence
    // 0.
    std::vector<uint8_t> pattern(5 * row);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = uint8_t(i * 7 + 1);
    }
    // Writes a known pattern over the keys, so that the comparison depends on the copying and not
    // on what the graph computed.
    dade_backend_tensor_set(const_cast<dade_tensor *>(k), pattern.data(), 0, pattern.size());

    std::vector<uint8_t> buf(rodiv_state_seq_get_size_ext(ctx, 0, RODIV_STATE_SEQ_FLAGS_ON_DEVICE));
    ASSERT_EQ(rodiv_state_seq_get_data_ext(ctx, buf.data(), buf.size(), 0, RODIV_STATE_SEQ_FLAGS_ON_DEVICE), buf.size());
    rodiv_memory_clear(rodiv_get_memory(ctx), true);
    ASSERT_EQ(rodiv_state_seq_set_data_ext(ctx, buf.data(), buf.size(), 3, RODIV_STATE_SEQ_FLAGS_ON_DEVICE), buf.size());
    EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), 3), 4);
    std::vector<uint8_t> got(pattern.size());
    // Reads at the start of stream 3. The restored cells are the first ones there, since the
    // memory was cleared before.
    dade_backend_tensor_get(k, got.data(), 3 * strm, got.size());
    EXPECT_EQ(got, pattern);
}

}  // namespace

}  // namespace test_rodiv_context
