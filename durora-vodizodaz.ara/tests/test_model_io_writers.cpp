// The GGUF and safetensors writers, one-shot and streaming: every file they
// make reads back through the C++ readers and through the independent
// Python readers (tests/reference) with the same records and the same
// tensor bytes; the refusals come with their messages and leave an existing
// target as it was; a finished file replaces the target by rename and no
// temporary file stays behind.

#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"
#include "model_io/weight_writer.h"

#include "dv_test_support.h"
#include "support/model_io_fixtures.h"

#include "dade.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_model_io_writers {

using dv_test::file_bytes;
using dv_test::python_lines;
using dv_test::ScratchDir;

// Tensors with data in a context of their own, each filled with a pattern
// seeded by its position.
class Tensors {
  public:
    Tensors() {
        dade_init_params p = {};
        p.mem_size         = 16 * 1024 * 1024;
        ctx_               = dade_init(p);
    }
    ~Tensors() { dade_free(ctx_); }

    dade_tensor * add(const std::string & name, dade_type type, std::vector<int64_t> ne) {
        dade_tensor * t = dade_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
        dade_set_name(t, name.c_str());
        uint8_t * bytes = static_cast<uint8_t *>(t->data);
        for (size_t i = 0; i < dade_nbytes(t); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + count_ * 13 + 1);
        }
        ++count_;
        return t;
    }
    dade_context * ctx() const { return ctx_; }

  private:
    dade_context * ctx_   = nullptr;
    int            count_ = 0;
};

TensorWriteInfo info_of(dade_tensor * t) {
    TensorWriteInfo info;
    info.tensor = t;
    info.n_dims = dade_n_dims(t);
    for (int i = 0; i < 4; ++i) {
        info.dims[i] = t->ne[i];
    }
    return info;
}

TensorWritePlan plan_of(const dade_tensor * t) {
    TensorWritePlan plan;
    plan.name   = t->name;
    plan.type   = t->type;
    plan.n_dims = dade_n_dims(t);
    for (int i = 0; i < 4; ++i) {
        plan.dims[i] = t->ne[i];
    }
    return plan;
}

std::string tensor_bytes(const dade_tensor * t) {
    return std::string(static_cast<const char *>(t->data), dade_nbytes(t));
}

std::string hex(const std::string & bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += dv_format("%02x", c);
    }
    return out;
}

// Records of the file equal the tensors (name, type, shape), and the bytes
// at each record's offset are the tensor's.
void expect_readback(const std::vector<TensorStorage> & records, const std::string & file,
                     const std::vector<dade_tensor *> & tensors) {
    const std::string bytes = file_bytes(file);
    ASSERT_EQ(records.size(), tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        SCOPED_TRACE(tensors[i]->name);
        EXPECT_EQ(records[i].name, tensors[i]->name);
        EXPECT_EQ(records[i].type, tensors[i]->type);
        EXPECT_EQ(records[i].n_dims, dade_n_dims(tensors[i]));
        for (int d = 0; d < 4; ++d) {
            EXPECT_EQ(records[i].ne[d], tensors[i]->ne[d]);
        }
        ASSERT_LE(records[i].offset + dade_nbytes(tensors[i]), bytes.size());
        EXPECT_EQ(bytes.substr(records[i].offset, dade_nbytes(tensors[i])), tensor_bytes(tensors[i]));
    }
}

// The Python reader's view of a safetensors file: name_hex, dtype, dims
// outermost first, begin, end and the data.
std::vector<std::string> python_safetensors(const std::string & file) {
    std::vector<std::string> tensors;
    for (const std::string & line : python_lines(DV_SAFETENSORS_REFERENCE, "dump '" + file + "'")) {
        if (line.rfind("tensor\t", 0) == 0) {
            tensors.push_back(line);
        }
    }
    return tensors;
}

std::string python_line(const dade_tensor * t, const char * dtype, uint64_t begin) {
    std::string dims;
    for (int d = dade_n_dims(t) - 1; d >= 0; --d) {
        dims += std::to_string(t->ne[d]) + (d > 0 ? "," : "");
    }
    return dv_format("tensor\t%s\t%s\t%s\t%llu\t%llu\t%s", hex(t->name).c_str(), dtype, dims.c_str(),
                     (unsigned long long) begin, (unsigned long long) (begin + dade_nbytes(t)),
                     hex(tensor_bytes(t)).c_str());
}

bool only_file_in(const ScratchDir & dir, const std::string & name) {
    std::vector<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    return names == std::vector<std::string>{name};
}

TEST(SafetensorsWriter, OneShotFileReadsBackEverywhere) {
    ScratchDir dir;
    Tensors    ts;
    dade_tensor * a = ts.add("first.weight", DADE_TYPE_F32, {4});
    dade_tensor * b = ts.add("caf\xc3\xa9.bias", DADE_TYPE_F32, {3, 2});
    dade_tensor * c = ts.add("half", DADE_TYPE_F16, {2, 1, 3});
    dade_tensor * d = ts.add("bf", DADE_TYPE_BF16, {5});
    dade_tensor * e = ts.add("ints", DADE_TYPE_I32, {2, 2});
    const std::vector<dade_tensor *> list = {a, b, c, d, e};
    std::vector<TensorWriteInfo>     infos;
    for (dade_tensor * t : list) {
        infos.push_back(info_of(t));
    }
    const std::string file = dir.file("out.safetensors");
    std::string       error;
    dv_test::LogCapture log;
    ASSERT_TRUE(write_safetensors_file(file, infos, &error)) << error;
    EXPECT_EQ(log.count(DV_LOG_INFO, "trying to save tensors to " + file), 1u);
    EXPECT_TRUE(only_file_in(dir, "out.safetensors"));

    // Layout: compact header in list order, tensors back to back.
    const std::string bytes = file_bytes(file);
    uint64_t          n     = 0;
    memcpy(&n, bytes.data(), 8);
    const std::string start = "{\"first.weight\":{\"dtype\":\"F32\",\"shape\":[4],\"data_offsets\":[0,16]},\"caf\xc3\xa9.bias\":";
    EXPECT_EQ(bytes.substr(8, start.size()), start);
    EXPECT_NE(bytes.substr(8, n).find("\"shape\":[2,3],\"data_offsets\":[16,40]"), std::string::npos);
    EXPECT_EQ(bytes.size(), 8 + n + 16 + 24 + 12 + 10 + 16);

    std::vector<TensorStorage> records;
    ASSERT_TRUE(read_safetensors_file(file, records, &error)) << error;
    // the reader sorts by name
    expect_readback(records, file, {d, b, a, c, e});

    const std::vector<std::string> py = python_safetensors(file);
    std::vector<std::string>       want = {python_line(a, "F32", 0), python_line(b, "F32", 16),
                                           python_line(c, "F16", 40), python_line(d, "BF16", 52),
                                           python_line(e, "I32", 62)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(py, want);
}

TEST(SafetensorsWriter, StreamingWritesTheSameFile) {
    ScratchDir dir;
    Tensors    ts;
    const std::vector<dade_tensor *> list = {ts.add("a", DADE_TYPE_F32, {4}), ts.add("b", DADE_TYPE_F16, {3, 2}),
                                             ts.add("empty", DADE_TYPE_F32, {0}), ts.add("c", DADE_TYPE_I32, {1})};
    std::vector<TensorWriteInfo> infos;
    std::vector<TensorWritePlan> plans;
    for (dade_tensor * t : list) {
        infos.push_back(info_of(t));
        plans.push_back(plan_of(t));
    }
    plans[2].n_dims = 1;  // dade_n_dims counts the empty extent as one
    std::string error;
    ASSERT_TRUE(write_safetensors_file(dir.file("one.safetensors"), infos, &error)) << error;

    SafetensorsStreamingWriter w;
    const std::string          file = dir.file("stream.safetensors");
    ASSERT_TRUE(w.write_metadata(file, plans, &error)) << error;
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        for (size_t i = list.size(); i-- > 0;) {  // any order
            ASSERT_TRUE(w.write_tensor(out, i, list[i]->data, dade_nbytes(list[i]), &error)) << error;
        }
    }
    EXPECT_EQ(file_bytes(file), file_bytes(dir.file("one.safetensors")));
    EXPECT_EQ(w.file_size(), file_bytes(file).size());
    EXPECT_EQ(python_safetensors(file), python_safetensors(dir.file("one.safetensors")));
}

TEST(GgufWriter, OneShotAndStreamingFilesReadBack) {
    ScratchDir dir;
    Tensors    ts;
    const std::vector<dade_tensor *> list = {ts.add("tok_embd.weight", DADE_TYPE_Q8_0, {64, 3}),
                                             ts.add("norm", DADE_TYPE_F32, {5}),
                                             ts.add("conv.weight", DADE_TYPE_F16, {3, 3, 2, 4}),
                                             ts.add("last", DADE_TYPE_BF16, {7, 1, 2})};
    std::vector<TensorWriteInfo> infos;
    std::vector<TensorWritePlan> plans;
    for (dade_tensor * t : list) {
        infos.push_back(info_of(t));
        plans.push_back(plan_of(t));
    }
    std::string error;
    const std::string one = dir.file("one.gguf");
    ASSERT_TRUE(write_gguf_file(one, infos, &error)) << error;

    GGUFStreamingWriter w;
    const std::string   stream = dir.file("stream.gguf");
    ASSERT_TRUE(w.write_metadata(stream, plans, &error)) << error;
    {
        std::fstream out(stream, std::ios::in | std::ios::out | std::ios::binary);
        for (size_t i = 0; i < list.size(); ++i) {
            ASSERT_TRUE(w.write_tensor(out, i, list[i]->data, dade_nbytes(list[i]), &error)) << error;
        }
    }
    EXPECT_EQ(w.file_size(), file_bytes(stream).size());

    for (const std::string & file : {one, stream}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(is_gguf_file(file));
        std::vector<TensorStorage> records;
        ASSERT_TRUE(read_gguf_file(file, records, &error)) << error;
        expect_readback(records, file, list);
        EXPECT_EQ(records[0].offset, w.offsets[0]);
        EXPECT_EQ(records[3].offset, w.offsets[3]);

        // the Python index: name, type, shape, file, absolute offset (sorted by name)
        std::vector<std::string> want;
        for (size_t i = 0; i < list.size(); ++i) {
            std::string dims;
            for (int d = 0; d < 4; ++d) {
                dims += std::to_string(list[i]->ne[d]) + (d < 3 ? "," : "");
            }
            while (dims.size() > 2 && dims.compare(dims.size() - 2, 2, ",1") == 0) {
                dims.resize(dims.size() - 2);
            }
            const char * type = list[i]->type == DADE_TYPE_Q8_0 ? "q8_0" : dade_type_name(list[i]->type);
            want.push_back(dv_format("%s\t%s\t%s\t0\t%llu", list[i]->name, type, dims.c_str(),
                                     (unsigned long long) records[i].offset));
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(python_lines(DV_GGUF_REFERENCE, "--types halden index '" + file + "'"), want);
    }
}

TEST(WeightWriters, RefusalsLeaveTheTargetAlone) {
    ScratchDir    dir;
    Tensors       ts;
    dade_tensor * a     = ts.add("a", DADE_TYPE_F32, {4, 2});
    dade_tensor * a2    = ts.add("a", DADE_TYPE_F32, {3});
    dade_tensor * q     = ts.add("q", DADE_TYPE_Q8_0, {32});
    dade_tensor * bad   = ts.add("bad\xff", DADE_TYPE_F32, {1});
    dade_tensor * trans = dade_transpose(ts.ctx(), a);
    dade_set_name(trans, "a_t");
    dade_context * meta = nullptr;
    {
        dade_init_params p = {};
        p.mem_size         = 4 * dade_tensor_overhead();
        p.no_alloc         = true;
        meta               = dade_init(p);
    }
    dade_tensor * no_data = dade_new_tensor_1d(meta, DADE_TYPE_F32, 4);
    dade_set_name(no_data, "no_data");

    TensorWriteInfo null_info;
    TensorWriteInfo wrong_shape = info_of(a);
    wrong_shape.dims[0]         = 5;

    struct Case {
        const char *                 name;
        bool                         gguf;
        std::vector<TensorWriteInfo> infos;
        std::string                  message;
    };
    const std::vector<Case> cases = {
        {"null gguf", true, {info_of(a), null_info}, "null tensor cannot be written to GGUF"},
        {"null safetensors", false, {null_info}, "null tensor cannot be written to safetensors"},
        {"q8_0 safetensors", false, {info_of(a), info_of(q)}, "unsupported safetensors dtype 'q8_0' for tensor 'q'"},
        {"duplicate gguf", true, {info_of(a), info_of(a2)}, "duplicate tensor name 'a'"},
        {"duplicate safetensors", false, {info_of(a), info_of(a2)}, "duplicate tensor name 'a'"},
        {"not utf-8 gguf", true, {info_of(bad)}, "tensor name is not valid UTF-8: 'bad\\xFF'"},
        {"not utf-8 safetensors", false, {info_of(bad)}, "tensor name is not valid UTF-8: 'bad\\xFF'"},
        {"not contiguous gguf", true, {info_of(trans)}, "tensor 'a_t' is not contiguous"},
        {"not contiguous safetensors", false, {info_of(trans)}, "tensor 'a_t' is not contiguous"},
        {"no host data gguf", true, {info_of(no_data)}, "tensor 'no_data' is not in host memory"},
        {"no host data safetensors", false, {info_of(no_data)}, "tensor 'no_data' is not in host memory"},
        {"shape safetensors", false, {wrong_shape}, "shape of tensor 'a' holds 10 elements, the tensor 8"},
    };
    const std::string target = dir.file("model.bin");
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << "old model";
        }
        std::string error;
        const bool  ok = c.gguf ? write_gguf_file(target, c.infos, &error) : write_safetensors_file(target, c.infos, &error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(file_bytes(target), "old model");
        EXPECT_TRUE(only_file_in(dir, "model.bin"));
    }
    std::string error;
    EXPECT_FALSE(write_safetensors_file(dir.file("q_only.safetensors"), {info_of(q)}, &error));
    EXPECT_FALSE(std::filesystem::exists(dir.file("q_only.safetensors"))) << "refused before the file is created";
    EXPECT_FALSE(write_safetensors_file(dir.file("no/such/dir.safetensors"), {info_of(a)}, &error));
    EXPECT_EQ(error, "failed to open '" + dir.file("no/such/dir.safetensors") + "' for writing: No such file or directory");
    EXPECT_FALSE(write_gguf_file(dir.file("no/such/dir.gguf"), {info_of(a)}, &error));
    EXPECT_EQ(error, "failed to write GGUF file '" + dir.file("no/such/dir.gguf") + "': No such file or directory");
    dade_free(meta);
}

// A write the system refuses part way (a full disk, a file-size limit) names
// the system's reason, and the target keeps its old bytes: here the limit of
// the process's file size, 64 KiB, against a tensor of 256 KiB.
TEST(WeightWriters, AWriteTheSystemRefusesNamesItsReason) {
    ScratchDir    dir;
    Tensors       ts;
    dade_tensor * big    = ts.add("big", DADE_TYPE_F32, {65536});
    const std::string st = dir.file("model.safetensors");
    const std::string gg = dir.file("model.gguf");
    for (const std::string & target : {st, gg}) {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << "old model";
    }
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*const was)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small    = saved;
    small.rlim_cur         = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string st_error, gg_error;
    const bool  st_ok = write_safetensors_file(st, {info_of(big)}, &st_error);
    const bool  gg_ok = write_gguf_file(gg, {info_of(big)}, &gg_error);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, was);
    EXPECT_FALSE(st_ok);
    EXPECT_EQ(st_error, "failed to write tensor 'big' to '" + st + "': File too large");
    EXPECT_FALSE(gg_ok);
    EXPECT_EQ(gg_error, "failed to write GGUF file '" + gg + "': File too large");
    EXPECT_EQ(file_bytes(st), "old model");
    EXPECT_EQ(file_bytes(gg), "old model");
}

TEST(WeightWriters, FinishedFileReplacesTheTargetByRename) {
    ScratchDir    dir;
    Tensors       ts;
    dade_tensor * a      = ts.add("a", DADE_TYPE_F32, {4});
    const std::string target = dir.file("model.safetensors");
    {
        std::ofstream out(target);
        out << "old";
    }
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    // a reader holding the old file keeps reading the old bytes
    std::ifstream held(target, std::ios::binary);
    ASSERT_TRUE(write_safetensors_file(target, {info_of(a)}));
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    std::string old_text;
    held >> old_text;
    EXPECT_EQ(old_text, "old");
    EXPECT_TRUE(only_file_in(dir, "model.safetensors"));
}

TEST(StreamingWriters, EdgeCases) {
    ScratchDir    dir;
    Tensors       ts;
    dade_tensor * a = ts.add("a", DADE_TYPE_F32, {4});
    GGUFStreamingWriter        g;
    SafetensorsStreamingWriter s;
    const std::vector<TensorWritePlan> plans = {plan_of(a)};
    std::string                        error;
    ASSERT_TRUE(g.write_metadata(dir.file("g.gguf"), plans, &error)) << error;
    ASSERT_TRUE(s.write_metadata(dir.file("s.safetensors"), plans, &error)) << error;

    struct Writer {
        const char *                 name;
        const StreamingModelWriter * w;
        std::string                  bad_index;
    };
    const Writer writers[] = {{"gguf", &g, "invalid GGUF tensor index"},
                              {"safetensors", &s, "invalid safetensors tensor index"}};
    for (const Writer & wr : writers) {
        SCOPED_TRACE(wr.name);
        std::ostringstream out;
        EXPECT_FALSE(wr.w->write_tensor(out, 1, a->data, 16, &error));
        EXPECT_EQ(error, wr.bad_index);
        EXPECT_FALSE(wr.w->write_tensor(out, 0, a->data, 15, &error));
        EXPECT_EQ(error, "size mismatch while writing tensor 'a'");
        EXPECT_TRUE(out.str().empty());
    }

    // A zero-element tensor succeeds without writing.
    TensorWritePlan empty = plan_of(a);
    empty.dims[0]         = 0;
    ASSERT_TRUE(s.write_metadata(dir.file("e.safetensors"), {empty}, &error)) << error;
    const std::string laid_out = file_bytes(dir.file("e.safetensors"));
    {
        std::fstream file(dir.file("e.safetensors"), std::ios::in | std::ios::out | std::ios::binary);
        EXPECT_TRUE(s.write_tensor(file, 0, nullptr, 0, &error)) << error;
    }
    EXPECT_EQ(file_bytes(dir.file("e.safetensors")), laid_out);
    EXPECT_EQ(s.file_size(), laid_out.size());

    // Failed layouts: no size, and the GGUF writer is emptied.
    TensorWritePlan q8 = plan_of(a);
    q8.type            = DADE_TYPE_Q8_0;
    q8.dims[0]         = 32;
    EXPECT_FALSE(s.write_metadata(dir.file("q.safetensors"), {plan_of(a), q8}, &error));
    EXPECT_EQ(error, "unsupported safetensors dtype 'q8_0' for tensor 'a'");
    EXPECT_EQ(s.file_size(), 0u);
    EXPECT_EQ(s.path, dir.file("q.safetensors"));
    EXPECT_FALSE(g.write_metadata(dir.file("no/dir.gguf"), plans, &error));
    EXPECT_EQ(error, "failed to open output file '" + dir.file("no/dir.gguf") + "'");
    EXPECT_EQ(g.file_size(), 0u);
    EXPECT_TRUE(g.plans.empty());
    EXPECT_TRUE(g.offsets.empty());
}

TEST(StreamingWriters, PlansThatCannotBeWrittenAreRefused) {
    ScratchDir      dir;
    TensorWritePlan base;
    base.name    = "w";
    base.n_dims  = 2;
    base.dims[0] = 4;
    base.dims[1] = 2;
    auto with = [&](auto change) {
        TensorWritePlan p = base;
        change(p);
        return p;
    };
    struct Case {
        const char *                 name;
        bool                         gguf;
        std::vector<TensorWritePlan> plans;
        std::string                  message;
    };
    const std::vector<Case> cases = {
        {"duplicate gguf", true, {base, base}, "duplicate tensor name 'w'"},
        {"duplicate safetensors", false, {base, base}, "duplicate tensor name 'w'"},
        {"utf-8", false, {with([](TensorWritePlan & p) { p.name = "\xc3"; })}, "tensor name is not valid UTF-8: '\\xC3'"},
        {"five dims gguf", true, {with([](TensorWritePlan & p) { p.n_dims = 5; })},
         "tensor 'w' has 5 dimensions, GGUF holds at most 4"},
        {"unused extent", false, {with([](TensorWritePlan & p) { p.dims[3] = 2; })}, "invalid dimensions for tensor 'w'"},
        {"negative", true, {with([](TensorWritePlan & p) { p.dims[1] = -2; })}, "invalid dimensions for tensor 'w'"},
        {"partial block", true, {with([](TensorWritePlan & p) { p.type = DADE_TYPE_Q8_0; })},
         "tensor 'w' of 4 elements per row does not fill whole q8_0 blocks"},
        {"no such type", true, {with([](TensorWritePlan & p) { p.type = static_cast<dade_type>(4); })},
         "invalid type 4 for tensor 'w'"},
        {"long name", true, {with([](TensorWritePlan & p) { p.name = std::string(160, 'n'); })},
         "tensor name of 160 bytes exceeds the 159-byte limit of GGUF names: '" + std::string(160, 'n') + "'"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        GGUFStreamingWriter        g;
        SafetensorsStreamingWriter s;
        StreamingModelWriter &     w = c.gguf ? static_cast<StreamingModelWriter &>(g) : s;
        std::string                error;
        EXPECT_FALSE(w.write_metadata(dir.file("plan.bin"), c.plans, &error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(w.file_size(), 0u);
        EXPECT_FALSE(std::filesystem::exists(dir.file("plan.bin")));
    }
}

}  // namespace test_model_io_writers
