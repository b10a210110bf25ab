// Runs the numpy forward pass of ROdIV files for C++ tests.
#include "rodiv_reference.h"

#include <stdio.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "python_scripts.h"

namespace gguf_test_files {

// Nine significant digits are enough to bring any finite float32 back exactly. Infinity and NaN
// have no JSON number form, so the values must be finite.
static void put_floats(std::ostringstream & o, const std::vector<float> & v) {
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%.9g", double(v[i]));
        o << (i ? "," : "") << buf;
    }
    o << "]";
}

// Opening at the end makes tellg give the size. A file that can't be read and an empty file both
// return an empty string.
std::string file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return {};
    }
    std::string bytes(size_t(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return in ? bytes : std::string();
}

// Passes this process ran already, by their request and the bytes of every
// file the request names: a test that checks several contexts of one file
// against the same pass (the cache types, a window-sized cache) runs the
// numpy pass once.
static std::mutex                                                  g_passes_mutex;
// Only successful passes are stored. Entries stay until the program ends, and each key contains
// whole file contents.
static std::map<std::string, std::vector<std::vector<float>>> g_passes;

// Builds a JSON request, looks for the same request in g_passes, and otherwise runs the script and
// cuts its flat float output into rows. An empty result means failure, with the reason in error
// when that is given.
std::vector<std::vector<float>> RodivReference::run(const std::string & work_dir, std::string * error) const {
    std::ostringstream o;
    // Strings go into the JSON unescaped, so paths and names must contain no quotes or
    // backslashes. head takes precedence over norm.
    o << "{\"model\":\"" << model << "\",\"kv_f16\":" << (kv_f16 ? "true" : "false")
      << ",\"msa\":" << (msa ? "true" : "false") << ",\"embd_ids\":" << (embd_ids ? "true" : "false")
      << ",\"head\":" << (head ? "true" : norm ? "\"norm\"" : "false");
    // Optional settings are written only when set; here 0 means unset, while layer_start and
    // shift_at use a negative value for that.
    if (attn_scale != 0) {
        o << ",\"attn_scale\":";
        put_floats(o, { attn_scale });
    }
    if (pool_mean) {
        o << ",\"pool\":\"mean\"";
    }
    if (n_ctx > 0) {
        o << ",\"n_ctx\":" << n_ctx;
    }
    o << ",\"calls\":[";
    // The output file is bare floats without a shape, so the expected row count is tracked here.
    // Calls of 3 and 2 tokens give 5 rows, or 2 with pool_mean.
    size_t n_rows = 0;
    for (size_t c = 0; c < calls.size(); ++c) {
        o << (c ? "," : "") << "[";
        for (size_t i = 0; i < calls[c].size(); ++i) {
            o << (i ? "," : "") << calls[c][i];
        }
        o << "]";
        n_rows += pool_mean ? 1 : calls[c].size();
    }
    o << "]";
    if (!lora.empty()) {
        o << ",\"lora\":[\"" << lora << "\"," << lora_scale << "]";
    }
    if (!cvec.empty()) {
        o << ",\"cvec\":{\"start\":" << cvec_start << ",\"end\":" << cvec_end << ",\"data\":";
        put_floats(o, cvec);
        o << "}";
    }
    if (layer_start >= 0) {
        o << ",\"layers\":[" << layer_start << "," << layer_end << "]";
    }
    if (!embd.empty()) {
        o << ",\"embd\":[";
        for (size_t i = 0; i < embd.size(); ++i) {
            o << (i ? "," : "");
            put_floats(o, embd[i]);
        }
        o << "]";
    }
    if (!media.empty()) {
        o << ",\"media\":[";
        for (size_t i = 0; i < media.size(); ++i) {
            o << (i ? "," : "") << media[i];
        }
        o << "]";
    }
    if (shift_at >= 0) {
        o << ",\"key_shift\":[" << shift_at << "," << shift_delta << "]";
    }
    if (!states.empty()) {
        o << ",\"states\":\"" << states << "\"";
    }
    if (!positions.empty()) {
        o << ",\"positions\":[";
        for (size_t i = 0; i < positions.size(); ++i) {
            o << (i ? "," : "") << "[";
            for (size_t j = 0; j < positions[i].size(); ++j) {
                o << (j ? "," : "") << positions[i][j];
            }
            o << "]";
        }
        o << "]";
    }
    if (!mtp_tokens.empty()) {
        o << ",\"mtp_offset\":" << mtp_offset << ",\"mtp_given\":{\"pos\":" << mtp_pos << ",\"tokens\":[";
        for (size_t i = 0; i < mtp_tokens.size(); ++i) {
            o << (i ? "," : "") << mtp_tokens[i];
        }
        o << "],\"h\":[";
        for (size_t i = 0; i < mtp_h.size(); ++i) {
            o << (i ? "," : "");
            put_floats(o, mtp_h[i]);
        }
        o << "]}";
        // Replaces the count from the calls, since the result then has one row per given token.
        // The mtp and assistant blocks below do the same, and the last one that applies wins.
        n_rows = mtp_tokens.size();
    }
    if (!mtp.empty()) {
        o << ",\"mtp\":[";
        for (size_t i = 0; i < mtp.size(); ++i) {
            o << (i ? "," : "") << "[" << mtp[i].first << "," << mtp[i].second << "]";
        }
        o << "]";
        n_rows = mtp.size();
    }
    if (!assistant.empty()) {
        o << ",\"assistant\":{\"model\":\"" << assistant << "\",\"h\":" << (assistant_h ? "true" : "false")
          << ",\"steps\":[";
        for (size_t i = 0; i < assistant_steps.size(); ++i) {
            o << (i ? "," : "") << "[" << assistant_steps[i].first << "," << assistant_steps[i].second << "]";
        }
        o << "]}";
        n_rows = assistant_steps.size();
    }
    if (!q8_ties.empty()) {
        // The tie rows travel in a binary file, and the request carries only its path. Their
        // contents are therefore added to the key further down; otherwise other rows under the
        // same path would find an old result.
        const std::string rows = work_dir + "/reference-ties.f32";
        std::ofstream     f(rows, std::ios::binary);
        for (const auto & r : q8_ties) {
            f.write(reinterpret_cast<const char *>(r.data()), std::streamsize(r.size() * sizeof(float)));
        }
        o << ",\"q8_ties\":\"" << rows << "\"";
    }
    o << "}";

    const std::string spec = work_dir + "/reference.json";
    const std::string out  = work_dir + "/reference.f32";
    std::string       key  = o.str();
    // Contents are part of the key, so a model rewritten under the same path is run again. The
    // size before each file keeps the boundaries clear, and an unset path counts as 0 bytes.
    for (const std::string & path : { model, lora, assistant }) {
        const std::string bytes = path.empty() ? std::string() : file_bytes(path);
        key += "\n" + std::to_string(bytes.size()) + "\n" + bytes;
    }
    for (const auto & r : q8_ties) {
        key.append(reinterpret_cast<const char *>(r.data()), r.size() * sizeof(float));
    }
    {
        // The lock covers the lookup but not the pass, so two threads may compute the same pass at
        // once. The file names in work_dir are fixed, so concurrent callers need separate
        // directories.
        std::lock_guard<std::mutex> lock(g_passes_mutex);
        const auto                  it = g_passes.find(key);
        if (it != g_passes.end()) {
            return it->second;
        }
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(spec) << o.str();
    // one process a pass, forked from the program's script server with the
    // reference's modules imported already: a table's hundred passes once
    // started the interpreter and numpy a hundred times, half of such a
    // test's time; and each pass imported the thirty other family modules
    // of its own, about a tenth of what was left (lm_forward_families
    // imports them all)
    const python_scripts::Run pass = python_scripts::run({ RODIV_FORWARD_PY, spec, out }, { "lm_forward_families" });
    // (the pass's own prints, on standard error as they always were)
    fwrite(pass.out.data(), 1, pass.out.size(), stderr);
    // Covers both a script that failed and a run that could not start (-1). Nothing is stored, so
    // the next call tries again.
    if (pass.status != 0) {
        // This line is only for the error message, so that the pass can be repeated by hand; the
        // run itself goes through the script server.
        const std::string cmd = std::string(python_scripts::python()) + " " + RODIV_FORWARD_PY + " " + spec + " " + out;
        if (error) {
            *error = "reference failed: " + cmd;
        }
        return {};
    }
    std::ifstream bin(out, std::ios::binary | std::ios::ate);
    const size_t  bytes = size_t(bin.tellg());
    bin.seekg(0);
    std::vector<float> data(bytes / sizeof(float));
    bin.read(reinterpret_cast<char *>(data.data()), std::streamsize(bytes));
    // The row width is derived, not given: 40 floats for 5 rows make a width of 8, while 42 floats
    // are an error. Testing n_rows for zero first keeps the modulo from dividing by zero.
    if (n_rows == 0 || data.size() % n_rows != 0) {
        if (error) {
            *error = "reference wrote " + std::to_string(data.size()) + " floats for " + std::to_string(n_rows) + " rows";
        }
        return {};
    }
    const size_t                    w = data.size() / n_rows;
    std::vector<std::vector<float>> rows(n_rows);
    for (size_t r = 0; r < n_rows; ++r) {
        rows[r].assign(data.begin() + long(r * w), data.begin() + long((r + 1) * w));
    }
    std::lock_guard<std::mutex> lock(g_passes_mutex);
    // If another thread stored the same key meanwhile, emplace keeps its entry. The map gets a
    // copy of rows, which are still returned; key is not used again and can be moved.
    g_passes.emplace(std::move(key), rows);
    return rows;
}

} // namespace gguf_test_files
