// Helpers of the variant's tests: arrays exchanged with the numpy reference
// (tests/reference/pemrik_ref.py) as .npy files in a scratch directory, the
// reference run itself, and the in-band scale of a tensor.
//
// The reference is an independent Python program: it shares no code with
// the kernels. A test writes its inputs, runs one reference command on the
// directory and reads back the expected outputs.
#pragma once

#include <gtest/gtest.h>

#include "dade.h"
#include "python_scripts.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace pemrik_test {

template <typename T> const char * npy_descr();
template <> inline const char * npy_descr<float>() { return "<f4"; }
template <> inline const char * npy_descr<int8_t>() { return "|i1"; }
template <> inline const char * npy_descr<int32_t>() { return "<i4"; }
template <> inline const char * npy_descr<uint8_t>() { return "|u1"; }
template <> inline const char * npy_descr<uint16_t>() { return "<u2"; }
template <> inline const char * npy_descr<uint32_t>() { return "<u4"; }
template <> inline const char * npy_descr<double>() { return "<f8"; }

// A scratch directory, removed with its files when the object goes.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/pemrik-ref-XXXXXX";
        const char * p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "/tmp";
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) {
            fprintf(stderr, "could not remove %s\n", path.c_str());
        }
    }
    std::string file(const std::string & name) const { return path + "/" + name + ".npy"; }
};

// Writes a C-order array in the .npy format (version 1.0).
template <typename T>
void write_npy(const std::string & path, const std::vector<int64_t> & shape, const T * data) {
    std::string dims;
    int64_t     n = 1;
    for (int64_t d : shape) {
        dims += std::to_string(d) + ", ";
        n *= d;
    }
    if (shape.size() > 1) {
        dims.resize(dims.size() - 2);
    }
    std::string header = "{'descr': '" + std::string(npy_descr<T>()) + "', 'fortran_order': False, 'shape': (" +
                         dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0) {
        header += ' ';
    }
    header += '\n';
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    const unsigned char magic[8] = { 0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0 };
    const uint16_t      hl       = (uint16_t) header.size();
    fwrite(magic, 1, 8, f);
    fwrite(&hl, 2, 1, f);
    fwrite(header.data(), 1, header.size(), f);
    fwrite(data, sizeof(T), (size_t) n, f);
    fclose(f);
}

template <typename T>
void write_npy(const std::string & path, const std::vector<int64_t> & shape, const std::vector<T> & data) {
    write_npy(path, shape, data.data());
}

// Reads the elements of a .npy file written by numpy (C order, the element
// type checked against T).
template <typename T> std::vector<T> read_npy(const std::string & path) {
    std::vector<T> out;
    FILE *         f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) {
        return out;
    }
    unsigned char magic[8];
    uint16_t      hl = 0;
    if (fread(magic, 1, 8, f) != 8 || fread(&hl, 2, 1, f) != 1 || magic[6] != 1) {
        ADD_FAILURE() << "not a version-1 .npy file: " << path;
        fclose(f);
        return out;
    }
    std::string header(hl, ' ');
    if (fread(header.data(), 1, hl, f) != hl) {
        ADD_FAILURE() << "short header: " << path;
    }
    EXPECT_NE(header.find(npy_descr<T>()), std::string::npos) << path << ": " << header;
    const long start = ftell(f);
    fseek(f, 0, SEEK_END);
    const long end = ftell(f);
    fseek(f, start, SEEK_SET);
    out.resize((size_t) (end - start) / sizeof(T));
    if (fread(out.data(), sizeof(T), out.size(), f) != out.size()) {
        ADD_FAILURE() << "short data: " << path;
    }
    fclose(f);
    return out;
}

// Runs one command of the numpy reference on a directory; true on success.
inline bool run_reference(const std::string & command, const ScratchDir & dir) {
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + PEMRIK_REFERENCE_DIR +
                            "/pemrik_ref.py' " + command + " '" + dir.path + "'";
    // (a process forked from the program's script server)
    return python_scripts::call(cmd) == 0;
}

inline float in_band_scale(const struct dade_tensor * t) {
    float s;
    memcpy(&s, (const char *) t->data + dade_nbytes(t) - 32, sizeof(s));
    return s;
}

inline void set_in_band_scale(struct dade_tensor * t, float s) {
    memcpy((char *) t->data + dade_nbytes(t) - 32, &s, sizeof(s));
}

inline std::vector<float> uniform(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float>                    v(n);
    for (auto & x : v) {
        x = u(rng);
    }
    return v;
}

inline std::vector<int8_t> codes(size_t n, uint32_t seed, int lo = -127, int hi = 127) {
    std::mt19937                       rng(seed);
    std::uniform_int_distribution<int> u(lo, hi);
    std::vector<int8_t>                v(n);
    for (auto & x : v) {
        x = (int8_t) u(rng);
    }
    return v;
}

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

} // namespace pemrik_test
