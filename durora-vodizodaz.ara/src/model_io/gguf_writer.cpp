// GGUF files without metadata entries, laid out by the tensor library's
// GGUF writer (its alignment and tensor-info order). The library stops the
// process on a repeated tensor name and cuts names to its name field, so
// both are refused here first.

#include "model_io/weight_writer.h"
#include "model_io/weight_writer_impl.h"

#include "core/log.h"

#include "gguf.h"

#include <algorithm>

using namespace weight_writer_detail;

namespace {

// Writes GGUF files by two routes. `write_gguf_file` takes tensors that already hold their data
// and puts out the whole file in one call. `GGUFStreamingWriter` works in two steps:
// `write_metadata` checks the plans, writes the header alone and records where each tensor's bytes
// belong, then `write_tensor` hands over one tensor's data with its recorded offset, so it needs a
// successful `write_metadata` first. Plans, offsets and both contexts stay in the writer until
// `close`.
bool check_gguf_name(const std::string & name, std::string * error) {
    if (name.size() >= DADE_MAX_NAME) {
        return fail(error, dv_format("tensor name of %zu bytes exceeds the %d-byte limit of GGUF names: '%s'",
                                     name.size(), DADE_MAX_NAME - 1, name.c_str()));
    }
    return true;
}

}  // namespace

bool write_gguf_file(const std::string & path, const std::vector<TensorWriteInfo> & infos, std::string * error) {
    std::vector<std::string> names;
    for (const TensorWriteInfo & info : infos) {
        if (info.tensor == nullptr) {
            return fail(error, "null tensor cannot be written to GGUF");
        }
        if (!check_host_tensor(info.tensor, error)) {
            return false;
        }
        names.push_back(info.tensor->name);
    }
    if (!check_names(names, error)) {
        return false;
    }
    gguf_context * ctx = gguf_init_empty();
    if (ctx == nullptr) {
        return fail(error, "gguf_init_empty failed");
    }
    for (const TensorWriteInfo & info : infos) {
        gguf_add_tensor(ctx, info.tensor);
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    TempFile out;
    // Cleared so that a stale value is not reported, and read back before `gguf_free`, which might
    // change it. The `false` asks for metadata and tensor data together, and the chain stops at
    // the first step that fails.
    errno         = 0;
    const bool ok = out.open(path) && gguf_write_to_file_ptr(ctx, out.file(), false) && out.commit();
    const int  err = errno;
    gguf_free(ctx);
    return ok || fail_io(error, "failed to write GGUF file '" + path + "'", err);
}

GGUFStreamingWriter::~GGUFStreamingWriter() {
    close();
}

// Both pointers are nulled after the free, so a second call, such as the destructor's after an
// explicit one, frees nothing twice.
void GGUFStreamingWriter::close() {
    plans.clear();
    offsets.clear();
    size = 0;
    if (gguf_ctx != nullptr) {
        gguf_free(gguf_ctx);
        gguf_ctx = nullptr;
    }
    if (meta_ctx != nullptr) {
        dade_free(meta_ctx);
        meta_ctx = nullptr;
    }
}

bool GGUFStreamingWriter::write_metadata(const std::string & path, const std::vector<TensorWritePlan> & new_plans,
                                         std::string * error) {
    // The old state goes before the new plans are checked, so a refused plan leaves an empty
    // writer, not the previous layout.
    close();
    std::vector<std::string> names;
    for (const TensorWritePlan & plan : new_plans) {
        if (!check_gguf_name(plan.name, error) || !check_plan_layout(plan, error)) {
            return false;
        }
        if (plan.n_dims > DADE_MAX_DIMS) {
            return fail(error, dv_format("tensor '%s' has %d dimensions, GGUF holds at most %d", plan.name.c_str(),
                                         plan.n_dims, DADE_MAX_DIMS));
        }
        names.push_back(plan.name);
    }
    if (!check_names(names, error)) {
        return false;
    }
    plans = new_plans;

    // The message is a finished string by the time `close` empties `plans`, so it may quote a
    // plan's name.
    auto failed = [&](const std::string & message) {
        close();
        return fail(error, message);
    };
    dade_init_params params = {};
    // Room for the tensor descriptors plus 1 MiB of slack; `no_alloc` keeps tensor data out of
    // this context.
    params.mem_size         = plans.size() * dade_tensor_overhead() + 1048576;
    params.mem_buffer       = nullptr;
    params.no_alloc         = true;
    meta_ctx                = dade_init(params);
    if (meta_ctx == nullptr) {
        return failed("dade_init failed for GGUF metadata");
    }
    gguf_ctx = gguf_init_empty();
    if (gguf_ctx == nullptr) {
        return failed("gguf_init_empty failed");
    }
    for (const TensorWritePlan & plan : plans) {
        dade_tensor * t = dade_new_tensor(meta_ctx, plan.type, std::max(plan.n_dims, 1), plan.dims);
        if (t == nullptr) {
            return failed("dade_new_tensor failed for tensor '" + plan.name + "'");
        }
        dade_set_name(t, plan.name.c_str());
        gguf_add_tensor(gguf_ctx, t);
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    TempFile out;
    if (!out.open(path)) {
        return failed("failed to open output file '" + path + "'");
    }
    if (!gguf_write_to_file_ptr(gguf_ctx, out.file(), true) || !out.commit()) {
        return failed("failed to write GGUF metadata to '" + path + "'");
    }
    const uint64_t meta_size = gguf_get_meta_size(gguf_ctx);
    offsets.resize(plans.size());
    size = meta_size;
    for (size_t i = 0; i < plans.size(); ++i) {
        // The library counts offsets from the data section, the writer from the start of the file.
        // With 4096 bytes of metadata, a tensor at 1024 holding 1000 bytes gets offset 5120, and
        // `size` becomes at least 6120.
        offsets[i] = meta_size + gguf_get_tensor_offset(gguf_ctx, static_cast<int64_t>(i));
        size       = std::max(size, offsets[i] + plans[i].nbytes());
    }
    return true;
}

bool GGUFStreamingWriter::write_tensor(std::ostream & out, size_t index, const void * data, size_t n,
                                       std::string * error) const {
    // The arguments below index both vectors before the call is made, so the range test has to
    // come first.
    const bool known = index < plans.size() && index < offsets.size();
    return write_plan_bytes(out, plans, offsets.size(), index, known ? offsets[index] : 0, data, n,
                            "invalid GGUF tensor index",
                            known ? "failed to write tensor '" + plans[index].name + "'" : std::string(), error);
}
