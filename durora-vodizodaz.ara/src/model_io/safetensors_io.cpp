// The safetensors header walk: a quantisation-metadata pass (one checkpoint
// format this build cannot run refuses the whole file), then the tensor
// pass that validates every entry's offsets, shape and stored size before
// it becomes a record.

#include "model_io/safetensors_io.h"

#include "core/file_open.h"

#include "model_io/io_fail.h"

#include "core/log.h"
#include "core/util.h"

#include "runtime_json.h"

#include <fstream>
#include <limits>

namespace {

using json = nlohmann::json;

using model_io::fail;

std::string in_quotes(const std::string & s) {
    return "'" + s + "'";
}

// Maps a dtype name in the file to the type the record will carry. A nonzero `mark` means the two
// differ in element width: marks 1 and 2 are stored twice as wide as the record's type, marks 3
// and 4 half as wide. The size checks in `read_entry` depend on this.
struct DtypeInfo {
    const char * dtype;
    dade_type    type;
    int          mark;  // 0 none, 1 f64, 2 i64, 3 f8_e4m3, 4 f8_e5m2
};

// A dtype missing here makes `read_entry` refuse the file, except U8, which it handles before the
// lookup.
const DtypeInfo kDtypes[] = {
    {"F32", DADE_TYPE_F32, 0},     {"F16", DADE_TYPE_F16, 0},     {"BF16", DADE_TYPE_BF16, 0},
    {"F64", DADE_TYPE_F32, 1},     {"I32", DADE_TYPE_I32, 0},     {"I64", DADE_TYPE_I32, 2},
    {"I8", DADE_TYPE_I8, 0},       {"F8_E4M3", DADE_TYPE_F16, 3}, {"F8_E5M2", DADE_TYPE_F16, 4},
};

// Exact, case-sensitive match; the pointer refers to the static table, so callers never free it.
const DtypeInfo * find_dtype(const std::string & dtype) {
    for (const DtypeInfo & d : kDtypes) {
        if (dtype == d.dtype) {
            return &d;
        }
    }
    return nullptr;
}

// The opened file, its size and its parsed header; the stream stays open
// for the quantisation-metadata reads.
struct Header {
    RegularFileStream in;
    uint64_t      file_size   = 0;
    uint64_t      header_size = 0;
    json          doc;

    // Offsets in header entries count from here, after the 8-byte length and the header text. With
    // a 100-byte header in a 1000-byte file, data starts at 108 and spans 892 bytes.
    uint64_t data_start() const { return 8 + header_size; }
    // Meaningful only after `open_header` has checked `header_size` against `file_size`; before
    // that the unsigned subtraction could wrap.
    uint64_t data_size() const { return file_size - 8 - header_size; }
};

// Steps shared by the reader and the probe; `min_header` is the smallest
// header length the caller accepts.
bool open_header(const std::string & path, Header & h, uint64_t min_header, std::string * error) {
    const std::string p = in_quotes(path);
    if (!h.in.open(path)) {
        return fail(error, "failed to open " + p);
    }
    h.in.seekg(0, std::ios::end);
    const std::streamoff end = h.in.tellg();
    // The length prefix alone takes 8 bytes, so a file of exactly 8 has no room for a header. A
    // failed `tellg` gives -1 and ends here too, before the cast to unsigned.
    if (end <= 8) {
        return fail(error, "invalid safetensor file " + p);
    }
    h.file_size = static_cast<uint64_t>(end);
    h.in.seekg(0, std::ios::beg);
    unsigned char len[8];
    if (!h.in.read(reinterpret_cast<char *>(len), 8)) {
        return fail(error, "read safetensors header size failed: " + p);
    }
    h.header_size = 0;
    // The length is little-endian, so the loop starts at the last, most significant byte. Bytes 10
    // 01 00 00 00 00 00 00 (hex) give 0x110, that is 272.
    for (int i = 7; i >= 0; --i) {
        h.header_size = (h.header_size << 8) | len[i];
    }
    // Subtracting 8 from the file size, known to exceed 8, avoids the overflow that adding 8 to an
    // arbitrary 64-bit header length could cause.
    if (h.header_size > h.file_size - 8 || h.header_size < min_header) {
        return fail(error, "invalid safetensor file " + p);
    }
    // Must come before the string below is allocated, since the length is taken from the file.
    if (h.header_size > kMaxSafetensorsHeader) {
        return fail(error, dv_format("safetensors header of %llu bytes exceeds the %llu-byte limit: %s",
                                     static_cast<unsigned long long>(h.header_size),
                                     static_cast<unsigned long long>(kMaxSafetensorsHeader), p.c_str()));
    }
    std::string text(h.header_size, '\0');
    if (!h.in.read(text.data(), static_cast<std::streamsize>(h.header_size))) {
        return fail(error, "read safetensors header failed: " + p);
    }
    // The header is a NUL-terminated text: whatever follows a NUL is padding.
    text.resize(strnlen(text.c_str(), text.size()));
    // With exceptions off, a syntax error yields a discarded value instead of a throw; this
    // matters because `open_header` runs outside the reader's try block.
    h.doc = json::parse(text, nullptr, false);
    if (h.doc.is_discarded()) {
        return fail(error, "parsing safetensors header failed: " + p);
    }
    return true;
}

// Yields a half-open byte range relative to `data_start()`. A missing or mistyped "data_offsets"
// throws, so callers must run inside the try block of `read_safetensors_file`. An empty range
// (begin equal to end) is accepted.
bool offsets_of(const json & entry, const Header & h, const std::string & name, uint64_t & begin, uint64_t & end,
                std::string * error) {
    const json & offsets = entry.at("data_offsets");
    begin                = offsets.at(0).get<uint64_t>();
    end                  = offsets.at(1).get<uint64_t>();
    if (end < begin || end > h.data_size()) {
        return fail(error, "data offsets out of bounds for tensor " + in_quotes(name));
    }
    return true;
}

// A missing "dtype" gives an empty string, but one that is not a string throws.
std::string dtype_of(const json & entry) {
    auto it = entry.find("dtype");
    return it == entry.end() ? std::string() : it->get<std::string>();
}

// A null shape counts as a scalar and returns an empty list, whereas an absent or non-array shape
// throws. Negative dimensions pass through here and are refused by `read_entry`.
std::vector<int64_t> shape_of(const json & entry) {
    std::vector<int64_t> shape;
    auto                 it = entry.find("shape");
    if (it == entry.end()) {
        throw std::invalid_argument("no shape");
    }
    if (it->is_null()) {
        return shape;
    }
    if (!it->is_array()) {
        throw std::invalid_argument("shape is not an array");
    }
    for (const json & v : *it) {
        shape.push_back(v.get<int64_t>());
    }
    return shape;
}

// Takes the header by non-const reference because it moves the stream to read the tensor's bytes.
// Returns true when the metadata does not stop the load.
bool check_comfy_quant(Header & h, const std::string & path, const std::string & name, const json & entry,
                       std::string * error) {
    if (dtype_of(entry) != "U8") {
        return fail(error, "invalid dtype for ComfyUI quantization metadata tensor " + in_quotes(name));
    }
    uint64_t begin = 0, end = 0;
    if (!offsets_of(entry, h, name, begin, end, error)) {
        return false;
    }
    const uint64_t n = end - begin;
    // Bounds the allocation below, and an empty tensor could not hold a JSON object.
    if (n < 1 || n > 65536) {
        return fail(error, "invalid ComfyUI quantization metadata tensor " + in_quotes(name) + " in " + in_quotes(path));
    }
    std::string bytes(n, '\0');
    // Seeking does nothing while the stream's fail bit is set, so the state is reset first.
    h.in.clear();
    h.in.seekg(static_cast<std::streamoff>(h.data_start() + begin), std::ios::beg);
    if (!h.in.read(bytes.data(), static_cast<std::streamsize>(n))) {
        return fail(error, "read ComfyUI quantization metadata tensor failed: " + in_quotes(name));
    }
    const std::string parse_failed = "parsing ComfyUI quantization metadata tensor failed: " + in_quotes(name);
    const json        q            = json::parse(bytes, nullptr, false);
    if (q.is_discarded() || !q.is_object()) {
        return fail(error, parse_failed);
    }
    std::string format;
    auto        f  = q.find("format");
    auto        cr = q.find("convrot");
    auto        gs = q.find("convrot_groupsize");
    // All three keys are optional, but one that is present must have the right type. Only `format`
    // influences the decision below.
    if ((f != q.end() && !f->is_string()) || (cr != q.end() && !cr->is_boolean()) ||
        (gs != q.end() && !gs->is_number_integer())) {
        return fail(error, parse_failed);
    }
    if (f != q.end()) {
        format = f->get<std::string>();
    }
    if (format == "int8_tensorwise") {
        return fail(error, "INT8 tensorwise/convrot is not supported by this dade build (tensor " + in_quotes(name) + ")");
    }
    return true;
}

// One tensor entry: false with a message on a refusal; `record` is set
// unless the entry is skipped (`keep` false).
bool read_entry(const Header & h, const std::string & name, const json & entry, std::set<std::string> * names,
                TensorStorage & record, bool & keep, std::string * error) {
    keep                     = false;
    const std::string dtype  = entry.at("dtype").get<std::string>();
    std::vector<int64_t> shape = shape_of(entry);
    // Skipped before its offsets are looked at and before its name is recorded, though its dtype
    // and shape must already have parsed.
    if (ends_with(name, ".scale_input")) {
        return true;
    }
    uint64_t begin = 0, end = 0;
    if (!offsets_of(entry, h, name, begin, end, error)) {
        return false;
    }
    if (names != nullptr) {
        names->insert(name);
    }
    const std::string invalid_dims = "invalid dimensions for tensor " + in_quotes(name);
    // U8 tensors are checked and their names recorded, but `keep` stays false, so they never
    // become records. One byte per element means the shape's product must equal the byte range; an
    // empty shape has product 1.
    if (dtype == "U8") {
        uint64_t product = 1;
        for (int64_t d : shape) {
            if (d < 0 || __builtin_mul_overflow(product, static_cast<uint64_t>(d), &product)) {
                return fail(error, invalid_dims);
            }
        }
        if (product != end - begin) {
            return fail(error, "size mismatch for tensor " + in_quotes(name));
        }
        return true;
    }
    const DtypeInfo * info = find_dtype(dtype);
    if (info == nullptr) {
        return fail(error, "unsupported dtype " + in_quotes(dtype) + " (tensor " + in_quotes(name) + ")");
    }
    if (shape.size() > 5) {
        return fail(error, "invalid tensor " + in_quotes(name));
    }
    int64_t elements = 1;
    for (int64_t d : shape) {
        // Dividing the limit tests for overflow before the multiplication happens. Once a zero
        // dimension makes `elements` 0, the division is skipped and the product stays 0.
        if (d < 0 || (elements != 0 && d > std::numeric_limits<int64_t>::max() / elements)) {
            return fail(error, invalid_dims);
        }
        elements *= d;
    }
    const int64_t bs = dade_blck_size(info->type);
    // Doubled for F64 and I64, so the check below covers their stored 8 bytes per element and not
    // just the 4 of the loaded type.
    const int64_t ts = static_cast<int64_t>(dade_type_size(info->type)) * (info->mark == 1 || info->mark == 2 ? 2 : 1);
    if (elements % bs != 0 || elements / bs > std::numeric_limits<int64_t>::max() / ts) {
        return fail(error, "invalid storage size for tensor " + in_quotes(name));
    }

    TensorStorage ts_rec;
    ts_rec.name = name;
    ts_rec.type = info->type;
    if (shape.size() == 5) {
        // Five dimensions are folded into four by merging the two outermost: [2, 3, 4, 5, 6]
        // becomes [6, 4, 5, 6].
        shape[1] *= shape[0];  // in range: the product of all five was checked
        shape.erase(shape.begin());
    }
    // A scalar is recorded as one dimension.
    ts_rec.n_dims = shape.empty() ? 1 : static_cast<int32_t>(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        ts_rec.ne[i] = shape[i];
    }
    // The file lists the outermost dimension first, while records hold the innermost first.
    ts_rec.reverse_ne();
    // Absolute position in the file, not relative to the data section.
    ts_rec.offset     = h.data_start() + begin;
    ts_rec.is_f64     = info->mark == 1;
    ts_rec.is_i64     = info->mark == 2;
    ts_rec.is_f8_e4m3 = info->mark == 3;
    ts_rec.is_f8_e5m2 = info->mark == 4;

    const uint64_t stored = end - begin;
    const uint64_t nb     = ts_rec.nbytes();
    // `nb` is the size as loaded, `stored` the size in the file. For 10 elements, F32 has 40 and
    // 40, F64 has 40 loaded against 80 stored, and F8_E4M3 has 20 loaded against 10 stored.
    const bool     match  = (info->mark == 3 || info->mark == 4) ? nb == 2 * stored
                            : (info->mark == 1 || info->mark == 2) ? 2 * nb == stored
                                                                   : nb == stored;
    if (!match) {
        return fail(error, "size mismatch for tensor " + in_quotes(name) + " (" + dtype + ")");
    }
    record = std::move(ts_rec);
    keep   = true;
    return true;
}

}  // namespace

bool is_safetensors_file(const std::string & path) {
    Header h;
    return open_header(path, h, 3, nullptr);
}

bool read_safetensors_file(const std::string & path, std::vector<TensorStorage> & records, std::string * error,
                           std::map<std::string, std::string> * metadata, std::set<std::string> * names) {
    Header h;
    if (!open_header(path, h, 0, error)) {
        return false;
    }
    if (!h.doc.is_object()) {
        return fail(error, "safetensors header is not a JSON object: " + in_quotes(path));
    }
    // Only string values are copied; others are passed over without an error.
    if (metadata != nullptr) {
        metadata->clear();
        auto it = h.doc.find("__metadata__");
        if (it != h.doc.end() && it->is_object()) {
            for (auto m = it->begin(); m != it->end(); ++m) {
                if (m->is_string()) {
                    (*metadata)[m.key()] = m->get<std::string>();
                }
            }
        }
    }
    // Declared outside the try block so the handler can name the entry being processed when an
    // exception was thrown.
    std::string current;
    try {
        // Runs over the whole header before `records` is touched, so a refusal in this pass leaves
        // the caller's earlier records in place.
        for (auto it = h.doc.begin(); it != h.doc.end(); ++it) {
            current = it.key();
            if (current != "__metadata__" && ends_with(current, ".comfy_quant") &&
                !check_comfy_quant(h, path, current, it.value(), error)) {
                return false;
            }
        }
        records.clear();
        // The JSON object iterates in sorted key order, so records come out by name, not by
        // position in the file. A failure midway leaves the records gathered so far in `records`;
        // `names` is only added to, never cleared.
        for (auto it = h.doc.begin(); it != h.doc.end(); ++it) {
            current = it.key();
            if (current == "__metadata__") {
                continue;
            }
            TensorStorage record;
            bool          keep = false;
            if (!read_entry(h, current, it.value(), names, record, keep, error)) {
                return false;
            }
            if (keep) {
                records.push_back(std::move(record));
            }
        }
    } catch (const std::exception & e) {
        // A missing or mistyped "dtype", "shape" or "data_offsets".
        return fail(error, "invalid header entry for tensor " + in_quotes(current) + " in " + in_quotes(path) + ": " + e.what());
    }
    return true;
}
