// Helpers of the language-model core's tests: a capture of the layer's log
// sink (which also holds the tensor library's), a recording fake of the
// operating-system layer, owning handles of models and contexts, the tiny
// models' context settings (whole or a stage's), a graph callback naming
// nodes after their layers, another keeping named nodes' values, runs of
// token calls and the rows they give, a stage's call of tokens or hop rows,
// a prompt and the draft steps of an MTP context, a fixture that writes tiny
// models and runs the numpy reference over them, and the comparison of
// result rows with a reference's.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rodiv.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "rodiv-impl.h"
#include "rodiv-os.h"
#include "rodiv_reference.h"
#include "test_gguf_util.h"
#include "test_util.h"
#include "tiny_model.h"
#include "table_fn.h"

namespace rodiv_test {

using test_util::configure_death_tests;
using test_util::re_literal;

// The message of the runtime_error f throws, or the empty text.
inline std::string thrown_text(const runtime_test::table_fn<void()> & f) {
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// Collects the lines of both log sinks (the layer's and the tensor
// library's) while it lives, then puts the sinks in place before back.
struct RodivLogCapture : test_util::LogCapture {
    RodivLogCapture() { rodiv_log_set(&LogCapture::callback, static_cast<LogCapture *>(this)); }
    ~RodivLogCapture() { rodiv_log_set(prev_cb, prev_ud); }
};

// Replaces the OS layer while it lives. Maps and unmaps reach the system
// (the memory stays real) and are recorded with offsets from the mapping
// base; advice and locks are only recorded and answer with the configured
// results, so tests never depend on the memory-lock limit.
struct RecordingOs {
    struct Call {
        std::string name;
        size_t      offset;  // from the last mapping's base (absolute for madvise)
        size_t      length;
        int         advice;

        bool operator==(const Call & o) const {
            return name == o.name && offset == o.offset && length == o.length && advice == o.advice;
        }
    };

    std::vector<Call> calls;
    uintptr_t         base = 0;
    int  mlock_result   = 0;      // 0 or -1 (with errno ENOMEM)
    int  madvise_result = 0;      // 0 or -1 (with errno EINVAL)
    int  posix_madvise_result = 0;  // an error number or 0
    bool real_unmap     = true;

    rodiv_os_ops       ops;
    const rodiv_os_ops * prev;

    static RecordingOs *& self() {
        static RecordingOs * s = nullptr;
        return s;
    }
    // the loader's pool threads call madvise too
    std::mutex mu;
    void       record(Call c) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(std::move(c));
    }

    RecordingOs() {
        self() = this;
        ops.map = [](void * addr, size_t length, int prot, int flags, int fd, off_t offset) {
            void * p = rodiv_os_system().map(addr, length, prot, flags, fd, offset);
            if (p != MAP_FAILED) {
                self()->base = uintptr_t(p);
            }
            self()->record({ "mmap", 0, length, 0 });
            return p;
        };
        ops.unmap = [](void * addr, size_t length) {
            self()->record({ "munmap", uintptr_t(addr) - self()->base, length, 0 });
            return self()->real_unmap ? rodiv_os_system().unmap(addr, length) : 0;
        };
        ops.madvise = [](void * addr, size_t length, int advice) {
            self()->record({ "madvise", uintptr_t(addr), length, advice });
            if (self()->madvise_result != 0) {
                errno = EINVAL;
            }
            return self()->madvise_result;
        };
        ops.mlock = [](const void * addr, size_t length) {
            self()->record({ "mlock", uintptr_t(addr) - self()->base, length, 0 });
            if (self()->mlock_result != 0) {
                errno = ENOMEM;
            }
            return self()->mlock_result;
        };
        ops.munlock = [](const void * addr, size_t length) {
            self()->record({ "munlock", uintptr_t(addr) - self()->base, length, 0 });
            return 0;
        };
        ops.posix_madvise = [](void * addr, size_t length, int advice) {
            self()->record({ "posix_madvise", uintptr_t(addr) - self()->base, length, advice });
            return self()->posix_madvise_result;
        };
        prev = rodiv_os_set(&ops);
    }
    ~RecordingOs() {
        rodiv_os_set(prev);
        self() = nullptr;
    }
    RecordingOs(const RecordingOs &) = delete;
    RecordingOs & operator=(const RecordingOs &) = delete;

    std::vector<Call> named(const std::string & name) const {
        std::vector<Call> out;
        for (const auto & c : calls) {
            if (c.name == name) {
                out.push_back(c);
            }
        }
        return out;
    }
};

inline void PrintTo(const RecordingOs::Call & c, std::ostream * os) {
    *os << c.name << "(+" << c.offset << ", " << c.length << ", " << c.advice << ")";
}

struct ModelFree {
    void operator()(rodiv_model * m) const { rodiv_model_free(m); }
};
using ModelPtr = std::unique_ptr<rodiv_model, ModelFree>;

struct CtxFree {
    void operator()(rodiv_context * c) const { rodiv_free(c); }
};
using CtxPtr = std::unique_ptr<rodiv_context, CtxFree>;

using Rows = std::vector<std::vector<float>>;

// How near the rows of two batch shapes of one model stay. Rows whose GELU
// reads the f16 table (phi2, mpt, starcoder, starcoder2, spark2_5, gpt2,
// gptneox, bloom, codeshell): a last-bit
// difference of the f32 sums can move an input across an f16 step and one
// value by a few 1e-5 of the row's scale, so they get 1e-4; with an f16
// cache a batch's products round apart from a step's, 1e-4 as well; every
// other row 1e-5.
inline double same_rows_tol(const std::string & arch, dade_type kv = DADE_TYPE_F32) {
    const bool f16_gelu =
        arch == "phi2" || arch == "mpt" || arch == "starcoder" || arch == "starcoder2" || arch == "spark2_5" ||
        arch == "gpt2" || arch == "gptneox" || arch == "bloom" || arch == "codeshell";
    return kv == DADE_TYPE_F16 || f16_gelu ? 1e-4 : 1e-5;
}

// Every row of got as long as want's and within tol of the largest magnitude
// of want's row; a failure names the row and its worst element. Entries
// that want holds at the most negative finite value (logits a model forces
// out, as Chameleon's image tokens) must be that value in got as well and
// leave the row's scale to the others.
inline void expect_rows_near(const Rows & got, const Rows & want, double tol, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(got[r].size(), want[r].size()) << what << " row " << r;
        double scale = 0, worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < want[r].size(); ++i) {
            if (want[r][i] == -FLT_MAX) {
                EXPECT_EQ(got[r][i], -FLT_MAX) << what << " row " << r << " element " << i;
                continue;
            }
            scale = std::max(scale, std::fabs(double(want[r][i])));
            const double d = std::fabs(double(got[r][i]) - double(want[r][i]));
            if (d > worst) {
                worst = d;
                at    = i;
            }
        }
        EXPECT_LE(worst, tol * std::max(scale, 1e-6))
            << what << " row " << r << " element " << at << ": " << got[r][at] << " vs " << want[r][at];
    }
}

// The default model parameters with an empty device list: the load stays on
// the CPU whatever fake devices earlier tests of the program registered (a
// registration lasts for the process, and the default list takes every GPU).
inline rodiv_model_params cpu_model_params() {
    rodiv_model_params        p           = rodiv_model_default_params();
    static dade_backend_dev_t cpu_only[1] = { nullptr };
    p.devices                             = cpu_only;
    return p;
}

// A context of 256 cells a sequence for n_seq_max sequences, batches and
// micro-batches of n_batch rows, keys and values of type kv, no flash
// attention, two threads.
inline rodiv_context_params tiny_ctx_params(uint32_t n_batch, dade_type kv = DADE_TYPE_F32, uint32_t n_seq_max = 1) {
    rodiv_context_params p = rodiv_context_default_params();
    p.n_ctx                = 256 * n_seq_max;
    p.n_batch = p.n_ubatch = n_batch;
    p.n_seq_max            = n_seq_max;
    p.type_k = p.type_v = kv;
    p.flash_attn_type   = RODIV_FLASH_ATTN_TYPE_DISABLED;
    p.n_threads = p.n_threads_batch = 2;
    return p;
}

// A context like tiny_ctx_params(64) for the stage over layers
// [il_start, il_end) (0, 0: all); a stage that does not end the model gives
// its hop rows as embeddings.
inline rodiv_context_params stage_ctx_params(int il_start = 0, int il_end = 0, bool last = true) {
    rodiv_context_params p = tiny_ctx_params(64);
    p.embeddings           = !last;
    p.stage_layer_range    = { il_start, il_end };
    p.is_last_stage        = last;
    return p;
}

// A graph callback that names each node after its layer ("name-il"), or by
// its name alone outside the layers.
inline void name_by_layer(const rodiv_ubatch &, dade_tensor * t, const char * name, int il) {
    if (il >= 0) {
        dade_format_name(t, "%s-%d", name, il);
    } else {
        dade_set_name(t, name);
    }
}

// What a decode's rows are read as.
enum class RowKind {
    logits,
    embd,    // the embedding row of every token
    pooled,  // the sequence's one pooled embedding row
};

// The rows 0 .. n-1 of the last decode, logits or embeddings; a row the
// context lacks fails the test and is left out.
inline Rows output_rows(rodiv_context * ctx, size_t n, RowKind kind = RowKind::logits) {
    const rodiv_model * model = rodiv_get_model(ctx);
    const bool          embd  = kind != RowKind::logits;
    const size_t        w     = embd ? size_t(rodiv_model_n_embd_out(model))
                                     : size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(model)));
    Rows                out;
    for (size_t i = 0; i < n; ++i) {
        const float * row = embd ? rodiv_get_embeddings_ith(ctx, int32_t(i)) : rodiv_get_logits_ith(ctx, int32_t(i));
        EXPECT_NE(row, nullptr) << i;
        if (row) {
            out.emplace_back(row, row + w);
        }
    }
    return out;
}

// A context of model with n_rs_seq rollback planes, params otherwise p; the
// planes are checked kept (a model without them would clamp the count).
inline CtxPtr rollback_context(rodiv_model * model, rodiv_context_params p, uint32_t n_rs_seq) {
    p.n_rs_seq = n_rs_seq;
    CtxPtr ctx(rodiv_init_from_model(model, p));
    EXPECT_NE(ctx, nullptr);
    if (ctx) {
        EXPECT_EQ(rodiv_n_rs_seq(ctx.get()), n_rs_seq);
    }
    return ctx;
}

// Decodes each call on sequence seq, from the position after the
// sequence's last one in the context's memory (each call from 0 without a
// memory, as encoders take it), every row an output, and returns the rows
// of all calls in order: one a token, or with RowKind::pooled one a call.
inline Rows run_calls(rodiv_context * ctx, const std::vector<std::vector<int>> & calls, rodiv_seq_id seq = 0,
                      RowKind kind = RowKind::logits) {
    Rows           out;
    rodiv_memory_t mem = rodiv_get_memory(ctx);
    for (const auto & call : calls) {
        rodiv_batch     b = rodiv_batch_init(int32_t(call.size()), 0, 1);
        const rodiv_pos p = mem ? rodiv_memory_seq_pos_max(mem, seq) + 1 : 0;
        for (size_t i = 0; i < call.size(); ++i) {
            b.token[i]     = call[i];
            b.pos[i]       = p + rodiv_pos(i);
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = seq;
            b.logits[i]    = 1;
        }
        b.n_tokens = int32_t(call.size());
        EXPECT_EQ(rodiv_decode(ctx, b), 0);
        if (kind == RowKind::pooled) {
            const size_t  w   = size_t(rodiv_model_n_embd_out(rodiv_get_model(ctx)));
            const float * row = rodiv_get_embeddings_seq(ctx, seq);
            EXPECT_NE(row, nullptr);
            if (row) {
                out.emplace_back(row, row + w);
            }
        } else {
            const Rows rows = output_rows(ctx, call.size(), kind);
            out.insert(out.end(), rows.begin(), rows.end());
        }
        rodiv_batch_free(b);
    }
    return out;
}

// One call at positions pos.. on sequence 0, tokens or hop rows, every row
// an output: the logits, or on a stage that does not end the model its hop
// rows. Hop rows of a multi-section rotation carry four position planes
// (planes4): the position in the first three, 0 in the last, as a token's
// one position is spread.
inline Rows decode_stage(rodiv_context * ctx, const std::vector<int> & toks, const Rows & rows, rodiv_pos pos,
                         bool planes4 = false) {
    const bool    embd  = !rows.empty();
    const int32_t n     = int32_t(embd ? rows.size() : toks.size());
    const int32_t width = embd ? int32_t(rows[0].size()) : 0;
    const bool    four  = embd && planes4;
    rodiv_batch   b     = rodiv_batch_init(four ? 4 * n : n, width, 1);
    for (int32_t i = 0; i < n; ++i) {
        if (embd) {
            memcpy(b.embd + size_t(i) * size_t(width), rows[size_t(i)].data(), size_t(width) * sizeof(float));
        } else {
            b.token[i] = toks[size_t(i)];
        }
        for (int32_t p = 1; four && p < 4; ++p) {
            b.pos[p * n + i] = p < 3 ? pos + i : 0;
        }
        b.pos[i]       = pos + i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    b.n_tokens = n;
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    rodiv_batch_free(b);
    const bool logits = rodiv_get_embeddings(ctx) == nullptr;
    return output_rows(ctx, size_t(n), logits ? RowKind::logits : RowKind::embd);
}

// Decodes tokens at positions 0.. on sequence 0; only the last is an output.
inline int32_t decode_prompt(rodiv_context * ctx, const std::vector<int> & toks) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = rodiv_pos(i);
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = i + 1 == toks.size();
    }
    b.n_tokens      = int32_t(toks.size());
    const int32_t r = rodiv_decode(ctx, b);
    rodiv_batch_free(b);
    return r;
}

// One draft micro-batch of an MTP context: each token with the hidden row
// it follows, every entry an output.
inline int32_t decode_draft(rodiv_context * ctx, const std::vector<int> & toks, const Rows & h, rodiv_pos pos0) {
    rodiv_batch_ext * b = rodiv_batch_ext_new(*ctx);
    for (size_t i = 0; i < toks.size(); ++i) {
        const int32_t   at  = rodiv_batch_ext_add_token(b, 0, toks[i]);
        const rodiv_pos pos = pos0 + rodiv_pos(i);
        EXPECT_EQ(at, int32_t(i));
        EXPECT_TRUE(rodiv_batch_ext_set_pos(b, at, &pos));
        EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, at, { h[i].data(), 1, uint64_t(h[i].size()) }));
        EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, at, true));
    }
    const int32_t r = ctx->decode(*b);
    rodiv_batch_ext_free(b);
    return r;
}

// Two sequences interleaved in one batch of a context made with two give the
// rows each gives alone in a context of its own made with one; a failure
// names the batch entry after what.
inline void expect_interleaved_like_alone(rodiv_model * model, const rodiv_context_params & one,
                                          const rodiv_context_params & two, const std::string & what) {
    const std::vector<int> a = { 4, 8, 15, 16, 23 }, b2 = { 12, 7, 1 };
    CtxPtr                 sa(rodiv_init_from_model(model, one));
    CtxPtr                 sb(rodiv_init_from_model(model, one));
    const Rows             ra = run_calls(sa.get(), { a });
    const Rows             rb = run_calls(sb.get(), { b2 });
    CtxPtr                 both(rodiv_init_from_model(model, two));
    ASSERT_NE(both, nullptr) << what;
    rodiv_batch bt = rodiv_batch_init(8, 0, 1);
    const std::vector<std::pair<int, int>> order = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 },
                                                     { 0, 2 }, { 1, 2 }, { 0, 3 }, { 0, 4 } };
    for (size_t i = 0; i < order.size(); ++i) {
        const auto [s, k] = order[i];
        bt.token[i]       = s == 0 ? a[size_t(k)] : b2[size_t(k)];
        bt.pos[i]         = k;
        bt.n_seq_id[i]    = 1;
        bt.seq_id[i][0]   = s;
        bt.logits[i]      = 1;
    }
    bt.n_tokens = 8;
    const int32_t rc = rodiv_decode(both.get(), bt);
    rodiv_batch_free(bt);
    ASSERT_EQ(rc, 0) << what;
    for (size_t i = 0; i < order.size(); ++i) {
        const auto [s, k] = order[i];
        const float * row = rodiv_get_logits_ith(both.get(), int32_t(i));
        ASSERT_NE(row, nullptr);
        const std::vector<float> & want = s == 0 ? ra[size_t(k)] : rb[size_t(k)];
        expect_rows_near({ std::vector<float>(row, row + want.size()) }, { want }, 1e-5,
                         what + " entry " + std::to_string(i));
    }
}

// A graph callback that keeps the values of the evaluated nodes of the
// asked names (f32 and contiguous), every evaluation in order.
struct Taps {
    std::vector<std::string>                                names;
    std::vector<std::pair<std::string, std::vector<float>>> got;

    static bool eval(dade_tensor * t, bool ask, void * ud) {
        auto *            self = static_cast<Taps *>(ud);
        const std::string n    = t->name;
        const bool want = std::find(self->names.begin(), self->names.end(), n) != self->names.end() &&
                          t->type == DADE_TYPE_F32 && dade_is_contiguous(t);
        if (ask) {
            return want;
        }
        if (want) {
            std::vector<float> v(size_t(dade_nelements(t)));
            dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            self->got.emplace_back(n, std::move(v));
        }
        return true;
    }
    // the last evaluation of name n, or null
    const std::vector<float> * last(const std::string & n) const {
        for (auto it = got.rbegin(); it != got.rend(); ++it) {
            if (it->first == n) {
                return &it->second;
            }
        }
        return nullptr;
    }
};

// A directory of its own for each test, with the kit's models written into it
// (weights at scale 0.3), loaded on the CPU alone (their error lines kept
// where asked), and the numpy pass over them.
struct TinyModelRun : ::testing::Test {
    std::string dir;
    void        SetUp() override {
        rodiv_backend_init();
        dir = gguf_test::make_temp_dir();
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    std::string write(gguf_test_files::TinyModel m, const std::string & name = "m.gguf") {
        m.weight_scale         = 0.3f;
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        return path;
    }

    static ModelPtr load(const std::string & path, int il_start = 0, int il_end = 0, bool first = true,
                         bool last = true, bool no_alloc = false) {
        rodiv_model_params p = cpu_model_params();
        p.layer_start    = il_start;
        p.layer_end      = il_end;
        p.is_first_stage = first;
        p.is_last_stage  = last;
        p.no_alloc       = no_alloc;
        return ModelPtr(rodiv_model_load_from_file(path.c_str(), p));
    }

    // The model at path with its NextN blocks loaded, on the CPU alone.
    static ModelPtr load_nextn(const std::string & path) {
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices    = cpu_only;
        p.load_nextn = true;
        return ModelPtr(rodiv_model_load_from_file(path.c_str(), p));
    }

    // A load of the kit's model m written as name, whose error lines come
    // back in errors (and its warnings in warnings, where given).
    ModelPtr load_logged(const gguf_test_files::TinyModel & m, const std::string & name, std::string * errors,
                         bool no_alloc = false) {
        return load_logged(m, name, errors, nullptr, no_alloc);
    }
    ModelPtr load_logged(const gguf_test_files::TinyModel & m, const std::string & name, std::string * errors,
                         std::string * warnings, bool no_alloc = false) {
        const std::string path = write(m, name);
        RodivLogCapture   log;
        ModelPtr          model = load(path, 0, 0, true, true, no_alloc);
        *errors                 = log.text(DADE_LOG_LEVEL_ERROR);
        if (warnings) {
            *warnings = log.text(DADE_LOG_LEVEL_WARN);
        }
        return model;
    }

    Rows reference(const gguf_test_files::RodivReference & r) {
        std::string err;
        Rows        rows = r.run(dir, &err);
        EXPECT_FALSE(rows.empty()) << err;
        return rows;
    }

    // The calls through the stages [b_0, b_1), [b_1, b_2), ... of the model
    // at path (the last stage's end given as 0), each stage's hop rows the
    // next stage's input rows: the last stage's logits; hop_width, when
    // given, the width of the first stage's hop rows.
    static Rows run_stages(const std::string & path, const std::vector<int> & bounds,
                           const std::vector<std::vector<int>> & calls, size_t * hop_width = nullptr) {
        std::vector<ModelPtr> models;
        std::vector<CtxPtr>   ctxs;
        for (size_t s = 0; s + 1 < bounds.size(); ++s) {
            const bool last = s + 2 == bounds.size();
            const int  end  = last ? 0 : bounds[s + 1];
            models.push_back(load(path, bounds[s], end, s == 0, last));
            EXPECT_NE(models.back(), nullptr) << s;
            if (!models.back()) {
                return {};
            }
            ctxs.emplace_back(rodiv_init_from_model(models.back().get(), stage_ctx_params(bounds[s], end, last)));
            EXPECT_NE(ctxs.back(), nullptr) << s;
            if (!ctxs.back()) {
                return {};
            }
        }
        Rows      got;
        rodiv_pos pos = 0;
        for (const auto & call : calls) {
            Rows rows;
            for (size_t s = 0; s < ctxs.size(); ++s) {
                rows = decode_stage(ctxs[s].get(), s == 0 ? call : std::vector<int>{}, s == 0 ? Rows{} : rows, pos);
                if (s == 0 && ctxs.size() > 1 && hop_width && !rows.empty()) {
                    *hop_width = rows[0].size();
                }
            }
            got.insert(got.end(), rows.begin(), rows.end());
            pos += rodiv_pos(call.size());
        }
        return got;
    }

    // The logits of one call of toks through the kit's model m (written,
    // loaded, in a context of 32 cells) checked against numpy's; returned
    // for comparisons between files.
    Rows expect_numpy_rows(const gguf_test_files::TinyModel & m, const std::vector<int> & toks,
                           const std::string & what) {
        const std::string path  = write(m, "m.gguf");
        ModelPtr          model = load(path);
        EXPECT_NE(model, nullptr) << what;
        if (!model) {
            return {};
        }
        CtxPtr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        EXPECT_NE(ctx, nullptr) << what;
        const Rows got = ctx ? run_calls(ctx.get(), { toks }) : Rows{};
        gguf_test_files::RodivReference ref;
        ref.model = path;
        ref.calls = { toks };
        expect_rows_near(got, reference(ref), 1e-4, what);
        return got;
    }

    // The logits of calls through model (written at path) in a context of
    // params(kv) are numpy's, with a cache of f32 and of f16 rows (numpy's
    // rounding ties settled against the runtime's rows); a failure names the
    // cache after name. f16_tol: the f16 cache's tolerance, where one cached
    // value a step of f16 apart (beyond the ties settled) moves a row by
    // more than 1e-4 of its scale.
    void expect_numpy_each_cache(rodiv_model * model, const std::string & path,
                                 const std::vector<std::vector<int>> &                calls,
                                 const std::function<rodiv_context_params(dade_type)> & params,
                                 const std::string & name, double f16_tol = 1e-4) {
        for (dade_type kv : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            const std::string what = name + (kv == DADE_TYPE_F16 ? ", f16 cache" : ", f32 cache");
            CtxPtr            ctx(rodiv_init_from_model(model, params(kv)));
            ASSERT_NE(ctx, nullptr) << what;
            const Rows                      got = run_calls(ctx.get(), calls);
            gguf_test_files::RodivReference ref;
            ref.model   = path;
            ref.calls   = calls;
            ref.kv_f16  = kv == DADE_TYPE_F16;
            ref.q8_ties = got;  // which way the f16 roundings' ties fell
            expect_rows_near(got, reference(ref), kv == DADE_TYPE_F16 ? f16_tol : 1e-4, what);
        }
    }

    // A file the loader must refuse: the kit's model of arch changed by set,
    // whose error lines hold text.
    struct Refusal {
        const char *                                     arch;
        const char *                                     name;
        std::function<void(gguf_test_files::TinyModel &)> set;
        const char *                                     text;
    };

    // Each refusal's load fails and logs its text; a failure names the
    // architecture and the case.
    void expect_refusals(const std::vector<Refusal> & cases) {
        for (const Refusal & c : cases) {
            gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
            c.set(m);
            const std::string what = std::string(c.arch) + ", " + c.name;
            std::string       errors;
            EXPECT_EQ(load_logged(m, "refused.gguf", &errors), nullptr) << what;
            EXPECT_NE(errors.find(c.text), std::string::npos) << what << ": " << errors;
        }
    }
};

// The logits of the caller rows whose row i stands at planes[i] (t, h, w,
// e), as a multi-section model's media rows are given, in one decode on
// sequence 0 (every row an output).
inline Rows decode_planes(rodiv_context * ctx, const std::vector<std::vector<float>> & rows,
                          const std::vector<std::vector<int>> & planes) {
    const int32_t          n = int32_t(rows.size());
    const int32_t          w = int32_t(rows[0].size());
    rodiv_batch            b = rodiv_batch_init(n, w, 1);
    std::vector<rodiv_pos> pos4(size_t(n) * 4);
    for (int32_t i = 0; i < n; ++i) {
        std::copy(rows[size_t(i)].begin(), rows[size_t(i)].end(), b.embd + size_t(i) * size_t(w));
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
        for (int p = 0; p < 4; ++p) {
            pos4[size_t(p * n + i)] = planes[size_t(i)][size_t(p)];
        }
    }
    b.n_tokens          = n;
    rodiv_pos * own_pos = b.pos;
    b.pos               = pos4.data();
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    Rows         out;
    const size_t v = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    for (int32_t i = 0; i < n; ++i) {
        const float * row = rodiv_get_logits_ith(ctx, i);
        out.emplace_back(row, row + v);
    }
    b.pos = own_pos;
    rodiv_batch_free(b);
    return out;
}

// The names of the nodes one decode of toks evaluates in a context of
// params p (every row an output; the context's callback is replaced).
inline std::set<std::string> eval_node_names(rodiv_model * model, const std::vector<int> & toks,
                                             rodiv_context_params p = tiny_ctx_params(32)) {
    std::set<std::string> seen;
    p.cb_eval = [](dade_tensor * t, bool ask, void * ud) {
        if (ask) {
            static_cast<std::set<std::string> *>(ud)->insert(t->name);
        }
        return false;
    };
    p.cb_eval_user_data = &seen;
    CtxPtr ctx(rodiv_init_from_model(model, p));
    EXPECT_NE(ctx, nullptr);
    if (ctx) {
        run_calls(ctx.get(), { toks }, 0, p.embeddings ? RowKind::embd : RowKind::logits);
    }
    return seen;
}

// One decode of toks at positions 0.. on sequence 0 in a fresh embeddings
// context of p whose only outputs are the rows i with i % 3 == 2: each
// equals row i of full (a run with every row an output).
// One decode of toks at positions 0.. on sequence 0 whose outputs are the
// rows i for which output(i) holds; rodiv_decode's result.
inline int32_t decode_some_outputs(rodiv_context * ctx, const std::vector<int> & toks,
                                   const std::function<bool(int32_t)> & output) {
    const int32_t n = int32_t(toks.size());
    rodiv_batch   b = rodiv_batch_init(n, 0, 1);
    for (int32_t i = 0; i < n; ++i) {
        b.token[i]     = toks[size_t(i)];
        b.pos[i]       = i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = output(i);
    }
    b.n_tokens      = n;
    const int32_t r = rodiv_decode(ctx, b);
    rodiv_batch_free(b);
    return r;
}

inline void expect_some_rows_like_full(rodiv_model * model, const rodiv_context_params & p,
                                       const std::vector<int> & toks, const Rows & full, const std::string & what) {
    CtxPtr         some(rodiv_init_from_model(model, p));
    ASSERT_NE(some, nullptr) << what;
    const int32_t  n = int32_t(toks.size());
    ASSERT_EQ(decode_some_outputs(some.get(), toks, [](int32_t i) { return i % 3 == 2; }), 0) << what;
    for (int32_t i = 2; i < n; i += 3) {
        const float * row = rodiv_get_embeddings_ith(some.get(), i);
        ASSERT_NE(row, nullptr) << what << " row " << i;
        expect_rows_near({ std::vector<float>(row, row + full[size_t(i)].size()) }, { full[size_t(i)] }, 1e-6,
                         what + ", output row " + std::to_string(i));
    }
}

// The calls joined into one call.
inline std::vector<std::vector<int>> one_pass(const std::vector<std::vector<int>> & calls) {
    std::vector<int> all;
    for (const auto & c : calls) {
        all.insert(all.end(), c.begin(), c.end());
    }
    return { all };
}

// The calls cut into one call per token.
inline std::vector<std::vector<int>> one_by_one(const std::vector<std::vector<int>> & calls) {
    std::vector<std::vector<int>> out;
    for (const auto & c : calls) {
        for (int t : c) {
            out.push_back({ t });
        }
    }
    return out;
}

// Decodes toks at positions pos0.. on sequence 0, every token an output,
// and returns their logits rows (none when the decode fails).
inline Rows decode_logits(rodiv_context * ctx, const std::vector<int> & toks, rodiv_pos pos0 = 0) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = pos0 + rodiv_pos(i);
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    b.n_tokens      = int32_t(toks.size());
    const int32_t r = rodiv_decode(ctx, b);
    rodiv_batch_free(b);
    Rows out;
    if (r != 0) {
        return out;
    }
    const size_t V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    for (size_t i = 0; i < toks.size(); ++i) {
        const float * row = rodiv_get_logits_ith(ctx, int32_t(i));
        if (row) {
            out.emplace_back(row, row + V);
        }
    }
    return out;
}

// The trunk's next-token rows of toks, every token's: a fresh context of p
// keeping them unmasked decodes toks at positions 0.. on sequence 0.
inline Rows trunk_nextn_rows(rodiv_model * model, const std::vector<int> & toks, const rodiv_context_params & p) {
    CtxPtr trunk(rodiv_init_from_model(model, p));
    EXPECT_NE(trunk, nullptr);
    Rows h;
    if (!trunk) {
        return h;
    }
    rodiv_set_embeddings_nextn(trunk.get(), true, false);
    EXPECT_EQ(decode_prompt(trunk.get(), toks), 0);
    for (int i = 0; i < int(toks.size()); ++i) {
        const float * r = rodiv_get_embeddings_nextn_ith(trunk.get(), i);
        EXPECT_NE(r, nullptr) << "row " << i;
        if (r) {
            h.emplace_back(r, r + rodiv_model_n_embd(model));
        }
    }
    return h;
}

// Decodes the prompt toks in a fresh context of p with the next-token rows
// kept, masked and unmasked: the logits are the last token's alone, equal
// to logits.back(); unmasked, every token's next-token row equals its row
// of hidden, masked only the last token's is there.
inline void expect_trunk_nextn_rows(rodiv_model * model, const std::vector<int> & toks, const rodiv_context_params & p,
                                    const Rows & logits, const Rows & hidden) {
    const int last = int(toks.size()) - 1;
    for (bool masked : { false, true }) {
        CtxPtr ctx(rodiv_init_from_model(model, p));
        ASSERT_NE(ctx, nullptr);
        rodiv_set_embeddings_nextn(ctx.get(), true, masked);
        ASSERT_EQ(decode_prompt(ctx.get(), toks), 0);
        const float * l = rodiv_get_logits_ith(ctx.get(), last);
        ASSERT_NE(l, nullptr);
        expect_rows_near({ std::vector<float>(l, l + logits.back().size()) }, { logits.back() }, 1e-4, "logits");
        EXPECT_EQ(rodiv_get_logits_ith(ctx.get(), 0), nullptr);
        for (int i = 0; i <= last; ++i) {
            const float * h = rodiv_get_embeddings_nextn_ith(ctx.get(), i);
            if (masked && i < last) {
                EXPECT_EQ(h, nullptr) << "masked row " << i;
                continue;
            }
            ASSERT_NE(h, nullptr) << "row " << i;
            expect_rows_near({ std::vector<float>(h, h + rodiv_model_n_embd(model)) }, { hidden[size_t(i)] }, 1e-4,
                             "h_nextn row " + std::to_string(i));
        }
    }
}

// Draft steps of the NextN block at offset through a fresh MTP context of
// p: toks after the trunk's rows h at positions 0.., then one step for each
// token of chained, fed the MTP graph's own next-token row of the step
// before. Returns every step's logits; given receives h and the rows fed.
inline Rows draft_chain(rodiv_model * model, const rodiv_context_params & p, int offset, const std::vector<int> & toks,
                        const Rows & h, const std::vector<int> & chained, Rows & given) {
    CtxPtr mtp(rodiv_init_from_model(model, p));
    EXPECT_NE(mtp, nullptr);
    if (!mtp) {
        return {};
    }
    rodiv_set_nextn_layer_offset(mtp.get(), offset);
    rodiv_set_embeddings_nextn(mtp.get(), true, false);
    EXPECT_EQ(decode_draft(mtp.get(), toks, h, 0), 0);
    Rows got = output_rows(mtp.get(), toks.size());
    given    = h;
    int last = int(toks.size()) - 1;
    for (size_t s = 0; s < chained.size(); ++s) {
        const float * own = rodiv_get_embeddings_nextn_ith(mtp.get(), last);
        EXPECT_NE(own, nullptr) << "step " << s;
        if (!own) {
            return got;
        }
        given.emplace_back(own, own + rodiv_model_n_embd(model));
        EXPECT_EQ(decode_draft(mtp.get(), { chained[s] }, { given.back() }, int(toks.size() + s)), 0) << "step " << s;
        const Rows more = output_rows(mtp.get(), 1);
        got.insert(got.end(), more.begin(), more.end());
        last = 0;
    }
    return got;
}

// The trunk's next-token rows of arch's kit row (its NextN blocks loaded)
// for the prompt toks through contexts of p: numpy's hidden rows after the
// last layer (after the output norm where normed) and its last logits row.
inline void expect_kit_trunk_nextn_rows(TinyModelRun & run, const std::string & arch, bool normed,
                                        const std::vector<int> & toks, const rodiv_context_params & p) {
    const std::string path  = run.write(gguf_test_files::tiny_arch_row(arch));
    ModelPtr          model = TinyModelRun::load_nextn(path);
    ASSERT_NE(model, nullptr);
    gguf_test_files::RodivReference ref;
    ref.model         = path;
    ref.calls         = { toks };
    const Rows logits = run.reference(ref);
    ref.head          = false;
    ref.norm          = normed;
    const Rows hidden = run.reference(ref);
    expect_trunk_nextn_rows(model.get(), toks, p, logits, hidden);
}

// The decisive NextN check of arch's kit row: its first NextN block drafts numpy's NextN step for the tokens draft fed with the
// trunk's rows of prompt (contexts of trunk), then one step for each token
// of chained fed the MTP graph's own row of the step before (a context of
// mtp); a block without its own table, head norm and head drafts through
// the model's.
inline void expect_kit_draft_steps(TinyModelRun & run, const std::string & arch, const std::vector<int> & prompt,
                                   const std::vector<int> & draft, const std::vector<int> & chained,
                                   const rodiv_context_params & trunk, const rodiv_context_params & mtp) {
    struct Case {
        const char * name;
        std::string  omit;
    };
    for (const Case & c : { Case{ "own table and head", "" },
                            Case{ "model's table and head", "nextn.embed_tokens.weight,nextn.shared_head_head.weight,"
                                                            "nextn.shared_head_norm.weight," } }) {
        gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
        m.omit                       = c.omit;
        const std::string path       = run.write(m, "mtp.gguf");
        ModelPtr          model      = TinyModelRun::load_nextn(path);
        ASSERT_NE(model, nullptr) << c.name;
        const Rows h = trunk_nextn_rows(model.get(), prompt, trunk);
        ASSERT_EQ(h.size(), prompt.size());
        Rows       given;
        const Rows got = draft_chain(model.get(), mtp, 0, draft, h, chained, given);

        gguf_test_files::RodivReference ref;
        ref.model      = path;
        ref.mtp_tokens = draft;
        ref.mtp_tokens.insert(ref.mtp_tokens.end(), chained.begin(), chained.end());
        ref.mtp_h      = given;
        ref.mtp_offset = 0;
        expect_rows_near(got, run.reference(ref), 1e-4, c.name);
    }
}

// The kit row of arch with "longrope" scaling and its long and short factor
// tables (values 1.0 .. 2.0, so that a factor applied would show).
inline gguf_test_files::TinyModel longrope_row(const std::string & arch) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.extra_kv = [arch](gguf_test_files::GgufBuilder & b) { b.set_str(arch + ".rope.scaling.type", "longrope"); };
    for (const char * n : { "rope_factors_long.weight", "rope_factors_short.weight" }) {
        gguf_test_files::TensorSpec s{ n, DADE_TYPE_F32, { 8 }, true };
        s.scale  = 0.5f;
        s.offset = 1.5f;
        m.extra_tensors.push_back(s);
    }
    return m;
}

// The long and short factors loaded once, at layer 0, and every layer
// reading those same tensors. (A template, because only the model tests see
// the model's layers.)
template <class Model> inline void expect_longrope_shared(const Model * m) {
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->layers[0].rope_long, nullptr);
    for (size_t il = 1; il < m->layers.size(); ++il) {
        EXPECT_EQ(m->layers[il].rope_long, m->layers[0].rope_long) << il;
        EXPECT_EQ(m->layers[il].rope_short, m->layers[0].rope_short) << il;
    }
}

// The fused nodes of ctx's last graph: kind -> layer -> count.
inline std::map<int, std::map<int, int>> fused_node_counts(rodiv_context * ctx) {
    std::map<int, std::map<int, int>> nodes;
    for (const llm_graph_fused_node & fn : ctx->get_gf_res_prev()->fused_nodes) {
        nodes[fn.kind][fn.il] += 1;
    }
    return nodes;
}

} // namespace rodiv_test
