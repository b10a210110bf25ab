// Seat state on real stages over the tiny ROdIV model (attention only) and
// the Qwen3.5 kit row (delta-net layers and one attention layer, a hybrid
// memory): the portable image's layout, the buffer, stream and sink forms
// against one another, every refusal with its status and text, a failed
// import or restore that must leave a fresh seat (checked by the logits of a
// run from position 0 against a seat that began anew), and the size
// figures against the growth of the exported image.
//
// The image layout the corruption cases walk is read here from the bytes
// themselves (counts, types and row sizes as the memories write them), not
// from the memories' code.
#include "stage_context.h"
#include "stage_state_io.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_stage_state {

namespace {

using Bytes = std::vector<uint8_t>;

std::string err() {
    return dudavo_get_error();
}

std::string model_path(const std::string & arch) {
    const std::string p = ::testing::TempDir() + "stage_state_" + arch + ".gguf";
    static std::vector<std::string> written;
    for (const auto & w : written) {
        if (w == p) {
            return p;
        }
    }
    gguf_test_files::TinyModel m;
    if (arch != "rodiv") {
        m = gguf_test_files::tiny_arch_row(arch);
    } else {
        m.n_layer = 4;
    }
    m.weight_scale = 0.3f;
    EXPECT_TRUE(gguf_test_files::write_tiny_model(p, m));
    written.push_back(p);
    return p;
}

struct Stage {
    dudavo_context * s = nullptr;
    ~Stage() { dudavo_destroy(s); }
};

dudavo_context * create(const std::string & arch, int seats, int start = 0, int end = 0, bool last = true,
                        int hot_window = 0) {
    const std::string path = model_path(arch);
    dudavo_params     p{};
    p.model_path      = path.c_str();
    p.layer_start     = start;
    p.layer_end       = end;
    p.is_first_stage  = 1;
    p.is_last_stage   = last;
    p.n_ctx           = 256;
    p.n_gpu_layers    = -1;
    p.flash_attn_type = -1;
    p.type_k = p.type_v = -1;
    p.kv_hot_window     = hot_window;
    dudavo_context * s  = dudavo_create_seats(&p, seats, 0);
    EXPECT_NE(s, nullptr) << err();
    return s;
}

std::vector<int32_t> prompt(int n) {
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back(1 + (i * 7) % 30);
    }
    return ids;
}

// Runs ids on the selected seat from position pos; the output rows.
std::vector<float> run(dudavo_context * s, const std::vector<int32_t> & ids, int pos) {
    const int            width = s->is_last_stage ? dudavo_vocab_size(s) : dudavo_hidden_size(s);
    std::vector<float>   out((size_t) width * ids.size());
    std::vector<int32_t> positions;
    for (size_t i = 0; i < ids.size(); ++i) {
        positions.push_back(pos + (int) i);
    }
    EXPECT_EQ(dudavo_eval_tokens(s, ids.data(), (int32_t) ids.size(), positions.data(), 1, out.data(),
                                 (int32_t) out.size()),
              DUDAVO_OK)
        << err();
    return out;
}

void expect_near(const std::vector<float> & a, const std::vector<float> & b, float tol, const std::string & what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i], b[i], tol) << what << " at " << i;
    }
}

// A seat that began on `seat` and ran n tokens of the prompt.
void fill_seat(dudavo_context * s, int seat, int n) {
    ASSERT_EQ(dudavo_select_seq(s, seat), DUDAVO_OK);
    ASSERT_EQ(dudavo_begin_generation(s, 7, 1), DUDAVO_OK);
    run(s, prompt(n), 0);
}

Bytes export_buffer(dudavo_context * s) {
    uint64_t size = 0;
    EXPECT_EQ(dudavo_state_export_size(s, 1, &size), DUDAVO_OK) << err();
    Bytes    b((size_t) size);
    uint64_t written = 0;
    EXPECT_EQ(dudavo_state_export(s, b.data(), size, 1, &written), DUDAVO_OK) << err();
    EXPECT_EQ(written, size);
    return b;
}

// Write callback that keeps every piece, or refuses from piece `refuse_at`.
struct Pieces {
    std::vector<Bytes> got;
    int                refuse_at = -1;

    static int take(void * u, const uint8_t * data, size_t n) {
        Pieces & p = *static_cast<Pieces *>(u);
        if ((int) p.got.size() == p.refuse_at) {
            return 0;
        }
        p.got.emplace_back(data, data + n);
        return 1;
    }
    Bytes joined() const {
        Bytes all;
        for (const auto & b : got) {
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
};

// Read callback over bytes, refusing once `stop_after` bytes were handed out.
struct Source {
    const Bytes * bytes;
    size_t        at         = 0;
    size_t        stop_after = SIZE_MAX;
    int           calls      = 0;

    static int give(void * u, uint8_t * dst, size_t n) {
        Source & s = *static_cast<Source *>(u);
        ++s.calls;
        if (s.at + n > s.stop_after || s.at + n > s.bytes->size()) {
            return 0;
        }
        memcpy(dst, s.bytes->data() + s.at, n);
        s.at += n;
        return 1;
    }
};

uint32_t u32_at(const Bytes & b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

uint64_t u64_at(const Bytes & b, size_t at) {
    uint64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
}

void put_u32(Bytes & b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

// Places in an image of seat 0 (its KV cells in the first stream), read
// from the image: the attention section's stream count, the first stream's
// cell count, the first cell's position and sequence count, the layer
// count, the first key row's type and row size, and where the section
// ends (where a hybrid memory's recurrent section begins).
struct Layout {
    size_t n_stream, cell_count, first_pos, first_n_seq, n_layer, k_type, k_row, end;
    std::vector<size_t> meta; // every 4-byte word that is not tensor data
};

void words(std::vector<size_t> & out, size_t from, size_t to) {
    for (size_t at = from; at < to; at += 4) {
        out.push_back(at);
    }
}

Layout read_layout(const Bytes & b, bool cell_ext) {
    Layout         l{};
    const size_t   cell_bytes = 12 + (cell_ext ? 12 : 0);
    size_t         at         = 8;
    words(l.meta, 0, 12);
    l.n_stream                = at;
    const uint32_t streams    = u32_at(b, at);
    at += 4;
    for (uint32_t s = 0; s < streams; ++s) {
        const uint32_t cells = u32_at(b, at);
        if (s == 0) {
            l.cell_count  = at;
            l.first_pos   = at + 4;
            l.first_n_seq = at + 8;
        }
        words(l.meta, at, at + 4);
        at += 4;
        if (cells == 0) {
            continue;
        }
        words(l.meta, at, at + (size_t) cells * cell_bytes + 16);
        at += (size_t) cells * cell_bytes;
        const uint32_t v_trans = u32_at(b, at);
        const uint32_t layers  = u32_at(b, at + 4);
        if (s == 0) {
            l.n_layer = at + 4;
        }
        at += 16;
        for (uint32_t i = 0; i < layers; ++i) {
            if (s == 0 && i == 0) {
                l.k_type = at;
                l.k_row  = at + 4;
            }
            words(l.meta, at, at + 12);
            at += 12 + (size_t) (u64_at(b, at + 4) * cells);
        }
        for (uint32_t i = 0; i < layers; ++i) {
            words(l.meta, at, at + 12);
            if (!v_trans) {
                at += 12 + (size_t) (u64_at(b, at + 4) * cells);
            } else {
                at += 12 + (size_t) u32_at(b, at + 4) * u32_at(b, at + 8) * cells;
            }
        }
    }
    l.end = at;
    return l;
}

// ---------------------------------------------------------------------------

TEST(StageState, ImageLayoutBufferStreamAndSinkAgree) {
    for (const char * arch : { "rodiv", "qwen35" }) {
        SCOPED_TRACE(arch);
        Stage st;
        st.s = create(arch, 3);
        ASSERT_NE(st.s, nullptr);
        dudavo_context * s = st.s;
        fill_seat(s, 0, 12);
        const Bytes image = export_buffer(s);
        ASSERT_GT(image.size(), 8u);
        EXPECT_EQ(Bytes(image.begin(), image.begin() + 8), (Bytes{ 0xD8, 0x3C, 0x14, 0xAF, 0, 0, 0, 0 }));

        Pieces   pieces;
        uint64_t written = 0;
        ASSERT_EQ(dudavo_state_export_stream(s, 1, Pieces::take, &pieces, &written), DUDAVO_OK) << err();
        ASSERT_GE(pieces.got.size(), 2u);
        EXPECT_EQ(pieces.got[0], (Bytes{ 0xD8, 0x3C, 0x14, 0xAF }));
        EXPECT_EQ(pieces.got[1], (Bytes{ 0, 0, 0, 0 }));
        EXPECT_EQ(written, image.size());
        EXPECT_EQ(pieces.joined(), image);

        // The sink's pieces, each tensor reference replaced by the bytes
        // fetched for it, are the same image.
        struct Sink {
            Bytes image;
            int   refs = 0;
        } sink;
        dudavo_state_sink rec{ &sink,
                               [](void * u, const uint8_t * d, size_t n) {
                                   auto & k = *static_cast<Sink *>(u);
                                   k.image.insert(k.image.end(), d, d + n);
                                   return 1;
                               },
                               [](void * u, const char * name, const dade_tensor * t, uint64_t off, uint64_t n) {
                                   auto & k = *static_cast<Sink *>(u);
                                   EXPECT_STREQ(name, dade_get_name(t));
                                   const size_t at = k.image.size();
                                   k.image.resize(at + (size_t) n);
                                   dudavo_state_fetch(t, k.image.data() + at, off, n);
                                   ++k.refs;
                                   return 1;
                               } };
        ASSERT_EQ(dudavo_state_export_sink(s, 1, &rec), DUDAVO_OK) << err();
        EXPECT_GT(sink.refs, 0);
        EXPECT_EQ(sink.image, image);

        // Seat 2's image carries its sequence word; seat 0 takes it.
        fill_seat(s, 2, 12);
        const Bytes from2 = export_buffer(s);
        EXPECT_EQ(u32_at(from2, 4), 2u);
        ASSERT_EQ(dudavo_select_seq(s, 1), DUDAVO_OK);
        ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
        ASSERT_EQ(dudavo_state_import(s, from2.data(), from2.size(), 1), DUDAVO_OK) << err();
        EXPECT_EQ(dudavo_seat_tokens(s), 12);
        const std::vector<int32_t> p16 = prompt(16);
        const std::vector<int32_t> tail(p16.begin() + 12, p16.end());
        const std::vector<float>   there = run(s, tail, 12);
        ASSERT_EQ(dudavo_select_seq(s, 2), DUDAVO_OK);
        const std::vector<float> here = run(s, tail, 12);
        expect_near(there, here, 1e-5f, "image of seat 2 in seat 1");
    }
}

TEST(StageState, TensorPiecesOfAtMostEightMiB) {
    const size_t       n   = 20u << 20;
    dade_init_params   ip  = { dade_tensor_overhead() * 2, nullptr, true };
    dade_context *     ctx = dade_init(ip);
    dade_tensor *      t   = dade_new_tensor_1d(ctx, DADE_TYPE_I8, (int64_t) n);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    Bytes src(n);
    for (size_t i = 0; i < n; ++i) {
        src[i] = (uint8_t) (i * 131 + (i >> 16));
    }
    dade_backend_tensor_set(t, src.data(), 0, n);

    Pieces            pieces;
    StateStreamWriter w(Pieces::take, &pieces);
    w.write_tensor(t, 0, n);
    ASSERT_EQ(pieces.got.size(), 3u);
    EXPECT_EQ(pieces.got[0].size(), 8u << 20);
    EXPECT_EQ(pieces.got[1].size(), 8u << 20);
    EXPECT_EQ(pieces.got[2].size(), 4u << 20);
    EXPECT_EQ(pieces.joined(), src);
    EXPECT_EQ(w.n_bytes(), n);

    // Back in: the same pieces, the tensor refilled.
    Bytes back(n);
    for (size_t i = 0; i < n; ++i) {
        back[i] = (uint8_t) ~src[i];
    }
    Source            from{ &back };
    StateStreamReader r(Source::give, &from, n);
    r.read_tensor(t, 0, n);
    EXPECT_EQ(from.calls, 3);
    Bytes now(n);
    dade_backend_tensor_get(t, now.data(), 0, n);
    EXPECT_EQ(now, back);

    // A range past the declared total is refused before it is asked for.
    Source            short_from{ &back };
    StateStreamReader r2(Source::give, &short_from, n - 1);
    EXPECT_THROW(r2.read_tensor(t, 0, n), std::runtime_error);
    EXPECT_EQ(short_from.calls, 0);

    // A fetch outside the tensor copies nothing.
    uint8_t probe[4] = { 9, 9, 9, 9 };
    dudavo_state_fetch(t, probe, n - 2, 4);
    EXPECT_EQ(probe[0], 9);
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

// Every refusal of the snapshot, buffer, stream and sink operations, on a
// seat of 12 tokens.
TEST(StageState, Refusals) {
    Stage st;
    st.s = create("rodiv", 1);
    ASSERT_NE(st.s, nullptr);
    dudavo_context * s = st.s;
    fill_seat(s, 0, 12);
    const Bytes image = export_buffer(s);
    Bytes       foreign = image;
    put_u32(foreign, 0, 0x12345678u);
    Bytes longer = image;
    longer.push_back(0);

    struct Case {
        const char *         name;
        std::function<int()> call;
        int                  status;
        std::string          text;
        bool                 empties; // an import that must leave the seat empty
    };
    uint64_t written = 77;
    Bytes    out(image.size(), 0xEE);
    Pieces   refuse_first;
    refuse_first.refuse_at = 0;
    Source            reader_stops{ &image };
    reader_stops.stop_after = 100;
    Source            whole{ &longer };
    Source            whole2{ &image };
    Source            foreign_src{ &foreign };
    dudavo_state_sink no_tensor{ nullptr, Pieces::take, nullptr };
    Pieces            sink_pieces;
    dudavo_state_sink tensor_refuses{ &sink_pieces, Pieces::take,
                                      [](void *, const char *, const dade_tensor *, uint64_t, uint64_t) { return 0; } };
    const uint64_t n = image.size();
    const std::string size_text = std::to_string(n);
    const Case cases[] = {
        { "export one byte short", [&] { return dudavo_state_export(s, out.data(), n - 1, 1, &written); }, 5,
          "state_export: out buffer too small", false },
        { "export without out", [&] { return dudavo_state_export(s, nullptr, n, 1, &written); }, 1,
          "state_export: out is required for non-empty state", false },
        { "export without written", [&] { return dudavo_state_export(s, out.data(), n, 1, nullptr); }, 1,
          "state_export: out_written is required", false },
        { "export size without out", [&] { return dudavo_state_export_size(s, 1, nullptr); }, 1,
          "state_export_size: out_size is required", false },
        { "export in another epoch", [&] { return dudavo_state_export(s, out.data(), n, 2, &written); }, 4,
          "eval: session epoch mismatch", false },
        { "import of 0 bytes", [&] { return dudavo_state_import(s, image.data(), 0, 1); }, 1,
          "state_import: portable sequence state cannot be empty", false },
        { "import of 0 bytes, no data", [&] { return dudavo_state_import(s, nullptr, 0, 1); }, 1,
          "state_import: portable sequence state cannot be empty", false },
        { "import without data", [&] { return dudavo_state_import(s, nullptr, n, 1); }, 1,
          "state_import: data is required for non-empty state", false },
        { "import of a foreign image", [&] { return dudavo_state_import(s, foreign.data(), n, 1); }, 6,
          "state_import: rodiv_state_seq_set_data_ext failed", true },
        { "import one byte short", [&] { return dudavo_state_import(s, image.data(), n - 1, 1); }, 6,
          "state_import: rodiv_state_seq_set_data_ext failed", true },
        { "import with a trailing byte", [&] { return dudavo_state_import(s, longer.data(), n + 1, 1); }, 6,
          "state_import: rodiv_state_seq_set_data_ext failed", true },
        { "stream writer refusing the first piece",
          [&] { return dudavo_state_export_stream(s, 1, Pieces::take, &refuse_first, &written); }, 6,
          "state_export_stream: the state writer stopped", false },
        { "stream export without callback",
          [&] { return dudavo_state_export_stream(s, 1, nullptr, nullptr, &written); }, 1,
          "state_export_stream: write and out_written are required", false },
        { "stream import without callback", [&] { return dudavo_state_import_stream(s, 1, nullptr, nullptr, n); },
          1, "state_import_stream: read is required", false },
        { "stream import of 0 bytes", [&] { return dudavo_state_import_stream(s, 1, Source::give, &whole2, 0); }, 1,
          "state_import_stream: portable sequence state cannot be empty", false },
        { "stream of a foreign image",
          [&] { return dudavo_state_import_stream(s, 1, Source::give, &foreign_src, n); }, 6,
          "state_import_stream: wrong sequence state magic", true },
        { "stream declared larger than the image",
          [&] { return dudavo_state_import_stream(s, 1, Source::give, &whole, n + 1); }, 6,
          "state_import_stream: read " + size_text + " of " + std::to_string(n + 1) + " bytes", true },
        { "stream declared smaller than the image",
          [&] { return dudavo_state_import_stream(s, 1, Source::give, &whole2, n - 1); }, 6,
          "state_import_stream: the state stream is shorter than the state", true },
        { "stream reader refusing",
          [&] { return dudavo_state_import_stream(s, 1, Source::give, &reader_stops, n); }, 6,
          "state_import_stream: the state reader stopped", true },
        { "sink without tensor callback", [&] { return dudavo_state_export_sink(s, 1, &no_tensor); }, 1,
          "state_export_sink: a sink with write and write_tensor is required", false },
        { "sink refusing a tensor", [&] { return dudavo_state_export_sink(s, 1, &tensor_refuses); }, 6,
          "state_export_sink: the state writer stopped", false },
        { "save into slot -1", [&] { return dudavo_state_save(s, -1, 1); }, 1, "state_save: slot must be >= 0",
          false },
        { "restore of slot -1", [&] { return dudavo_state_restore(s, -1, 1); }, 1,
          "state_restore: slot must be >= 0", false },
        { "drop of slot -1", [&] { return dudavo_state_drop(s, -1, 1); }, 1, "state_drop: slot must be >= 0", false },
        { "restore of a slot never saved", [&] { return dudavo_state_restore(s, 4, 1); }, 1,
          "state_restore: unknown slot", false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // the seat as it was: 12 tokens, a drafter history noted
        ASSERT_EQ(dudavo_state_import(s, image.data(), n, 1), DUDAVO_OK) << err();
        s->mtp_hidden_valid = true;
        s->mtp_history_rows = 5;
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(err(), c.text);
        if (c.empties) {
            EXPECT_EQ(dudavo_seat_tokens(s), 0);
            EXPECT_FALSE(s->mtp_hidden_valid);
            EXPECT_EQ(s->mtp_history_rows, 0);
        } else if (std::string(c.name).rfind("export", 0) == 0) {
            EXPECT_EQ(dudavo_seat_tokens(s), 12);
            EXPECT_EQ(out, Bytes(image.size(), 0xEE)) << "a refused export wrote into the buffer";
        }
    }
    // The refused writer saw nothing it accepted; written stays 0.
    written = 9;
    EXPECT_EQ(dudavo_state_export_stream(s, 1, Pieces::take, &refuse_first, &written), DUDAVO_ERR_FAILED);
    EXPECT_EQ(written, 0u);

    // Exactly the size succeeds.
    ASSERT_EQ(dudavo_state_import(s, image.data(), n, 1), DUDAVO_OK);
    EXPECT_EQ(dudavo_state_export(s, out.data(), n, 1, &written), DUDAVO_OK);
    EXPECT_EQ(written, n);
    EXPECT_EQ(out, image);

    // Slots: a second save replaces the first; drop of an absent slot is no
    // error; a begin forgets every slot.
    ASSERT_EQ(dudavo_state_save(s, 3, 1), DUDAVO_OK);
    run(s, prompt(14), 12);
    ASSERT_EQ(dudavo_state_save(s, 3, 1), DUDAVO_OK);
    EXPECT_EQ(s->seats[0].snapshots.at(3).size(), export_buffer(s).size());
    ASSERT_EQ(dudavo_state_restore(s, 3, 1), DUDAVO_OK);
    EXPECT_EQ(dudavo_seat_tokens(s), 26);
    EXPECT_EQ(dudavo_state_drop(s, 8, 1), DUDAVO_OK);
    ASSERT_EQ(dudavo_begin_generation(s, 2, 1), DUDAVO_OK);
    EXPECT_EQ(dudavo_state_restore(s, 3, 1), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "state_restore: unknown slot");
    dudavo_reset_state(s);
    EXPECT_EQ(dudavo_state_save(s, 0, 1), DUDAVO_ERR_NO_SESSION);
    EXPECT_EQ(dudavo_state_save(nullptr, 0, 1), DUDAVO_ERR_INVALID);
}

// A damaged image, in any field the memories read, is refused with status 6
// and leaves the seat with no positions and no checkpoints: a run from
// position 0 then gives the logits of a seat that began anew.
TEST(StageState, FailedImportOrRestoreLeavesAFreshSeat) {
    for (const char * arch : { "rodiv", "qwen35" }) {
        SCOPED_TRACE(arch);
        Stage st;
        st.s = create(arch, 2);
        ASSERT_NE(st.s, nullptr);
        dudavo_context * s      = st.s;
        const bool       hybrid = std::string(arch) == "qwen35";
        ASSERT_EQ(dudavo_set_recurrent_checkpoints(s, 4, 0, 1), DUDAVO_OK);
        // seat 1 holds another sequence the failures must not touch
        fill_seat(s, 1, 9);
        const Bytes seat1 = export_buffer(s);
        fill_seat(s, 0, 12);
        const Bytes  image = export_buffer(s);
        const Layout l     = read_layout(image, dudavo_n_pos_per_embd(s) > 1);
        ASSERT_GT(u32_at(image, l.cell_count), 0u);
        const std::vector<int32_t> ids = prompt(4);
        ASSERT_EQ(dudavo_begin_generation(s, 8, 1), DUDAVO_OK);
        const std::vector<float> fresh = run(s, ids, 0);

        struct Damage {
            const char * name;
            size_t       at;
            uint32_t     value;
        };
        std::vector<Damage> damages = {
            { "magic", 0, 0x12345678u },
            { "stream count", l.n_stream, u32_at(image, l.n_stream) + 1 },
            { "cell count past the cache", l.cell_count, 0x7fffffffu },
            { "negative position", l.first_pos, 0xfffffffbu },
            { "two sequences in a cell", l.first_n_seq, 2 },
            { "layer count", l.n_layer, u32_at(image, l.n_layer) + 1 },
            { "key type", l.k_type, 30 },
            { "key row size", l.k_row, u32_at(image, l.k_row) + 2 },
        };
        if (hybrid) {
            const size_t rec_cells = l.end, rec_cell_n = u32_at(image, l.end);
            damages.push_back({ "recurrent cell count", rec_cells, 0x7fffffffu });
            damages.push_back({ "recurrent s layout", rec_cells + 4 + 8 * rec_cell_n, 1 });
            damages.push_back({ "recurrent layer count", rec_cells + 8 + 8 * rec_cell_n, 99 });
            damages.push_back({ "recurrent row type", rec_cells + 12 + 8 * rec_cell_n, 30 });
        }
        auto expect_fresh = [&](const std::string & what) {
            EXPECT_EQ(dudavo_seat_tokens(s), 0) << what;
            EXPECT_TRUE(s->seats[0].checkpoints.empty()) << what;
            EXPECT_FALSE(s->mtp_hidden_valid) << what;
            EXPECT_EQ(s->mtp_history_rows, 0) << what;
            expect_near(run(s, ids, 0), fresh, 1e-6f, what);
            ASSERT_EQ(dudavo_select_seq(s, 1), DUDAVO_OK);
            EXPECT_EQ(export_buffer(s), seat1) << what << ": seat 1 changed";
            ASSERT_EQ(dudavo_select_seq(s, 0), DUDAVO_OK);
        };
        auto prepare = [&] {
            ASSERT_EQ(dudavo_begin_generation(s, 9, 1), DUDAVO_OK);
            run(s, prompt(12), 0);
            s->mtp_hidden_valid = true;
            s->mtp_history_rows = 3;
        };
        for (const Damage & d : damages) {
            Bytes bad = image;
            put_u32(bad, d.at, d.value);
            prepare();
            EXPECT_EQ(dudavo_state_import(s, bad.data(), bad.size(), 1), DUDAVO_ERR_FAILED) << d.name;
            expect_fresh(std::string("import, ") + d.name);
            prepare();
            Source from{ &bad };
            EXPECT_EQ(dudavo_state_import_stream(s, 1, Source::give, &from, bad.size()), DUDAVO_ERR_FAILED) << d.name;
            expect_fresh(std::string("stream, ") + d.name);
            // a damaged snapshot restores no better
            prepare();
            ASSERT_EQ(dudavo_state_save(s, 2, 1), DUDAVO_OK);
            s->seats[0].snapshots[2] = bad;
            EXPECT_EQ(dudavo_state_restore(s, 2, 1), DUDAVO_ERR_FAILED) << d.name;
            EXPECT_EQ(err(), "state_restore: rodiv_state_seq_set_data_ext failed");
            EXPECT_EQ(s->seats[0].snapshots.count(2), 1u) << "the slot's image stays";
            expect_fresh(std::string("restore, ") + d.name);
        }
        // A reader that stops part-way through the tensor rows.
        prepare();
        Source stops{ &image };
        stops.stop_after = image.size() - 40;
        EXPECT_EQ(dudavo_state_import_stream(s, 1, Source::give, &stops, image.size()), DUDAVO_ERR_FAILED);
        EXPECT_EQ(err(), "state_import_stream: the state reader stopped");
        expect_fresh("reader stopping");
        // The sound image still imports after all that.
        ASSERT_EQ(dudavo_state_import(s, image.data(), image.size(), 1), DUDAVO_OK) << err();
        EXPECT_EQ(dudavo_seat_tokens(s), 12);
    }
}

// Every word of an image that is not tensor data, set to values that break
// it: each import either succeeds within the stage's context or is refused
// with status 6 leaving the seat empty; nothing asserts.
TEST(StageState, EveryFieldDamagedIsRefusedOrSound) {
    for (const char * arch : { "rodiv", "qwen35" }) {
        SCOPED_TRACE(arch);
        Stage st;
        st.s = create(arch, 1);
        ASSERT_NE(st.s, nullptr);
        dudavo_context * s = st.s;
        fill_seat(s, 0, 12);
        const Bytes         image = export_buffer(s);
        const Layout        l     = read_layout(image, dudavo_n_pos_per_embd(s) > 1);
        std::vector<size_t> meta  = l.meta;
        if (std::string(arch) == "qwen35") {
            // the recurrent section's count, cell records, layout and layer
            // count, and its first row header
            words(meta, l.end, l.end + 4 + 8 * (size_t) u32_at(image, l.end) + 20);
        }
        int refused = 0;
        for (size_t at : meta) {
            const uint32_t was = u32_at(image, at);
            for (uint32_t v : { 0u, 0xffffffffu, 0x7fffffffu, was + 1, was ^ 0x100u }) {
                if (v == was) {
                    continue;
                }
                Bytes bad = image;
                put_u32(bad, at, v);
                const int r = dudavo_state_import(s, bad.data(), bad.size(), 1);
                ASSERT_TRUE(r == DUDAVO_OK || r == DUDAVO_ERR_FAILED) << "word at " << at << " = " << v;
                if (r == DUDAVO_OK) {
                    EXPECT_LE(dudavo_seat_tokens(s), 256) << "word at " << at << " = " << v;
                } else {
                    ++refused;
                    EXPECT_EQ(dudavo_seat_tokens(s), 0) << "word at " << at << " = " << v;
                }
            }
        }
        EXPECT_GT(refused, (int) meta.size());
        // A position past the stage's context (the last cell's, in the
        // recurrent part too: a hybrid seat holds what both parts hold) is
        // refused by name.
        Bytes        far        = image;
        const size_t cell_bytes = dudavo_n_pos_per_embd(s) > 1 ? 24 : 12;
        put_u32(far, l.first_pos + 11 * cell_bytes, 300);
        if (std::string(arch) == "qwen35") {
            put_u32(far, l.end + 4, 300);
        }
        EXPECT_EQ(dudavo_state_import(s, far.data(), far.size(), 1), DUDAVO_ERR_FAILED);
        EXPECT_EQ(err(), "state_import: the state holds position 300, past the stage's 256 positions");
        Source from{ &far };
        EXPECT_EQ(dudavo_state_import_stream(s, 1, Source::give, &from, far.size()), DUDAVO_ERR_FAILED);
        EXPECT_EQ(err(), "state_import_stream: the state holds position 300, past the stage's 256 positions");
        EXPECT_EQ(dudavo_seat_tokens(s), 0);
    }
}

// A restore keeps no checkpoint: those the seat took since the snapshot may
// belong to a history that the restored state never had.
TEST(StageState, RestoreDropsCheckpoints) {
    Stage st;
    st.s = create("qwen35", 1);
    ASSERT_NE(st.s, nullptr);
    dudavo_context * s = st.s;
    ASSERT_EQ(dudavo_set_recurrent_checkpoints(s, 8, 0, 1), DUDAVO_OK);
    ASSERT_GT(dudavo_recurrent_checkpoint_capacity(s), 0);
    fill_seat(s, 0, 12);
    ASSERT_EQ(dudavo_state_save(s, 1, 1), DUDAVO_OK);
    run(s, prompt(4), 12);
    ASSERT_FALSE(s->seats[0].checkpoints.empty());
    ASSERT_EQ(dudavo_state_restore(s, 1, 1), DUDAVO_OK) << err();
    EXPECT_TRUE(s->seats[0].checkpoints.empty());
    EXPECT_EQ(dudavo_seat_tokens(s), 12);
}

// A stand-in attention-profile runtime: its section is "LSA" + the seat and
// position count it was written for, and it refuses a section whose count
// differs from the seat's after the memory was read.
struct FakeRuntime {
    int      resets = 0;
    uint64_t last_bytes = 0;
};

uint64_t fake_bytes(const zorv_lsa::Runtime &, uint32_t) {
    return 11;
}
uint64_t fake_per_token(const zorv_lsa::Runtime &) {
    return 100;
}
void fake_write(const zorv_lsa::Runtime &, rodiv_io_write_i & io, uint32_t seat, uint32_t positions) {
    io.write("LSA", 3);
    io.write(&seat, 4);
    io.write(&positions, 4);
}
void fake_read(zorv_lsa::Runtime & rt, rodiv_io_read_i & io, uint64_t bytes, uint32_t, uint32_t positions) {
    reinterpret_cast<FakeRuntime &>(rt).last_bytes = bytes;
    char     tag[3];
    uint32_t seat = 0, held = 0;
    io.read(tag, 3);
    io.read(&seat, 4);
    io.read(&held, 4);
    if (memcmp(tag, "LSA", 3) != 0 || held != positions) {
        throw std::invalid_argument("attention_profile: KV and index state positions disagree");
    }
}
void fake_reset(zorv_lsa::Runtime & rt, uint32_t) {
    ++reinterpret_cast<FakeRuntime &>(rt).resets;
}
const lsa_state_ops kFakeOps = { fake_bytes, fake_per_token, fake_write, fake_read, fake_reset };

TEST(StageState, WithAnAttentionProfileTheSectionFollowsTheMemory) {
    Stage st;
    st.s = create("rodiv", 2);
    ASSERT_NE(st.s, nullptr);
    dudavo_context * s = st.s;
    fill_seat(s, 1, 12);
    const Bytes plain = export_buffer(s);
    FakeRuntime rt;
    s->lsa       = reinterpret_cast<zorv_lsa::Runtime *>(&rt);
    s->lsa_state = &kFakeOps;
    uint64_t size = 0, written = 0;
    ASSERT_EQ(dudavo_state_export_size(s, 1, &size), DUDAVO_OK);
    EXPECT_EQ(size, plain.size() + 11);
    EXPECT_EQ(dudavo_state_export(s, nullptr, size, 1, &written), DUDAVO_ERR_RANGE);
    EXPECT_EQ(err(), "state_export: out buffer too small");
    const Bytes image = export_buffer(s);
    // through the stream: the sequence word is 0, the section comes last
    EXPECT_EQ(u32_at(image, 4), 0u);
    EXPECT_EQ(Bytes(image.begin() + 8, image.end() - 11), Bytes(plain.begin() + 8, plain.end()));
    EXPECT_EQ(std::string(image.end() - 11, image.end() - 8), "LSA");
    EXPECT_EQ(u32_at(image, image.size() - 4), 12u);
    uint64_t fixed = 0, per_token = 0, cells = 0;
    ASSERT_EQ(dudavo_state_size_model(s, &fixed, &per_token, &cells), DUDAVO_OK);
    EXPECT_EQ(per_token, 4u * 128u + 100u);

    ASSERT_EQ(dudavo_select_seq(s, 0), DUDAVO_OK);
    ASSERT_EQ(dudavo_begin_generation(s, 1, 1), DUDAVO_OK);
    ASSERT_EQ(dudavo_state_import(s, image.data(), image.size(), 1), DUDAVO_OK) << err();
    EXPECT_EQ(rt.last_bytes, 11u);
    EXPECT_EQ(dudavo_seat_tokens(s), 12);
    ASSERT_EQ(dudavo_state_save(s, 5, 1), DUDAVO_OK);
    ASSERT_EQ(dudavo_state_restore(s, 5, 1), DUDAVO_OK) << err();

    // A section the runtime refuses ends the seat's generation.
    Bytes bad = image;
    put_u32(bad, bad.size() - 4, 3);
    const int resets = rt.resets;  // a begin resets the index too
    EXPECT_EQ(dudavo_state_import(s, bad.data(), bad.size(), 1), DUDAVO_ERR_FAILED);
    EXPECT_EQ(err(), "state_import_stream: attention_profile: KV and index state positions disagree");
    EXPECT_GT(rt.resets, resets);
    EXPECT_EQ(dudavo_seat_tokens(s), 0);
    EXPECT_FALSE(s->seats[0].active);
    EXPECT_TRUE(s->seats[0].snapshots.empty());
    s->lsa       = nullptr;
    s->lsa_state = nullptr;
}

// The size figures, tied to the images: each further token adds bytes per
// token plus its cell record (position, sequence count, sequence, and the
// three position words of a multi-axis model).
TEST(StageState, SizeFigures) {
    struct Case {
        const char * name;
        const char * arch;
        int          start, end;
        bool         last;
        int          hot;
        bool         recurrent_only;
    } cases[] = {
        { "rodiv, whole", "rodiv", 0, 0, true, 0, false },
        { "rodiv, layers 0-1", "rodiv", 0, 2, false, 0, false },
        { "rodiv, hot window 64", "rodiv", 0, 0, true, 64, false },
        { "qwen35, whole", "qwen35", 0, 0, true, 0, false },
        { "qwen35, delta layers only", "qwen35", 0, 3, false, 0, true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        st.s = create(c.arch, 1, c.start, c.end, c.last, c.hot);
        ASSERT_NE(st.s, nullptr);
        dudavo_context * s     = st.s;
        uint64_t         fixed = 9, per_token = 9, cells = 9, w_per_token = 9, w_cells = 9;
        ASSERT_EQ(dudavo_state_size_model(s, &fixed, &per_token, &cells), DUDAVO_OK) << err();
        ASSERT_EQ(dudavo_state_size_window(s, &w_per_token, &w_cells), DUDAVO_OK) << err();
        EXPECT_EQ(w_per_token, 0u);
        EXPECT_EQ(w_cells, 0u);
        EXPECT_EQ(cells, c.hot ? (uint64_t) c.hot : (uint64_t) rodiv_n_ctx_seq(s->ctx));
        // the recurrent rows of the memory's state tensors, read from them
        uint64_t rows = 0;
        if (const rodiv_memory_recurrent * rec = recurrent_memory(rodiv_get_memory(s->ctx))) {
            for (const auto * list : { &rec->r_l, &rec->s_l }) {
                for (const dade_tensor * t : *list) {
                    rows += t ? (uint64_t) t->nb[1] : 0;
                }
            }
        }
        EXPECT_EQ(fixed, rows);
        if (std::string(c.arch) == "rodiv") {
            const int layers = (c.end ? c.end : 4) - c.start;
            // f16 keys and values of 2 heads of 16
            EXPECT_EQ(per_token, (uint64_t) layers * 2 * 32 * 2);
        }
        if (c.recurrent_only) {
            EXPECT_EQ(per_token, 0u);
            EXPECT_GT(fixed, 0u);
        }
        fill_seat(s, 0, 4);
        const uint64_t four = export_buffer(s).size();
        run(s, prompt(12), 4);
        const uint64_t sixteen = export_buffer(s).size();
        const uint64_t record = dudavo_n_pos_per_embd(s) > 1 ? 24 : 12;
        // (a hybrid memory keeps the cell records even with no attention
        // layer in the stage)
        EXPECT_EQ(sixteen - four, 12u * (per_token + record));
    }
    uint64_t a = 0, b = 0, cc = 0;
    EXPECT_EQ(dudavo_state_size_model(nullptr, &a, &b, &cc), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "state_size_model: stage not loaded");
    EXPECT_EQ(dudavo_state_size_model(nullptr, &a, nullptr, &cc), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "state_size_model: outputs are required");
    EXPECT_EQ(dudavo_state_size_window(nullptr, &a, &b), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "state_size_window: stage not loaded");
    EXPECT_EQ(dudavo_state_size_window(nullptr, nullptr, &b), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "state_size_window: outputs are required");
}

} // namespace

} // namespace test_stage_state
