// Safetensors files: 8-byte header length, a compact JSON header whose
// entries keep the list order, then the tensor bytes back to back.

#include "model_io/weight_writer.h"
#include "model_io/weight_writer_impl.h"

#include "core/log.h"

#include "runtime_json.h"

using namespace weight_writer_detail;

namespace {

using ordered_json = nlohmann::ordered_json;

// Gives null for a type the header cannot name; add_entry turns that null into the refusal, and
// write_metadata tests it before looking at a plan's layout.
const char * safetensors_dtype(dade_type type) {
    switch (type) {
        case DADE_TYPE_F32:
            return "F32";
        case DADE_TYPE_F16:
            return "F16";
        case DADE_TYPE_I32:
            return "I32";
        case DADE_TYPE_BF16:
            return "BF16";
        default:
            return nullptr;
    }
}

// One header entry: the dtype or a refusal.
bool add_entry(ordered_json & header, const std::string & name, dade_type type, const int64_t * dims,
               int32_t n_dims, uint64_t begin, uint64_t n, std::string * error) {
    const char * dtype = safetensors_dtype(type);
    if (dtype == nullptr) {
        // The range test keeps a corrupt type value away from the library's name table; the
        // message then shows "?" in its place.
        const char * type_name = type >= 0 && type < DADE_TYPE_COUNT ? dade_type_name(type) : nullptr;
        return fail(error, "unsupported safetensors dtype '" + std::string(type_name ? type_name : "?") +
                               "' for tensor '" + name + "'");
    }
    ordered_json shape = ordered_json::array();
    // dims runs from the fastest-varying dimension, while the header lists the slowest first, so
    // the order is reversed: dims {4, 3} becomes shape [3, 4]. With n_dims 0 the shape stays an
    // empty array.
    for (int i = n_dims - 1; i >= 0; --i) {
        shape.push_back(dims[i]);
    }
    ordered_json entry;
    entry["dtype"]        = dtype;
    entry["shape"]        = std::move(shape);
    // Offsets count from the end of the header, and the end is exclusive: 24 bytes starting at 16
    // give [16, 40].
    entry["data_offsets"] = ordered_json::array({begin, begin + n});
    header[name]          = std::move(entry);
    return true;
}

// The length is written low byte first whatever the host's byte order, and does not count its own
// 8 bytes: a 300-byte header starts with 2C 01 and six zero bytes.
bool write_header(FILE * f, const std::string & text) {
    unsigned char len[8];
    uint64_t      n = text.size();
    for (int i = 0; i < 8; ++i) {
        len[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    return fwrite(len, 1, 8, f) == 8 && fwrite(text.data(), 1, text.size(), f) == text.size();
}

std::string serialise(const ordered_json & header) {
    // An empty list still makes a JSON object.
    return header.is_null() ? std::string("{}") : header.dump();
}

}  // namespace

// Works in two passes over infos: the first checks each tensor and lays out the header, the second
// writes the data. The output is opened only between them, so a refused tensor or name fails
// before anything is created on disk.
bool write_safetensors_file(const std::string & path, const std::vector<TensorWriteInfo> & infos, std::string * error,
                            const std::map<std::string, std::string> * metadata) {
    ordered_json             header = ordered_json::object();
    if (metadata != nullptr && !metadata->empty()) {
        ordered_json meta = ordered_json::object();
        for (const auto & [key, value] : *metadata) {
            meta[key] = value;
        }
        // Inserted before any tensor so that it comes first in the ordered header; with no
        // metadata the key is left out altogether.
        header["__metadata__"] = std::move(meta);
    }
    std::vector<std::string> names;
    uint64_t                 offset = 0;
    for (const TensorWriteInfo & info : infos) {
        if (info.tensor == nullptr) {
            return fail(error, "null tensor cannot be written to safetensors");
        }
        const dade_tensor * t    = info.tensor;
        const std::string   name = t->name;
        int64_t             elements = 0;
        if (!check_host_tensor(t, error) || !check_dims(name, info.dims, info.n_dims, elements, error)) {
            return false;
        }
        // info.dims may regroup the tensor's own shape, but the element count must agree, as the
        // byte count comes from the tensor: a tensor of 6 elements may be written as {2, 3} or
        // {6}, not {2, 4}.
        if (elements != dade_nelements(t)) {
            return fail(error, dv_format("shape of tensor '%s' holds %lld elements, the tensor %lld", name.c_str(),
                                         static_cast<long long>(elements), static_cast<long long>(dade_nelements(t))));
        }
        const uint64_t n = dade_nbytes(t);
        if (!add_entry(header, name, t->type, info.dims, info.n_dims, offset, n, error)) {
            return false;
        }
        names.push_back(name);
        offset += n;
    }
    // The names are collected apart from the header because assigning the same key twice there
    // would silently keep one entry, hiding the repeat.
    if (!check_names(names, error)) {
        return false;
    }
    const std::string text = serialise(header);
    TempFile          out;
    // Cleared before each I/O step so that the error reported belongs to that step and is not left
    // over from an earlier call.
    errno = 0;
    if (!out.open(path)) {
        return fail_io(error, "failed to open '" + path + "' for writing", errno);
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    errno = 0;
    if (!write_header(out.file(), text)) {
        return fail_io(error, "failed to write safetensors header to '" + path + "'", errno);
    }
    // Must visit infos in the same order and with the same sizes as the first pass, since the
    // offsets in the header were summed that way.
    for (const TensorWriteInfo & info : infos) {
        const size_t n = dade_nbytes(info.tensor);
        errno          = 0;
        if (fwrite(info.tensor->data, 1, n, out.file()) != n) {
            return fail_io(error, "failed to write tensor '" + std::string(info.tensor->name) + "' to '" + path + "'",
                           errno);
        }
    }
    errno = 0;
    if (!out.commit()) {
        return fail_io(error, "failed to write safetensors file '" + path + "'", errno);
    }
    return true;
}

// Records the plans and writes a file holding the header alone; write_tensor later places each
// tensor's bytes by the offsets kept here. size stays 0 until the header is committed, so it
// becomes nonzero only on success.
bool SafetensorsStreamingWriter::write_metadata(const std::string & new_path, const std::vector<TensorWritePlan> & new_plans,
                                                std::string * error) {
    path  = new_path;
    plans = new_plans;
    offsets.assign(plans.size(), 0);
    data_start = 0;
    size       = 0;

    ordered_json             header = ordered_json::object();
    std::vector<std::string> names;
    uint64_t                 offset = 0;
    for (size_t i = 0; i < plans.size(); ++i) {
        const TensorWritePlan & plan = plans[i];
        if (safetensors_dtype(plan.type) == nullptr) {
            // Called just for its error message: with this dtype it returns false before touching
            // the header, so the zero offsets are never used.
            return add_entry(header, plan.name, plan.type, plan.dims, plan.n_dims, 0, 0, error);
        }
        if (!check_plan_layout(plan, error)) {
            return false;
        }
        const uint64_t n = plan.nbytes();
        add_entry(header, plan.name, plan.type, plan.dims, plan.n_dims, offset, n, error);
        offsets[i] = offset;
        names.push_back(plan.name);
        offset += n;
    }
    if (!check_names(names, error)) {
        return false;
    }
    const std::string text = serialise(header);
    // Turns data offsets into file positions: with 120 bytes of header text data_start is 128, and
    // a tensor at offset 64 begins at byte 192.
    data_start             = text.size() + 8;
    LOG_INFO("trying to save tensors to %s", path.c_str());
    TempFile out;
    if (!out.open(path)) {
        return fail(error, "failed to open '" + path + "' for writing");
    }
    if (!write_header(out.file(), text) || !out.commit()) {
        return fail(error, "failed to write safetensors header to '" + path + "'");
    }
    // The length the file will have once all tensors are written, not its length now.
    size = data_start + offset;
    return true;
}

bool SafetensorsStreamingWriter::write_tensor(std::ostream & out, size_t index, const void * data, size_t n,
                                              std::string * error) const {
    // Guards both vectors before they are indexed; an unknown index passes position 0 and an empty
    // message, and leaves write_plan_bytes to report the bad index.
    const bool known = index < plans.size() && index < offsets.size();
    return write_plan_bytes(out, plans, offsets.size(), index, known ? data_start + offsets[index] : 0, data, n,
                            "invalid safetensors tensor index",
                            known ? "failed to write tensor '" + plans[index].name + "' to '" + path + "'" : std::string(),
                            error);
}
