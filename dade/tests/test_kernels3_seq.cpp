// Recurrent kernels: state-space convolution and scan, the linear-attention
// recurrences, the gated delta rule and the triangular solve, each against a
// sequential double-precision reference at 1, 2, 3 and 8 threads; chained
// calls against one call over the joined sequence; and the refusals.

#include "test_cpu_util.h"
#include "test_kernels3_util.h"

#include <random>

namespace test_kernels3_seq {

namespace {

const bool death_setup = kh::configure_death_tests();
const bool kernels_set = k3::register_kernels();

float at4(const struct dade_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return kh::get(t, i0, i1, i2, i3);
}

// ---------------------------------------------------------------------------
// SSM_CONV
// ---------------------------------------------------------------------------

struct ssm_conv_case {
    int64_t d_conv, n_t, d_inner, n_s;
};

TEST(KernelsSsmConv, MatchesReference) {
    const ssm_conv_case cases[] = { { 4, 1, 5, 1 }, { 4, 3, 7, 2 }, { 3, 5, 16, 3 }, { 1, 2, 3, 1 }, { 6, 4, 9, 2 } };
    for (const auto & c : cases) {
        kh::runner r;
        dade_tensor * sx = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.d_conv - 1 + c.n_t, c.d_inner, c.n_s);
        dade_tensor * w  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.d_conv, c.d_inner);
        kh::fill_uniform(sx, 1);
        kh::fill_uniform(w, 2);
        dade_tensor * out = dade_ssm_conv(r.ctx, sx, w);
        r.compute_all(out);

        std::vector<double> want;
        for (int64_t i = 0; i < c.n_s; ++i)
            for (int64_t t = 0; t < c.n_t; ++t)
                for (int64_t k = 0; k < c.d_inner; ++k) {
                    double s = 0;
                    for (int64_t j = 0; j < c.d_conv; ++j) {
                        s += (double) at4(sx, t + j, k, i) * at4(w, j, k);
                    }
                    want.push_back(s);
                }
        k3::expect_close(k3::f(out), want, 1e-6, 1e-5, "ssm_conv " + k3::shape(sx));
    }
}

// The fused multiply-add form (where the processor has AVX2 and FMA)
// stores the portable form's bits: one rounding per tap, taps in order, so
// a multiply-then-add or another order of the taps fails it.
TEST(KernelsSsmConv, VectorFormStoresPortableBits) {
    const ssm_conv_case cases[] = { { 4, 1, 2048, 1 }, { 4, 5, 37, 2 }, { 3, 2, 16, 1 }, { 1, 3, 9, 1 } };
    for (const auto & c : cases) {
        std::vector<uint8_t> bits[2];
        for (int form = 0; form < 2; ++form) {
            dade_ops_force_portable(form == 1);
            kh::runner    r;
            dade_tensor * sx = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.d_conv - 1 + c.n_t, c.d_inner, c.n_s);
            dade_tensor * w  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.d_conv, c.d_inner);
            kh::fill_uniform(sx, 3);
            kh::fill_uniform(w, 4);
            bits[form] = r.compute_all(dade_ssm_conv(r.ctx, sx, w));
        }
        dade_ops_force_portable(false);
        EXPECT_TRUE(bits[0] == bits[1]) << "best form differs from the portable form: d_conv " << c.d_conv
                                        << ", tokens " << c.n_t << ", channels " << c.d_inner;
    }
}

// A decoded token's convolution window: the carried columns and the new
// one joined, the last columns stored back into the state memory, and the
// convolution over the window. On more than one thread the executor runs
// them as one unit (each task its channels of all of them), except a store
// that writes memory the join still reads (carried columns read from the
// state memory itself) and a convolution whose result lies where the join's
// operands lie. Window, stored columns and convolution must equal a plain
// loop at 1, 2, 3 and 8 threads.
TEST(KernelsSsmConv, WindowStoreAndConvolutionInOneUnit) {
    enum joined { nothing, the_store, the_convolution };
    struct window_case {
        const char * name;
        int64_t      d_conv, channels;
        bool         store;       // the last columns are stored
        bool         from_states; // the carried columns are read from the state memory the store writes
        bool         over_carried; // the convolution's result takes the carried columns' memory
        joined       last;         // the last node of the window's unit on more than one thread
    };
    const window_case cases[] = {
        { "window, store and convolution", 4, 2304, true, false, false, the_convolution },
        { "window and convolution", 3, 37, false, false, false, the_convolution },
        { "store into the columns the window reads", 4, 40, true, true, false, nothing },
        { "convolution over the carried columns", 4, 40, true, false, true, the_store },
    };
    dade_threadpool_params tpp = dade_threadpool_params_default(8);
    tpp.poll                   = 0;
    dade_threadpool * pool     = dade_threadpool_new(&tpp);
    for (const window_case & c : cases) {
        kh::runner    r;
        const int64_t keep   = c.d_conv - 1;
        dade_tensor * states = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2 * keep * c.channels);
        dade_tensor * copied = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, keep, c.channels, 1);
        dade_tensor * xz     = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2 * c.channels, 1); // x beside another half
        dade_tensor * w      = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.d_conv, c.channels);
        kh::fill_uniform(states, 11);
        kh::fill_uniform(copied, 12);
        kh::fill_uniform(xz, 13);
        kh::fill_uniform(w, 14);
        // the store goes to the second cell of the state memory
        dade_tensor * carried = c.from_states ? dade_view_3d(r.ctx, states, keep, c.channels, 1, keep * sizeof(float),
                                                             keep * c.channels * sizeof(float),
                                                             keep * c.channels * sizeof(float))
                                              : copied;
        dade_tensor * x   = dade_view_2d(r.ctx, xz, c.channels, 1, xz->nb[1], 0);
        dade_tensor * win = dade_concat(r.ctx, carried, dade_transpose(r.ctx, x), 0);
        dade_cgraph * gf  = dade_new_graph(r.ctx);
        if (c.store) {
            dade_tensor * last = dade_view_3d(r.ctx, win, keep, c.channels, 1, win->nb[1], win->nb[2], sizeof(float));
            dade_tensor * cell = dade_view_1d(r.ctx, states, keep * c.channels, keep * c.channels * sizeof(float));
            dade_build_forward_expand(gf, dade_cpy(r.ctx, last, cell));
        }
        dade_tensor * out = dade_ssm_conv(r.ctx, win, w);
        if (c.over_carried) {
            out->data = copied->data;
        }
        dade_build_forward_expand(gf, out);

        std::vector<double> want_win, want_out, want_cell;
        for (int64_t k = 0; k < c.channels; ++k) {
            std::vector<double> row;
            for (int64_t j = 0; j < keep; ++j) {
                row.push_back(at4(carried, j, k));
            }
            row.push_back(at4(xz, k));
            double sum = 0;
            for (int64_t j = 0; j < c.d_conv; ++j) {
                sum += row[(size_t) j] * at4(w, j, k);
            }
            want_out.push_back(sum);
            want_win.insert(want_win.end(), row.begin(), row.end());
            want_cell.insert(want_cell.end(), row.begin() + 1, row.end());
        }
        const std::vector<uint8_t> states0 = kh::bytes(states), copied0 = kh::bytes(copied);
        for (int nt : { 1, 2, 3, 8 }) {
            const std::string what = std::string(c.name) + " at " + std::to_string(nt) + " threads";
            memcpy(states->data, states0.data(), states0.size());
            memcpy(copied->data, copied0.data(), copied0.size());
            ASSERT_EQ(cpu_test::compute(gf, nt, pool), DADE_STATUS_SUCCESS) << what;
            k3::expect_close(k3::f(win), want_win, 0, 0, what + ": window");
            k3::expect_close(k3::f(out), want_out, 1e-6, 1e-5, what + ": convolution");
            if (c.store) {
                k3::expect_close(k3::f(states) + keep * c.channels, want_cell, 0, 0, what + ": stored columns");
            }
            const dade_cpu_job * job  = dade_cpu_current_job(pool);
            joined               last = nothing;
            for (const dade_cpu_unit & u : job->units) {
                const dade_tensor * end = gf->nodes[job->order[(size_t) u.last]];
                if (gf->nodes[job->order[(size_t) u.first]] == win && end != win) {
                    last = end == out ? the_convolution : the_store;
                }
            }
            EXPECT_EQ(last, nt > 1 ? c.last : nothing) << what;
        }
    }
    dade_threadpool_free(pool);
}

// ---------------------------------------------------------------------------
// SSM_SCAN
// ---------------------------------------------------------------------------

struct scan_case {
    int64_t d_state, head_dim, n_head, n_group, n_tok, n_seq, n_slots;
    bool    per_elem_decay; // A [d_state, n_head] instead of [1, n_head]
    int     K;
    std::vector<int32_t> ids;
};

struct scan_io {
    dade_tensor *s, *x, *dt, *A, *B, *C, *ids, *out;
};

scan_io make_scan(struct dade_context * ctx, const scan_case & c, uint32_t seed) {
    scan_io io;
    io.s   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.d_state, c.head_dim, c.n_head, c.n_slots);
    io.x   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.head_dim, c.n_head, c.n_tok, c.n_seq);
    io.dt  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, c.n_head, c.n_tok, c.n_seq);
    io.A   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.per_elem_decay ? c.d_state : 1, c.n_head);
    io.B   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.d_state, c.n_group, c.n_tok, c.n_seq);
    io.C   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.d_state, c.n_group, c.n_tok, c.n_seq);
    io.ids = dade_new_tensor_1d(ctx, DADE_TYPE_I32, c.n_seq);
    kh::fill_uniform(io.s, seed + 1);
    kh::fill_uniform(io.x, seed + 2);
    kh::fill_uniform(io.dt, seed + 3, -2.0f, 2.0f);
    kh::fill_uniform(io.A, seed + 4, -1.0f, -0.1f);
    kh::fill_uniform(io.B, seed + 5);
    kh::fill_uniform(io.C, seed + 6);
    for (int64_t i = 0; i < c.n_seq; ++i) {
        ((int32_t *) io.ids->data)[i] = c.ids[i];
    }
    io.out = dade_ssm_scan(ctx, io.s, io.x, io.dt, io.A, io.B, io.C, io.ids, c.K);
    return io;
}

// Sequential reference: outputs, then the K state blocks (NaN where a block
// is not written, i.e. for I >= n_tok).
std::vector<double> ref_scan(const scan_case & c, const scan_io & io) {
    const int64_t nc = c.d_state, nr = c.head_dim, nh = c.n_head, nt = c.n_tok, ns = c.n_seq;
    const int64_t state_n = nc * nr * nh;
    std::vector<double> y(nr * nh * nt * ns);
    std::vector<double> blocks(c.K * state_n * ns, NAN);
    for (int64_t i = 0; i < ns; ++i) {
        std::vector<double> st(state_n);
        for (int64_t e = 0; e < state_n; ++e) {
            st[e] = k3::f(io.s)[c.ids[i] * state_n + e];
        }
        for (int64_t t = 0; t < nt; ++t) {
            for (int64_t h = 0; h < nh; ++h) {
                const int64_t g  = h / (nh / c.n_group);
                const double  dt = at4(io.dt, h, t, i);
                const double  sp = dt > 20 ? dt : std::log(std::exp(dt) + 1.0);
                for (int64_t i1 = 0; i1 < nr; ++i1) {
                    double acc = 0;
                    for (int64_t i0 = 0; i0 < nc; ++i0) {
                        const double a  = at4(io.A, c.per_elem_decay ? i0 : 0, h);
                        double &     sv = st[(h * nr + i1) * nc + i0];
                        sv = std::exp(sp * a) * sv + sp * at4(io.x, i1, h, t, i) * at4(io.B, i0, g, t, i);
                        acc += sv * at4(io.C, i0, g, t, i);
                    }
                    y[((i * nt + t) * nh + h) * nr + i1] = acc;
                }
            }
            const int64_t I = nt - 1 - t;
            if (I < c.K) {
                for (int64_t e = 0; e < state_n; ++e) {
                    blocks[(I * ns + i) * state_n + e] = st[e];
                }
            }
        }
    }
    y.insert(y.end(), blocks.begin(), blocks.end());
    return y;
}

void expect_scan(const float * got, const std::vector<double> & want, const std::string & what) {
    std::vector<double> w = want;
    std::vector<float>  g(got, got + want.size());
    int                 checked = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        if (std::isnan(w[i])) { // block not written: the kernel leaves it alone (0xFF bytes)
            EXPECT_EQ(kh::bits(g[i]), 0xFFFFFFFFu) << what << ": unwritten snapshot element " << i;
            w[i] = 0;
            g[i] = 0;
        } else {
            ++checked;
        }
    }
    k3::expect_close(g.data(), w, 1e-5, 1e-4, what);
    EXPECT_GT(checked, 0);
}

TEST(KernelsSsmScan, MatchesSequentialReference) {
    const scan_case cases[] = {
        // scalar decay below 32 state elements, one group
        { 16, 4, 4, 1, 3, 1, 1, false, 1, { 0 } },
        // scalar decay at 48 state elements: 32 in lanes, 16 one by one
        { 48, 3, 6, 2, 4, 2, 3, false, 1, { 1, 0 } },
        // per-element decay
        { 16, 5, 4, 2, 3, 2, 2, true, 1, { 1, 0 } },
        // snapshots: K = 3 over 5 tokens, and over 2 tokens (block 2 unwritten)
        { 32, 2, 3, 3, 5, 2, 4, false, 3, { 3, 1 } },
        { 8, 2, 2, 1, 2, 1, 1, false, 3, { 0 } },
        // more heads than threads divide evenly
        { 64, 2, 5, 5, 2, 1, 1, false, 2, { 0 } },
    };
    int n = 0;
    for (const auto & c : cases) {
        kh::runner r;
        scan_io    io = make_scan(r.ctx, c, 10 * n++);
        r.compute_all(io.out);
        expect_scan(k3::f(io.out), ref_scan(c, io), "ssm_scan case " + std::to_string(n));
    }
}

// The one-pass AVX2 form of the scalar-decay state row stores the portable
// form's bits (products rounded apart, the sum, then the dot product in
// dade_vec_dot_f32's order): a fused update or another order of the sums
// fails it. Rows of 32, 48 (a tail past the lanes) and 128 elements, in
// place from the second token on, with and without snapshots.
TEST(KernelsSsmScan, VectorFormStoresPortableBits) {
    const scan_case cases[] = {
        { 32, 3, 4, 2, 3, 2, 2, false, 1, { 1, 0 } },
        { 48, 2, 3, 1, 4, 1, 1, false, 3, { 0 } },
        { 128, 4, 6, 3, 5, 2, 3, false, 2, { 2, 0 } },
    };
    int n = 0;
    for (const auto & c : cases) {
        std::vector<uint8_t> bits[2];
        for (int form = 0; form < 2; ++form) {
            dade_ops_force_portable(form == 1);
            kh::runner r;
            scan_io    io = make_scan(r.ctx, c, 7 * n);
            bits[form]    = r.compute_all(io.out);
        }
        dade_ops_force_portable(false);
        EXPECT_TRUE(bits[0] == bits[1]) << "best form differs from the portable form: d_state " << c.d_state;
        ++n;
    }
}

TEST(KernelsSsmScan, SoftplusThreshold) {
    // dt = 25 is taken as is, dt = 20 through log(exp(20) + 1)
    for (float dtv : { 25.0f, 20.0f, -3.0f }) {
        scan_case c = { 1, 1, 1, 1, 1, 1, 1, false, 1, { 0 } };
        kh::runner r;
        scan_io    io = make_scan(r.ctx, c, 5);
        k3::f(io.dt)[0] = dtv;
        k3::f(io.A)[0]  = -0.0f; // decay 1
        k3::f(io.s)[0]  = 0.0f;
        k3::f(io.x)[0]  = 1.0f;
        k3::f(io.B)[0]  = 1.0f;
        k3::f(io.C)[0]  = 1.0f;
        r.compute_all(io.out);
        const float sp = dtv > 20.0f ? dtv : logf(expf(dtv) + 1.0f);
        EXPECT_EQ(k3::f(io.out)[0], sp) << dtv;
    }
}

TEST(KernelsSsmScan, ChainedCallsEqualOneCall) {
    // tokens 0..2 then 3..4 of two sequences equal one call over 0..4
    const int64_t T = 5, T1 = 3;
    for (bool per_elem : { false, true }) {
        scan_case full = { 40, 3, 4, 2, T, 2, 2, per_elem, 1, { 1, 0 } };
        kh::runner rf;
        scan_io    f = make_scan(rf.ctx, full, 77);
        rf.compute_all(f.out);

        auto part = [&](kh::runner & r, int64_t t0, int64_t nt, const float * state, std::vector<int32_t> ids) {
            scan_case c = full;
            c.n_tok     = nt;
            c.ids       = ids;
            scan_io io  = make_scan(r.ctx, c, 77);
            memcpy(io.s->data, state, dade_nbytes(io.s));
            // copy the token slices of the full inputs
            for (int64_t i = 0; i < c.n_seq; ++i)
                for (int64_t t = 0; t < nt; ++t) {
                    for (int64_t h = 0; h < c.n_head; ++h) {
                        kh::set(io.dt, at4(f.dt, h, t0 + t, i), h, t, i);
                        for (int64_t k = 0; k < c.head_dim; ++k) kh::set(io.x, at4(f.x, k, h, t0 + t, i), k, h, t, i);
                    }
                    for (int64_t g = 0; g < c.n_group; ++g)
                        for (int64_t k = 0; k < c.d_state; ++k) {
                            kh::set(io.B, at4(f.B, k, g, t0 + t, i), k, g, t, i);
                            kh::set(io.C, at4(f.C, k, g, t0 + t, i), k, g, t, i);
                        }
                }
            memcpy(io.A->data, f.A->data, dade_nbytes(f.A));
            r.compute_all(io.out);
            return io;
        };
        kh::runner r1, r2;
        scan_io    a = part(r1, 0, T1, k3::f(f.s), { 1, 0 });
        // the second call starts from the first call's final states, now at
        // slots 0 and 1
        const int64_t y1 = dade_nelements(a.x);
        scan_io       b  = part(r2, T1, T - T1, k3::f(a.out) + y1, { 0, 1 });

        const int64_t per_tok = full.head_dim * full.n_head;
        for (int64_t i = 0; i < full.n_seq; ++i)
            for (int64_t t = 0; t < T; ++t) {
                const float * want = k3::f(f.out) + (i * T + t) * per_tok;
                const float * got  = t < T1 ? k3::f(a.out) + (i * T1 + t) * per_tok
                                            : k3::f(b.out) + (i * (T - T1) + t - T1) * per_tok;
                EXPECT_EQ(0, memcmp(want, got, per_tok * sizeof(float))) << "seq " << i << " token " << t;
            }
        EXPECT_EQ(0, memcmp(k3::f(f.out) + dade_nelements(f.x), k3::f(b.out) + dade_nelements(b.x),
                            dade_nbytes(f.s) / full.n_slots * full.n_seq))
            << "final states";
    }
}

// A decoded token's scan stores its states into the memory it read them
// from. On more than one thread the executor has the scan's tasks make that
// copy (the scan and the copy are one unit): each copies the states of its
// own heads after scanning, or, when the copy takes every state and nothing
// else reads them, writes them straight into the memory. The outputs and
// the stored states must equal the sequential reference, bit for bit the
// same at every thread count, also when one sequence stores into the slot
// another reads and when another node reads the states too. A copy the
// tasks cannot make themselves (a destination shifted within a slot) stays
// a node of its own.
struct scan_store_case {
    const char * name;
    scan_case    c;
    int64_t      dst_slot; // the copy's first slot of the state pool
    int64_t      shift;    // elements past that slot's start
    int64_t      n_blocks; // state blocks copied (of K x n_seq)
    bool         reread;   // another node reads the copied states
    uint8_t      store;    // DADE_CPU_STORE_* planned on more than one thread
};

TEST(KernelsSsmScan, StateStoreMadeByTheScanTasksEqualsTheCopy) {
    const scan_store_case cases[] = {
        { "one sequence in place", { 32, 4, 6, 2, 1, 1, 3, true, 1, { 1 } }, 1, 0, 1, false, DADE_CPU_STORE_DIRECT },
        { "two sequences in place", { 48, 3, 5, 1, 1, 2, 3, false, 1, { 1, 2 } }, 1, 0, 2, false,
          DADE_CPU_STORE_DIRECT },
        { "each sequence stores where the other reads", { 48, 3, 5, 1, 1, 2, 2, false, 1, { 1, 0 } }, 0, 0, 2, false,
          DADE_CPU_STORE_DIRECT },
        { "the states read again", { 32, 4, 6, 2, 1, 1, 3, false, 1, { 1 } }, 1, 0, 1, true, DADE_CPU_STORE_COPY },
        { "final states of a rollback scan", { 16, 2, 4, 2, 3, 2, 4, false, 2, { 3, 2 } }, 2, 0, 2, false,
          DADE_CPU_STORE_COPY },
        { "shifted by one head", { 32, 4, 6, 2, 1, 1, 3, false, 1, { 0 } }, 1, 4 * 32, 1, false,
          DADE_CPU_STORE_NONE },
    };
    dade_threadpool_params tpp = dade_threadpool_params_default(8);
    tpp.poll                   = 0;
    dade_threadpool * pool     = dade_threadpool_new(&tpp);
    for (const scan_store_case & sc : cases) {
        kh::runner    r;
        scan_io       io      = make_scan(r.ctx, sc.c, 31);
        const int64_t state_n = sc.c.d_state * sc.c.head_dim * sc.c.n_head;
        const int64_t n       = state_n * sc.n_blocks;
        const int64_t n_y     = dade_nelements(io.x);
        dade_tensor * src     = dade_view_1d(r.ctx, io.out, n, n_y * sizeof(float));
        dade_tensor * dst = dade_view_1d(r.ctx, io.s, n, sc.dst_slot * io.s->nb[3] + sc.shift * sizeof(float));
        dade_cgraph * gf  = dade_new_graph(r.ctx);
        dade_build_forward_expand(gf, dade_cpy(r.ctx, src, dst));
        dade_tensor * again = sc.reread ? dade_scale(r.ctx, src, 1.0f) : nullptr;
        if (again != nullptr) {
            dade_build_forward_expand(gf, again);
        }

        const std::vector<double>  want = ref_scan(sc.c, io);
        const std::vector<double>  y(want.begin(), want.begin() + n_y);
        const std::vector<double>  st(want.begin() + n_y, want.begin() + n_y + n);
        const std::vector<uint8_t> s0 = kh::bytes(io.s);
        std::vector<uint8_t>       first_y, first_st;
        for (int nt : { 1, 2, 3, 8 }) {
            const std::string what = std::string(sc.name) + " at " + std::to_string(nt) + " threads";
            memcpy(io.s->data, s0.data(), s0.size());
            memset(io.out->data, 0xFF, dade_nbytes(io.out));
            ASSERT_EQ(cpu_test::compute(gf, nt, pool), DADE_STATUS_SUCCESS) << what;

            k3::expect_close(k3::f(io.out), y, 1e-5, 1e-4, what + ": outputs");
            k3::expect_close((const float *) dst->data, st, 1e-5, 1e-4, what + ": stored states");
            if (again != nullptr) {
                EXPECT_EQ(0, memcmp(again->data, dst->data, dade_nbytes(dst))) << what << ": states read again";
            }
            const std::vector<uint8_t> got_y((const uint8_t *) io.out->data,
                                             (const uint8_t *) io.out->data + n_y * sizeof(float));
            const std::vector<uint8_t> got_st((const uint8_t *) dst->data,
                                              (const uint8_t *) dst->data + dade_nbytes(dst));
            if (nt == 1) {
                first_y  = got_y;
                first_st = got_st;
            } else {
                EXPECT_TRUE(got_y == first_y && got_st == first_st) << what << ": differs from one thread";
            }
            // the rest of the pool as it was
            const size_t lo = (const char *) dst->data - (const char *) io.s->data;
            EXPECT_EQ(0, memcmp(io.s->data, s0.data(), lo)) << what;
            EXPECT_EQ(0, memcmp((const char *) dst->data + dade_nbytes(dst), s0.data() + lo + dade_nbytes(dst),
                                s0.size() - lo - dade_nbytes(dst)))
                << what;

            const dade_cpu_job * job   = dade_cpu_current_job(pool);
            uint8_t              store = DADE_CPU_STORE_NONE;
            for (const dade_cpu_unit & u : job->units) {
                if (gf->nodes[job->order[(size_t) u.first]] == io.out) {
                    store = u.store;
                }
            }
            EXPECT_EQ(store, nt > 1 ? sc.store : uint8_t(DADE_CPU_STORE_NONE)) << what;
        }
    }
    dade_threadpool_free(pool);
}

TEST(KernelsSsmScanDeath, Refusals) {
    scan_case c = { 8, 2, 6, 2, 2, 2, 2, false, 2, { 1, 0 } };
    {
        // a slot id outside the state pool
        kh::runner r;
        scan_io    io = make_scan(r.ctx, c, 1);
        ((int32_t *) io.ids->data)[1] = 2;
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::abort_re("ssm_scan: state slot 2 of sequence 1"));
        ((int32_t *) io.ids->data)[1] = -1;
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::abort_re("ssm_scan: state slot -1"));
    }
    {
        // several snapshots of a per-element decay
        kh::runner    r;
        scan_io       io = make_scan(r.ctx, c, 1);
        dade_tensor * A1 = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.d_state, c.n_head);
        kh::fill_uniform(A1, 3);
        io.out->src[3] = A1;
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::assert_re("src3->ne[0] == 1 || K == 1"));
    }
    {
        // groups that do not divide the heads
        scan_case c2 = c;
        c2.n_group   = 4;
        kh::runner r;
        scan_io    io = make_scan(r.ctx, c2, 1);
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::assert_re("nh % ng == 0"));
    }
    {
        // a destination sized for another snapshot count
        kh::runner r;
        scan_io    io     = make_scan(r.ctx, c, 1);
        io.out->op_params[0] = 3;
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out),
                     kh::assert_re("dade_nelements(x) + K * nc * nr * nh * ns == dade_nelements(dst)"));
        io.out->op_params[0] = 0;
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::assert_re("K >= 1"));
    }
    {
        kh::runner    r;
        dade_tensor * sx = dade_new_tensor_3d(r.ctx, DADE_TYPE_F16, 5, 4, 1);
        dade_tensor * w  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 4);
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_ssm_conv(r.ctx, sx, w)), kh::abort_re("fatal error"));
    }
}

// ---------------------------------------------------------------------------
// Linear-attention recurrences
// ---------------------------------------------------------------------------

enum class lin_kind { wkv6, gla, wkv7 };

struct lin_case {
    lin_kind kind;
    int64_t  S, H, T, N;
};

struct lin_io {
    std::vector<dade_tensor *> in; // per-token inputs in source order
    dade_tensor *              tf = nullptr;
    dade_tensor *              state;
    dade_tensor *              out;
    float                      scale = 0.75f;
};

lin_io make_lin(struct dade_context * ctx, const lin_case & c, uint32_t seed) {
    lin_io     io;
    const int  n_in = c.kind == lin_kind::wkv7 ? 6 : 4;
    for (int k = 0; k < n_in; ++k) {
        dade_tensor * t = dade_new_tensor_3d(ctx, DADE_TYPE_F32, c.S, c.H, c.T);
        kh::fill_uniform(t, seed + k, -0.5f, 0.5f);
        io.in.push_back(t);
    }
    io.state = dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.S * c.S * c.H, c.N);
    kh::fill_uniform(io.state, seed + 20, -0.5f, 0.5f);
    switch (c.kind) {
        case lin_kind::wkv6:
            // k, v, r, td (decay factors in (0.5, 1))
            kh::fill_uniform(io.in[3], seed + 3, 0.5f, 1.0f);
            io.tf = dade_new_tensor_2d(ctx, DADE_TYPE_F32, c.S, c.H);
            kh::fill_uniform(io.tf, seed + 30);
            io.out = dade_rwkv_wkv6(ctx, io.in[0], io.in[1], io.in[2], io.tf, io.in[3], io.state);
            break;
        case lin_kind::gla:
            // k, v, q, g (gates in (0.5, 1))
            kh::fill_uniform(io.in[3], seed + 3, 0.5f, 1.0f);
            io.out = dade_gated_linear_attn(ctx, io.in[0], io.in[1], io.in[2], io.in[3], io.state, io.scale);
            break;
        case lin_kind::wkv7:
            // r, w (decay factors), k, v, a, b
            kh::fill_uniform(io.in[1], seed + 1, 0.5f, 1.0f);
            kh::fill_uniform(io.in[4], seed + 4, -0.1f, 0.1f);
            kh::fill_uniform(io.in[5], seed + 5, -0.1f, 0.1f);
            io.out = dade_rwkv_wkv7(ctx, io.in[0], io.in[1], io.in[2], io.in[3], io.in[4], io.in[5], io.state);
            break;
    }
    return io;
}

std::vector<double> ref_lin(const lin_case & c, const lin_io & io) {
    const int64_t S = c.S, H = c.H, T = c.T, N = c.N, C = S * H, per = T / N;
    std::vector<double> y(C * T, 0.0), st(S * C * N);
    auto in = [&](int k, int64_t t, int64_t h, int64_t i) { return (double) k3::f(io.in[k])[(t * H + h) * S + i]; };
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t e = 0; e < S * C; ++e) {
            st[n * S * C + e] = k3::f(io.state)[n * S * C + e];
        }
    }
    for (int64_t t = 0; t < T; ++t) {
        const int64_t n = t / per;
        for (int64_t h = 0; h < H; ++h) {
            double * P = st.data() + n * S * C + h * S * S;
            double * yt = y.data() + (t * H + h) * S;
            if (c.kind == lin_kind::wkv6) { // k, v, r, td; P[key][value]
                for (int64_t i = 0; i < S; ++i)
                    for (int64_t j = 0; j < S; ++j) {
                        const double kv = in(0, t, h, i) * in(1, t, h, j);
                        yt[j] += in(2, t, h, i) * (kv * k3::f(io.tf)[h * S + i] + P[i * S + j]);
                        P[i * S + j] = in(3, t, h, i) * P[i * S + j] + kv;
                    }
            } else if (c.kind == lin_kind::gla) { // k, v, q, g
                for (int64_t i = 0; i < S; ++i)
                    for (int64_t j = 0; j < S; ++j) {
                        P[i * S + j] = in(3, t, h, i) * P[i * S + j] + in(0, t, h, i) * in(1, t, h, j);
                        yt[j] += P[i * S + j] * io.scale * in(2, t, h, i);
                    }
            } else { // r, w, k, v, a, b; P[value][key]
                for (int64_t i = 0; i < S; ++i) {
                    double sa = 0;
                    for (int64_t j = 0; j < S; ++j) sa += in(4, t, h, j) * P[i * S + j];
                    double acc = 0;
                    for (int64_t j = 0; j < S; ++j) {
                        P[i * S + j] = P[i * S + j] * in(1, t, h, j) + in(3, t, h, i) * in(2, t, h, j) + sa * in(5, t, h, j);
                        acc += in(0, t, h, j) * P[i * S + j];
                    }
                    yt[i] = acc;
                }
            }
        }
    }
    y.insert(y.end(), st.begin(), st.end());
    return y;
}

std::string lin_name(const lin_case & c) {
    const char * k = c.kind == lin_kind::wkv6 ? "wkv6" : (c.kind == lin_kind::gla ? "gla" : "wkv7");
    return std::string(k) + " S=" + std::to_string(c.S) + " H=" + std::to_string(c.H) + " T=" + std::to_string(c.T) +
           " N=" + std::to_string(c.N);
}

TEST(KernelsLinearAttention, MatchesSequentialReference) {
    const lin_case cases[] = {
        { lin_kind::wkv6, 8, 2, 4, 2 },  { lin_kind::wkv6, 5, 3, 3, 1 },  { lin_kind::wkv6, 16, 1, 6, 3 },
        { lin_kind::gla, 8, 2, 4, 2 },   { lin_kind::gla, 7, 5, 2, 1 },   { lin_kind::gla, 12, 3, 6, 2 },
        { lin_kind::wkv7, 32, 2, 4, 2 }, { lin_kind::wkv7, 64, 1, 3, 1 }, { lin_kind::wkv7, 32, 3, 6, 3 },
    };
    int n = 0;
    for (const auto & c : cases) {
        kh::runner r;
        lin_io     io = make_lin(r.ctx, c, 100 * ++n);
        r.compute_all(io.out);
        k3::expect_close(k3::f(io.out), ref_lin(c, io), 1e-5, 1e-4, lin_name(c));
    }
}

// The WKV-7 row's fused multiply-add form (where the processor has AVX2
// and FMA) stores the portable form's bits, outputs and states, over
// several tokens of several sequences (the state updated in place after
// each sequence's first token): one rounding per product and fused
// multiply-add, the dot products in dade_vec_dot_f32's order.
TEST(KernelsLinearAttention, Wkv7VectorFormStoresPortableBits) {
    const lin_case cases[] = { { lin_kind::wkv7, 32, 2, 4, 2 }, { lin_kind::wkv7, 64, 3, 1, 1 },
                               { lin_kind::wkv7, 96, 1, 6, 3 } };
    for (const auto & c : cases) {
        std::vector<uint8_t> bits[2];
        for (int form = 0; form < 2; ++form) {
            dade_ops_force_portable(form == 1);
            kh::runner r;
            lin_io     io = make_lin(r.ctx, c, 77);
            bits[form]    = r.compute_all(io.out);
        }
        dade_ops_force_portable(false);
        EXPECT_TRUE(bits[0] == bits[1]) << "best form differs from the portable form: " << lin_name(c);
    }
}

TEST(KernelsLinearAttention, EdgeCases) {
    {
        // one token, zero state, tf = 1: y[j] = sum_i r_i k_i v_j and the new
        // state is k (x) v
        lin_case   c = { lin_kind::wkv6, 4, 1, 1, 1 };
        kh::runner r;
        lin_io     io = make_lin(r.ctx, c, 3);
        memset(io.state->data, 0, dade_nbytes(io.state));
        for (int i = 0; i < 4; ++i) k3::f(io.tf)[i] = 1.0f;
        r.compute_all(io.out);
        double rk = 0;
        for (int i = 0; i < 4; ++i) rk += (double) k3::f(io.in[2])[i] * k3::f(io.in[0])[i];
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(k3::f(io.out)[j], rk * k3::f(io.in[1])[j], 1e-6);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(k3::f(io.out)[4 + i * 4 + j], k3::f(io.in[0])[i] * k3::f(io.in[1])[j]);
            }
        }
    }
    {
        // two sequences of two tokens: the third token starts from the second
        // sequence's source state (the reference restarts there; a kernel that
        // carried the state on would differ)
        lin_case   c = { lin_kind::gla, 4, 1, 4, 2 };
        kh::runner r;
        lin_io     io = make_lin(r.ctx, c, 9);
        r.compute_all(io.out);
        k3::expect_close(k3::f(io.out), ref_lin(c, io), 1e-6, 1e-5, "gla two sequences");
    }
}

TEST(KernelsLinearAttention, ChainedCallsEqualOneCall) {
    for (lin_kind kind : { lin_kind::wkv6, lin_kind::gla, lin_kind::wkv7 }) {
        const int64_t S = kind == lin_kind::wkv7 ? 32 : 6, H = 2, T = 5, T1 = 2;
        lin_case      full = { kind, S, H, T, 1 };
        kh::runner    rf;
        lin_io        f = make_lin(rf.ctx, full, 41);
        rf.compute_all(f.out);

        auto part = [&](kh::runner & r, int64_t t0, int64_t nt, const float * state) {
            lin_case c = full;
            c.T        = nt;
            lin_io io  = make_lin(r.ctx, c, 41);
            for (size_t k = 0; k < io.in.size(); ++k) {
                memcpy(io.in[k]->data, k3::f(f.in[k]) + t0 * S * H, dade_nbytes(io.in[k]));
            }
            if (io.tf) memcpy(io.tf->data, f.tf->data, dade_nbytes(f.tf));
            memcpy(io.state->data, state, dade_nbytes(io.state));
            r.compute_all(io.out);
            return io;
        };
        kh::runner r1, r2;
        lin_io     a = part(r1, 0, T1, k3::f(f.state));
        lin_io     b = part(r2, T1, T - T1, k3::f(a.out) + S * H * T1);
        const size_t tok = S * H * sizeof(float);
        EXPECT_EQ(0, memcmp(k3::f(f.out), k3::f(a.out), T1 * tok)) << lin_name(full);
        EXPECT_EQ(0, memcmp(k3::f(f.out) + S * H * T1, k3::f(b.out), (T - T1) * tok)) << lin_name(full);
        EXPECT_EQ(0, memcmp(k3::f(f.out) + S * H * T, k3::f(b.out) + S * H * (T - T1), S * tok)) << lin_name(full);
    }
}

TEST(KernelsLinearAttentionDeath, Refusals) {
    {
        // C = 100 channels over 3 heads
        lin_case      c = { lin_kind::wkv6, 50, 2, 2, 1 };
        kh::runner    r;
        lin_io        io = make_lin(r.ctx, c, 1);
        dade_tensor * v3 = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 10, 3, 2);
        io.out->src[1]   = v3;
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::assert_re("f.C % HEADS == 0"));
    }
    for (lin_kind kind : { lin_kind::wkv6, lin_kind::gla, lin_kind::wkv7 }) {
        // three tokens cannot be split into two sequences
        lin_case   c = { kind, kind == lin_kind::wkv7 ? 32 : 4, 1, 3, 2 };
        kh::runner r;
        lin_io     io = make_lin(r.ctx, c, 1);
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::assert_re("f.T % f.N == 0")) << lin_name(c);
    }
    {
        lin_case   c = { lin_kind::wkv7, 16, 2, 2, 1 };
        kh::runner r;
        lin_io     io = make_lin(r.ctx, c, 1);
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::assert_re("f.S % 32 == 0"));
    }
    {
        // a bonus vector shorter than the channels
        lin_case      c = { lin_kind::wkv6, 4, 2, 2, 1 };
        kh::runner    r;
        lin_io        io = make_lin(r.ctx, c, 1);
        io.out->src[3]   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out),
                     kh::assert_re("tf->type == DADE_TYPE_F32 && dade_is_contiguous(tf) && dade_nelements(tf) == f.C"));
    }
}

// ---------------------------------------------------------------------------
// GATED_DELTA_NET
// ---------------------------------------------------------------------------

struct gdn_case {
    int64_t S, H, T, N, Hq, Nq;
    bool    gate_per_channel;
    int     K;
};

struct gdn_io {
    dade_tensor *q, *k, *v, *g, *beta, *state, *out;
};

gdn_io make_gdn(struct dade_context * ctx, const gdn_case & c, uint32_t seed) {
    gdn_io io;
    io.q     = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.S, c.Hq, c.T, c.Nq);
    io.k     = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.S, c.Hq, c.T, c.Nq);
    io.v     = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.S, c.H, c.T, c.N);
    io.g     = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.gate_per_channel ? c.S : 1, c.H, c.T, c.N);
    io.beta  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, c.H, c.T, c.N);
    io.state = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.S, c.S, c.H, c.N);
    kh::fill_uniform(io.q, seed + 1);
    kh::fill_uniform(io.k, seed + 2, -0.3f, 0.3f);
    kh::fill_uniform(io.v, seed + 3);
    kh::fill_uniform(io.g, seed + 4, -0.5f, 0.0f);
    kh::fill_uniform(io.beta, seed + 5, 0.0f, 1.0f);
    kh::fill_uniform(io.state, seed + 6, -0.5f, 0.5f);
    io.out = dade_gated_delta_net(ctx, io.q, io.k, io.v, io.g, io.beta, io.state, c.K);
    return io;
}

std::vector<double> ref_gdn(const gdn_case & c, const gdn_io & io) {
    const int64_t S = c.S, H = c.H, T = c.T, N = c.N;
    std::vector<double> y(S * H * T * N);
    std::vector<double> blocks(c.K * N * H * S * S, NAN);
    for (int64_t n = 0; n < N; ++n)
        for (int64_t h = 0; h < H; ++h) {
            std::vector<double> W(S * S);
            for (int64_t m = 0; m < S; ++m)
                for (int64_t j = 0; j < S; ++j) W[m * S + j] = at4(io.state, j, m, h, n);
            for (int64_t t = 0; t < T; ++t) {
                const int64_t hq = h % c.Hq, nq = n / (N / c.Nq);
                for (int64_t m = 0; m < S; ++m)
                    for (int64_t j = 0; j < S; ++j)
                        W[m * S + j] *= std::exp((double) at4(io.g, c.gate_per_channel ? j : 0, h, t, n));
                std::vector<double> delta(S);
                for (int64_t m = 0; m < S; ++m) {
                    double d = 0;
                    for (int64_t j = 0; j < S; ++j) d += W[m * S + j] * at4(io.k, j, hq, t, nq);
                    delta[m] = at4(io.beta, 0, h, t, n) * (at4(io.v, m, h, t, n) - d);
                }
                for (int64_t m = 0; m < S; ++m)
                    for (int64_t j = 0; j < S; ++j) W[m * S + j] += delta[m] * at4(io.k, j, hq, t, nq);
                for (int64_t m = 0; m < S; ++m) {
                    double d = 0;
                    for (int64_t j = 0; j < S; ++j) d += W[m * S + j] * at4(io.q, j, hq, t, nq);
                    y[((n * T + t) * H + h) * S + m] = d / std::sqrt((double) S);
                }
                const int64_t O = T - 1 - t;
                if (O < c.K) {
                    std::copy(W.begin(), W.end(), blocks.begin() + ((O * N + n) * H + h) * S * S);
                }
            }
        }
    y.insert(y.end(), blocks.begin(), blocks.end());
    return y;
}

TEST(KernelsGatedDeltaNet, MatchesSequentialReference) {
    const gdn_case cases[] = {
        { 8, 2, 3, 1, 2, 1, false, 1 },
        { 8, 2, 3, 2, 2, 2, true, 1 },
        // q and k with half the heads and one sequence for two
        { 6, 4, 2, 2, 2, 1, false, 1 },
        // 40 columns: 32 in lanes, 8 one by one
        { 40, 1, 2, 1, 1, 1, true, 1 },
        // snapshots: K = 3 over 5 tokens, and over 1 token
        { 4, 3, 5, 2, 3, 2, false, 3 },
        { 4, 1, 1, 1, 1, 1, true, 3 },
        // one head over many threads: its rows split into blocks, the last
        // one short, with and without snapshots
        { 64, 1, 3, 1, 1, 1, false, 2 },
        { 33, 1, 2, 1, 1, 1, true, 1 },
    };
    int n = 0;
    for (const auto & c : cases) {
        kh::runner r;
        gdn_io     io = make_gdn(r.ctx, c, 50 * ++n);
        r.compute_all(io.out);
        expect_scan(k3::f(io.out), ref_gdn(c, io), "gated_delta_net case " + std::to_string(n));
    }
}

TEST(KernelsGatedDeltaNet, EdgeCases) {
    // g = 0, beta = 1, zero state: after one token W = v (x) k and
    // y = (k . q) v / sqrt(S)
    gdn_case   c = { 4, 1, 1, 1, 1, 1, false, 1 };
    kh::runner r;
    gdn_io     io = make_gdn(r.ctx, c, 1);
    memset(io.g->data, 0, dade_nbytes(io.g));
    k3::f(io.beta)[0] = 1.0f;
    memset(io.state->data, 0, dade_nbytes(io.state));
    r.compute_all(io.out);
    double kq = 0;
    for (int j = 0; j < 4; ++j) kq += (double) k3::f(io.k)[j] * k3::f(io.q)[j];
    for (int m = 0; m < 4; ++m) {
        EXPECT_NEAR(k3::f(io.out)[m], kq * k3::f(io.v)[m] / 2.0, 1e-6);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(k3::f(io.out)[4 + m * 4 + j], k3::f(io.v)[m] * k3::f(io.k)[j]);
        }
    }

    // beta = 0 with a gate per key channel: the state only decays,
    // M[m][j] exp(g[j]), and the output reads the decayed state
    gdn_case   cb = { 4, 1, 1, 1, 1, 1, true, 1 };
    kh::runner rb;
    gdn_io     iob = make_gdn(rb.ctx, cb, 3);
    k3::f(iob.beta)[0] = 0.0f;
    rb.compute_all(iob.out);
    for (int m = 0; m < 4; ++m) {
        double y = 0;
        for (int j = 0; j < 4; ++j) {
            const double w = (double) k3::f(iob.state)[m * 4 + j] * std::exp((double) k3::f(iob.g)[j]);
            EXPECT_NEAR(k3::f(iob.out)[4 + m * 4 + j], w, 1e-6) << "state " << m << ", " << j;
            y += w * k3::f(iob.q)[j];
        }
        EXPECT_NEAR(k3::f(iob.out)[m], y / 2.0, 1e-6) << "output " << m;
    }

    // a scalar gate of -infinity clears the state before the delta step
    gdn_case   c2 = { 4, 1, 1, 1, 1, 1, false, 1 };
    kh::runner r2;
    gdn_io     io2 = make_gdn(r2.ctx, c2, 2);
    k3::f(io2.g)[0] = -INFINITY;
    r2.compute_all(io2.out);
    memset(io2.state->data, 0, dade_nbytes(io2.state));
    k3::expect_close(k3::f(io2.out), ref_gdn(c2, io2), 1e-6, 1e-5, "gate -inf");
}

TEST(KernelsGatedDeltaNet, ChainedCallsEqualOneCall) {
    const int64_t S = 5, H = 2, T = 4, T1 = 3, N = 2;
    for (bool per_channel : { false, true }) {
        gdn_case   full = { S, H, T, N, H, N, per_channel, 1 };
        kh::runner rf;
        gdn_io     f = make_gdn(rf.ctx, full, 8);
        rf.compute_all(f.out);

        auto part = [&](kh::runner & r, int64_t t0, int64_t nt, const float * state) {
            gdn_case c = full;
            c.T        = nt;
            gdn_io io  = make_gdn(r.ctx, c, 8);
            for (auto pr : { std::make_pair(io.q, f.q), std::make_pair(io.k, f.k), std::make_pair(io.v, f.v),
                             std::make_pair(io.g, f.g), std::make_pair(io.beta, f.beta) }) {
                kh::for_each_index(pr.first, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    kh::set(pr.first, at4(pr.second, i0, i1, t0 + i2, i3), i0, i1, i2, i3);
                });
            }
            memcpy(io.state->data, state, dade_nbytes(io.state));
            r.compute_all(io.out);
            return io;
        };
        kh::runner r1, r2;
        gdn_io     a = part(r1, 0, T1, k3::f(f.state));
        gdn_io     b = part(r2, T1, T - T1, k3::f(a.out) + S * H * T1 * N);
        for (int64_t n = 0; n < N; ++n)
            for (int64_t t = 0; t < T; ++t) {
                const float * want = k3::f(f.out) + (n * T + t) * H * S;
                const float * got  = t < T1 ? k3::f(a.out) + (n * T1 + t) * H * S
                                            : k3::f(b.out) + (n * (T - T1) + t - T1) * H * S;
                EXPECT_EQ(0, memcmp(want, got, H * S * sizeof(float))) << "seq " << n << " token " << t;
            }
        EXPECT_EQ(0, memcmp(k3::f(f.out) + S * H * T * N, k3::f(b.out) + S * H * (T - T1) * N,
                            S * S * H * N * sizeof(float)));
    }
}

// The vector forms of the row routines (AVX-512 where the processor has it,
// AVX2 under the limit, portable when forced) store the portable form's bits
// at 1, 2, 3 and 8 threads. State sizes cover whole 16- and 8-lane blocks,
// an 8-lane block after the 16-lane ones, masked and one-by-one tails and a
// size below one block; both gate kinds and snapshots.
TEST(KernelsGatedDeltaNet, VectorFormsStorePortableBits) {
    struct form_case {
        int64_t S;
        bool    per_channel;
        int     K;
    };
    const form_case cases[] = { { 1, true, 1 },   { 3, true, 1 },   { 8, true, 1 },   { 13, true, 2 },
                                { 16, false, 1 }, { 24, true, 1 },  { 29, true, 1 },  { 40, false, 3 },
                                { 64, true, 1 },  { 67, true, 1 },  { 128, true, 2 } };
    for (const auto & fc : cases) {
        const gdn_case       c = { fc.S, 3, 3, 2, 3, 2, fc.per_channel, fc.K };
        std::vector<uint8_t> bits[3];
        for (int form = 0; form < 3; ++form) {
            dade_gated_delta_net_limit_to_avx2(form == 1);
            dade_ops_force_portable(form == 2);
            kh::runner r;
            gdn_io     io = make_gdn(r.ctx, c, 7);
            bits[form]    = r.compute_all(io.out);
        }
        dade_gated_delta_net_limit_to_avx2(false);
        dade_ops_force_portable(false);
        const std::string what = "S " + std::to_string(fc.S) + (fc.per_channel ? " per-channel" : " scalar") +
                                 " gate, K " + std::to_string(fc.K);
        EXPECT_TRUE(bits[0] == bits[2]) << "best form differs from the portable form: " << what;
        EXPECT_TRUE(bits[1] == bits[2]) << "AVX2 form differs from the portable form: " << what;
    }
}

TEST(KernelsGatedDeltaNetDeath, Refusals) {
    {
        // three sequences of v cannot share two sequences of q and k in blocks
        gdn_case   c = { 4, 1, 1, 3, 1, 2, false, 1 };
        kh::runner r;
        gdn_io     io = make_gdn(r.ctx, c, 1);
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out),
                     kh::assert_re("N % src_q->ne[3] == 0 && N % src_k->ne[3] == 0"));
    }
    {
        // a work buffer smaller than every thread's scratch
        gdn_case   c = { 16, 1, 1, 1, 1, 1, false, 2 };
        kh::runner r;
        gdn_io     io = make_gdn(r.ctx, c, 1);
        EXPECT_DEATH(
            {
                kh::run_opts o;
                o.work_size = 16 * 4;
                r.compute(io.out, 1, o);
            },
            kh::assert_re("params->wsize >= (size_t) (params->nth * region + 16) * sizeof(float)"));
    }
    {
        kh::runner    r;
        gdn_case      c  = { 4, 1, 1, 1, 1, 1, false, 1 };
        gdn_io        io = make_gdn(r.ctx, c, 1);
        io.out->src[0]   = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 4, 1, 1, 1);
        EXPECT_DEATH(kh::compute_once(r.ctx, io.out), kh::abort_re("fatal error"));
    }
}

// ---------------------------------------------------------------------------
// SOLVE_TRI
// ---------------------------------------------------------------------------

TEST(KernelsSolveTri, MatchesForwardSubstitution) {
    struct tri_case {
        int64_t n, k, b2, b3;
    };
    const tri_case cases[] = { { 1, 1, 1, 1 }, { 5, 3, 2, 1 }, { 8, 1, 1, 3 }, { 17, 6, 2, 2 } };
    for (const auto & c : cases) {
        kh::runner    r;
        dade_tensor * a = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.n, c.n, c.b2, c.b3);
        dade_tensor * b = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.k, c.n, c.b2, c.b3);
        kh::fill_uniform(a, 1, -0.5f, 0.5f);
        kh::fill_uniform(b, 2);
        // a dominant diagonal; the upper triangle holds NaN, which must never be read
        kh::for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            if (i0 == i1) kh::set(a, 1.5f + 0.1f * (float) i0, i0, i1, i2, i3);
            if (i0 > i1) kh::set(a, NAN, i0, i1, i2, i3);
        });
        dade_tensor * x = dade_solve_tri(r.ctx, a, b, true, true, false);
        r.compute_all(x);

        std::vector<double> want;
        for (int64_t i3 = 0; i3 < c.b3; ++i3)
            for (int64_t i2 = 0; i2 < c.b2; ++i2) {
                std::vector<double> X(c.n * c.k);
                for (int64_t j = 0; j < c.n; ++j)
                    for (int64_t col = 0; col < c.k; ++col) {
                        double s = 0;
                        for (int64_t p = 0; p < j; ++p) s += (double) at4(a, p, j, i2, i3) * X[p * c.k + col];
                        X[j * c.k + col] = (at4(b, col, j, i2, i3) - s) / at4(a, j, j, i2, i3);
                    }
                want.insert(want.end(), X.begin(), X.end());
            }
        k3::expect_close(k3::f(x), want, 1e-6, 1e-5, "solve_tri " + k3::shape(b));
    }
}

TEST(KernelsSolveTri, KnownValues) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 2);
    dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 1, 2);
    const float   av[] = { 2, 0, 1, 4 }, bv[] = { 2, 5 };
    memcpy(a->data, av, sizeof(av));
    memcpy(b->data, bv, sizeof(bv));
    dade_tensor * x = dade_solve_tri(r.ctx, a, b, true, true, false);
    r.compute_all(x);
    EXPECT_EQ(k3::f(x)[0], 1.0f);
    EXPECT_EQ(k3::f(x)[1], 1.0f);

    // the identity returns B
    kh::runner    r2;
    dade_tensor * id = dade_new_tensor_2d(r2.ctx, DADE_TYPE_F32, 3, 3);
    dade_tensor * b2 = dade_new_tensor_2d(r2.ctx, DADE_TYPE_F32, 4, 3);
    kh::fill(id, [](int64_t i) { return i % 4 == 0 ? 1.0f : 0.0f; });
    kh::fill_uniform(b2, 3);
    dade_tensor * x2 = dade_solve_tri(r2.ctx, id, b2, true, true, false);
    r2.compute_all(x2);
    EXPECT_EQ(0, memcmp(x2->data, b2->data, dade_nbytes(b2)));
}

TEST(KernelsSolveTriDeath, Refusals) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 3);
    dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 3);
    dade_tensor * x = dade_solve_tri(r.ctx, a, b, true, true, false);
    x->src[0]       = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 3);
    EXPECT_DEATH(kh::compute_once(r.ctx, x), kh::assert_re("ne00 == ne01"));
    // a square A with more equations than B has rows
    x->src[0] = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 4);
    EXPECT_DEATH(kh::compute_once(r.ctx, x), kh::assert_re("ne11 == ne01"));
}

} // namespace

}  // namespace test_kernels3_seq
