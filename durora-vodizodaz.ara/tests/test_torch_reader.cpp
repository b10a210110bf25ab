// The PyTorch checkpoint readers against checkpoints that Python's zipfile
// and pickle modules wrote (torch_checkpoint_ref.py with stand-in torch
// globals): zip archives stored, deflated and zip64 throughout, with and
// without a folder prefix, and legacy files with and without the magic
// header. Records must match the manifest, and the bytes each record points
// at -- read through the zip reader's range reads or straight from the file
// -- must decode to the manifest's values. A table of refused checkpoints
// checks each message (the diagnostics text computed by the script).
#include "model_io/torch_reader.h"
#include "model_io/zip_reader.h"

#include "checkpoint_fixtures.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace test_torch_reader {

using checkpoint_fixtures::manifest;
using checkpoint_fixtures::read_file;

// The stored bytes of a tensor as doubles, by the manifest's dtype.
std::vector<double> decode(const std::string & dtype, const uint8_t * p, size_t count) {
    // p must hold count elements of the dtype's stored width, because nothing below checks where
    // the buffer ends. The callers take count from the manifest's value list, not from the byte
    // length.
    std::vector<double> out(count);
    for (size_t i = 0; i < count; ++i) {
        if (dtype == "float32") {
            // Elements are copied out with memcpy rather than read through a cast pointer, because
            // p may point at any byte of a legacy file and need not be aligned.
            float f;
            memcpy(&f, p + 4 * i, 4);
            out[i] = f;
        } else if (dtype == "float64") {
            memcpy(&out[i], p + 8 * i, 8);
        } else if (dtype == "float16") {
            dade_fp16_t h;
            memcpy(&h, p + 2 * i, 2);
            out[i] = dade_fp16_to_fp32(h);
        } else if (dtype == "bfloat16") {
            // A bfloat16 is the upper half of a float32, so the little-endian pair is joined and
            // shifted up 16 bits: bytes 80 3F give 0x3F80, then 0x3F800000, which is 1.0.
            uint32_t bits = (uint32_t) (p[2 * i] | (p[2 * i + 1] << 8)) << 16;
            float    f;
            memcpy(&f, &bits, 4);
            out[i] = f;
        } else if (dtype == "int32") {
            int32_t v;
            memcpy(&v, p + 4 * i, 4);
            out[i] = v;
        } else {
            // Every dtype not named above is read as eight-byte integers, so a new narrower dtype
            // in the manifest needs its own branch before this one.
            int64_t v;
            memcpy(&v, p + 8 * i, 8);
            out[i] = (double) v;
        }
    }
    return out;
}

// Results are compared with decode() by exact equality. That works because widening a float, half
// or bfloat16 to double loses nothing, provided the manifest lists the value after rounding to the
// stored type.
std::vector<double> values_of(const nlohmann::json & t) {
    std::vector<double> v;
    for (const nlohmann::json & x : t["values"]) {
        v.push_back(x.get<double>());
    }
    return v;
}

// Only f16, bf16 and i32 are told apart. Any other name gives F32, so an unknown type name in the
// manifest is not reported here.
dade_type type_of(const std::string & t) {
    return t == "f16" ? DADE_TYPE_F16 : t == "bf16" ? DADE_TYPE_BF16 : t == "i32" ? DADE_TYPE_I32 : DADE_TYPE_F32;
}

void expect_record(const TensorStorage & got, const nlohmann::json & w) {
    EXPECT_EQ(got.name, w["name"].get<std::string>());
    EXPECT_EQ(got.type, type_of(w["type"].get<std::string>()));
    EXPECT_EQ(got.is_f64, w["is_f64"].get<bool>());
    EXPECT_EQ(got.is_i64, w["is_i64"].get<bool>());
    EXPECT_EQ(got.n_dims, w["n_dims"].get<int>());
    // All five extents are compared whatever n_dims says, so the reader must also fill the unused
    // ones as the manifest lists them.
    for (int d = 0; d < 5; ++d) {
        EXPECT_EQ(got.ne[d], w["ne"][d].get<int64_t>()) << "dim " << d;
    }
    EXPECT_EQ(got.offset, w["offset"].get<uint64_t>());
    // The key must be empty once a reader returns: by then the storage has been resolved to an
    // offset, and for zip files to an entry index.
    EXPECT_EQ(got.storage_key, "");
}

TEST(TorchReader, ZipCheckpointsGiveRecordsAndTheirBytes) {
    int seen = 0;
    for (const nlohmann::json & f : manifest()["files"]) {
        if (f["format"] != "zip") {
            continue;
        }
        // Counting the files visited lets the check after the loop fail when the manifest holds
        // fewer zip files than expected; otherwise an empty list would pass.
        ++seen;
        const std::string path = f["path"].get<std::string>();
        SCOPED_TRACE(path);
        EXPECT_TRUE(is_torch_zip_file(path));
        std::vector<TensorStorage> out(2);  // cleared by the reader
        std::string                error;
        ASSERT_TRUE(read_torch_zip_file(path, out, &error)) << error;
        EXPECT_EQ(error, "");
        const nlohmann::json & want = f["tensors"];
        ASSERT_EQ(out.size(), want.size());
        // The archive is opened a second time, apart from the reader, so that the indexes and
        // offsets it returned are tried against the zip library itself.
        zip_handle * zip = zip_open(path.c_str(), 0, 'r');
        ASSERT_NE(zip, nullptr);
        EXPECT_EQ(zip_is64(zip), f["zip64"].get<bool>() ? 1 : 0);
        for (size_t i = 0; i < out.size(); ++i) {
            const nlohmann::json & w = want[i];
            SCOPED_TRACE(w["name"].get<std::string>());
            expect_record(out[i], w);
            // index_in_zip has to be the library's own entry index. The entry's name is compared
            // next, since a wrong but valid index would still open.
            ASSERT_EQ(zip_entry_openbyindex(zip, (size_t) out[i].index_in_zip), 0);
            EXPECT_STREQ(zip_entry_name(zip), w["entry"].get<std::string>().c_str());
            // The length must count bytes as stored in the file: decode() takes eight for each
            // float64 or int64 value, even if the record's type is a narrower one.
            const int64_t n = out[i].nbytes_to_read();
            std::vector<uint8_t> bytes((size_t) n);
            // The offset is relative to the start of the entry's data, not to the archive, and the
            // read must return exactly the length asked for.
            ASSERT_EQ(zip_entry_read_range(zip, out[i].offset, bytes.data(), bytes.size()), n);
            EXPECT_EQ(decode(w["dtype"].get<std::string>(), bytes.data(), w["values"].size()), values_of(w));
        }
        zip_close(zip);
    }
    EXPECT_EQ(seen, 4);
}

TEST(TorchReader, LegacyCheckpointsGiveRecordsAndTheirBytes) {
    int seen = 0;
    for (const nlohmann::json & f : manifest()["files"]) {
        if (f["format"] != "legacy") {
            continue;
        }
        ++seen;
        const std::string path = f["path"].get<std::string>();
        SCOPED_TRACE(path);
        // The probe must say no to legacy files, since its answer is what separates the two
        // formats.
        EXPECT_FALSE(is_torch_zip_file(path));
        std::vector<TensorStorage> out(2);
        std::string                error;
        ASSERT_TRUE(read_torch_legacy_file(path, out, &error)) << error;
        // Here offsets are absolute positions in the file, so the whole file is loaded and indexed
        // directly.
        const std::vector<uint8_t> file = read_file(path);
        const nlohmann::json &     want = f["tensors"];
        ASSERT_EQ(out.size(), want.size());
        for (size_t i = 0; i < out.size(); ++i) {
            const nlohmann::json & w = want[i];
            SCOPED_TRACE(w["name"].get<std::string>());
            expect_record(out[i], w);  // offsets follow the key order 0, 1, 10, 2, 3, 4
            // A legacy record belongs to no archive entry, which -1 marks.
            EXPECT_EQ(out[i].index_in_zip, -1);
            // This stops the test before decode() could run past the end of the loaded file.
            ASSERT_LE(out[i].offset + (uint64_t) out[i].nbytes_to_read(), file.size());
            EXPECT_EQ(decode(w["dtype"].get<std::string>(), file.data() + out[i].offset, w["values"].size()),
                      values_of(w));
        }
    }
    EXPECT_EQ(seen, 2);
}

TEST(TorchReader, AcceptedAndRefusedCheckpoints) {
    const nlohmann::json & cases = manifest()["reader_cases"];
    ASSERT_GE(cases.size(), 15u);
    for (const nlohmann::json & c : cases) {
        const std::string path = c["path"].get<std::string>();
        SCOPED_TRACE(path);
        std::vector<TensorStorage> out;
        // a legacy failure fills the text only while it is empty, except
        // for a wrong header, whose diagnostics replace whatever was there
        const bool replaces = path.find("version_1000") != std::string::npos;
        // Starting from "stale" shows that the old text is replaced; the other cases start empty,
        // as the filling rule requires.
        std::string error   = replaces ? "stale" : "";
        const bool ok = c["reader"] == "zip" ? read_torch_zip_file(path, out, &error)
                                             : read_torch_legacy_file(path, out, &error);
        EXPECT_EQ(ok, c["ok"].get<bool>());
        if (ok) {
            EXPECT_EQ(error, "");  // success writes no message
            ASSERT_EQ(out.size(), c["tensors"].size());
            // Accepted cases are looked up as zip archives, so they must be zip checkpoints: a
            // legacy record's index of -1 names no entry.
            zip_handle * zip = zip_open(path.c_str(), 0, 'r');
            for (size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].name, c["tensors"][i]["name"].get<std::string>());
                EXPECT_EQ(out[i].offset, c["tensors"][i]["offset"].get<uint64_t>());
                ASSERT_EQ(zip_entry_openbyindex(zip, (size_t) out[i].index_in_zip), 0);
                EXPECT_STREQ(zip_entry_name(zip), c["tensors"][i]["entry"].get<std::string>().c_str());
            }
            zip_close(zip);
        } else {
            // The whole message is compared, so rewording a refusal also means changing the
            // reference script.
            EXPECT_EQ(error, c["error"].get<std::string>());
        }
    }
}

TEST(TorchReader, ZipProbeAndOptionalErrorText) {
    for (const nlohmann::json & c : manifest()["reader_cases"]) {
        if (c["path"].get<std::string>().find("no_pickle.pt") != std::string::npos) {
            // The probe accepts this archive on its container alone, whatever the reader then
            // makes of its contents.
            EXPECT_TRUE(is_torch_zip_file(c["path"].get<std::string>()));
        }
    }
    EXPECT_FALSE(is_torch_zip_file("/nonexistent/dir/model.pt"));
    std::vector<TensorStorage> out;
    // Both readers must take a null error pointer on a failing path and still return false.
    EXPECT_FALSE(read_torch_zip_file("/nonexistent/dir/model.pt", out, nullptr));
    EXPECT_FALSE(read_torch_legacy_file("/nonexistent/dir/model.pt", out, nullptr));
}

TEST(TorchReader, LegacyDiagnostics) {
    // The text stays empty unless the name ends in .pt or .pth, and the case counts: "model.PT"
    // gets none. With a matching name, null data of size 0 reads as an empty file.
    EXPECT_EQ(torch_legacy_diagnostics("model.bin", nullptr, 0), "");
    EXPECT_EQ(torch_legacy_diagnostics("model.PT", nullptr, 0), "");
    EXPECT_EQ(torch_legacy_diagnostics("m.pt", nullptr, 0), "unsupported PyTorch file 'm.pt': empty file");
    // 80 02 opens a pickle of protocol 2 and 7D is its empty-dict opcode, hence raw_pickle=true
    // and the added sentence about layouts.
    const uint8_t raw[] = { 0x80, 0x02, 0x7d };
    EXPECT_EQ(torch_legacy_diagnostics("m.pth", raw, sizeof(raw)),
              "unsupported PyTorch file 'm.pth': first bytes 80-02-7D, raw_pickle=true, tar=false; raw pickle did "
              "not match the restricted state_dict layouts currently supported");
    // Two bytes are enough for a message: the dump shows just those present, 50-4B, and no hint
    // follows when neither format is recognised.
    const uint8_t other[] = { 'P', 'K' };
    EXPECT_EQ(torch_legacy_diagnostics("m.pt", other, sizeof(other)),
              "unsupported PyTorch file 'm.pt': first bytes 50-4B, raw_pickle=false, tar=false");
    // exactly 262 bytes with "ustar" at 257 reads as tar; 261 bytes would not
    std::vector<uint8_t> tar(262, 0);
    // The five letters fill bytes 257 to 261, the last of the buffer. Passing a size of 261 below
    // cuts off the "r", so the same data no longer counts as tar.
    memcpy(tar.data() + 257, "ustar", 5);
    EXPECT_NE(torch_legacy_diagnostics("m.pt", tar.data(), tar.size()).find(", tar=true; legacy tar PyTorch"),
              std::string::npos);
    EXPECT_NE(torch_legacy_diagnostics("m.pt", tar.data(), 261).find(", tar=false"), std::string::npos);
}

} // namespace test_torch_reader
