// The model loader's tensor loading: the per-file working data, the
// threaded load over it (model_io/tensor_load.cpp) between two checks that
// the sources are still the catalogued ones, and the three conveniences
// built on it (one tensor, one tensor as floats, a whole name map).
#include "core/log.h"
#include "core/util.h"
#include "model_io/tensor_load.h"
#include "model_loader.h"

#include "dade.h"
#include "dade-backend.h"

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

// Turns catalogue entries into tensor data in memory. process_model_files prepares the per-file
// data once, and the callback form of load_tensors runs the threaded read over it, asking the
// callback where each tensor goes. load_tensor, load_float_tensor and the map form of load_tensors
// supply such callbacks, which set the destination, skip a tensor or stop the load. Since the
// reading is threaded, state shared with a callback is atomic or guarded by a mutex. The working
// data is reused until invalidate_file_data, so the mapping flags of the call that built it stay
// in force.
void ModelLoader::process_model_files(bool use_mmap, bool writable) {
    if (files_processed) {
        return;
    }
    file_data       = build_model_file_data(file_paths, tensor_storage_map, use_mmap, writable);
    files_processed = true;
}

bool ModelLoader::load_tensors(on_new_tensor_cb_t callback, bool use_mmap, const std::set<std::string> * names,
                               bool verbose) {
    // Checked before any file is opened, so a changed source fails early. With names null this
    // covers every record.
    if (!validate_sources(names)) {
        return false;
    }
    process_model_files(use_mmap, false);
    TensorLoadOptions options;
    options.n_threads = n_threads;
    options.verbose   = verbose;
    // The options keep a pointer, so the caller's set has to live until the load returns.
    options.names     = names;
    options.version   = forced_version != VERSION_COUNT ? forced_version : get_model_version();
    bool ok           = false;
    // An exception from the read becomes a plain failure, so callers need to check just the return
    // value.
    try {
        ok = load_model_file_tensors(file_data, callback, options);
    } catch (const std::exception & e) {
        LOG_ERROR("loading tensors failed: %s", e.what());
        ok = false;
    }
    // a file replaced while it was read fails the load
    return ok && validate_sources(names);
}

// Loads exactly the tensor that ts describes, not merely one of the same name. The caller supplies
// memory in dst, and a ts taken before its source was re-read is refused.
bool ModelLoader::load_tensor(const TensorStorage & ts, dade_tensor * dst) {
    const char * name = ts.name.c_str();
    if (dst == nullptr || dst->data == nullptr) {
        LOG_ERROR("load tensor failed: null destination for '%s'", name);
        return false;
    }
    const std::set<std::string> names = { ts.name };
    // Callbacks may run on loader threads, hence the atomic flag. It also tells a load that
    // succeeded without meeting the tensor from one that delivered it.
    std::atomic<bool>           found{ false };
    auto                        cb = [&](const TensorStorage & t, dade_tensor ** out) {
        if (t.name != ts.name) {
            return true;
        }
        // File revision and position must match as well as the name, since a re-read source may
        // hold other content under the same name.
        if (t.file_id != ts.file_id || t.file_revision != ts.file_revision || t.file_index != ts.file_index ||
            t.offset != ts.offset || t.index_in_zip != ts.index_in_zip) {
            LOG_ERROR("load tensor failed: storage mismatch for '%s'", name);
            return false;
        }
        if (t.n_dims != ts.n_dims || t.nelements() != ts.nelements()) {
            LOG_ERROR("load tensor failed: metadata changed for '%s'", name);
            return false;
        }
        for (int i = 0; i < t.n_dims && i < 5; ++i) {
            // dst has four extents while a stored tensor may have five, so a fifth one has to be
            // 1.
            if (t.ne[i] != (i < 4 ? dst->ne[i] : 1)) {
                LOG_ERROR("load tensor failed: shape mismatch for '%s'", name);
                return false;
            }
        }
        *out  = dst;
        found = true;
        return true;
    };
    if (!load_tensors(cb, false, &names, false)) {
        LOG_ERROR("load tensor failed: '%s'", name);
        return false;
    }
    if (!found) {
        LOG_ERROR("load tensor failed: tensor '%s' not found", name);
        return false;
    }
    return true;
}

// Clears out first and fills it only at the very end, so a failure leaves it empty and never half
// filled.
bool ModelLoader::load_float_tensor(const std::string & name, std::vector<float> & out, int threads, bool use_mmap) {
    out.clear();
    const auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) {
        return false;
    }
    const TensorStorage & ts    = it->second;
    const int64_t         count = ts.nelements();
    // A tensor with a zero extent has no elements and is refused here.
    if (count < 1) {
        LOG_ERROR("tensor '%s' has invalid element count: %lld", name.c_str(), (long long) count);
        return false;
    }
    // The destination tensor made below has at most four dimensions.
    if (ts.n_dims < 1 || ts.n_dims > 4) {
        LOG_ERROR("tensor '%s' has unsupported dims: %d", name.c_str(), ts.n_dims);
        return false;
    }
    std::vector<float> buf((size_t) count, 0.0f);
    // The context holds just the tensor's header; the values go into buf, to which t->data is
    // pointed by hand.
    dade_init_params   p   = { dade_tensor_overhead() * 2, nullptr, true };
    dade_context *     ctx = dade_init(p);
    if (ctx == nullptr) {
        LOG_ERROR("failed to create context for tensor '%s'", name.c_str());
        return false;
    }
    dade_tensor * t = dade_new_tensor(ctx, DADE_TYPE_F32, ts.n_dims, ts.ne);
    dade_set_name(t, name.c_str());
    t->data = buf.data();
    // A count of zero or less keeps the loader's present thread setting.
    if (threads > 0) {
        set_n_threads(threads);
    }
    const std::set<std::string> names = { name };
    std::atomic<bool>           delivered{ false };
    auto                        cb = [&](const TensorStorage & r, dade_tensor ** dst) {
        if (r.name != name) {
            return true;
        }
        // buf was sized from the catalogue entry found above, so a tensor with another element
        // count must not be written into it.
        if (r.nelements() != count) {
            LOG_ERROR("tensor '%s' element count changed during load", name.c_str());
            return false;
        }
        *dst      = t;
        delivered = true;
        return true;
    };
    const bool ok = load_tensors(cb, use_mmap, &names, true);
    // Freed on both paths, before the result is looked at. The values survive because they live in
    // buf, not in the context.
    dade_free(ctx);
    if (!ok || !delivered) {
        return false;
    }
    out = std::move(buf);
    return true;
}

// Works in four steps: find the tensors stored as parts, give each part a view into its place,
// read everything in one load, then upload staged blocks and look for tensors that never arrived.
bool ModelLoader::load_tensors(std::map<std::string, dade_tensor *> & tensors, std::set<std::string> ignore_prefixes,
                               bool use_mmap) {
    // A tensor the catalogue holds as numbered parts (separate query, key
    // and value, exchanged halves) is read part by part into its place:
    // straight into host memory, through one staging block for device
    // memory, which goes up in one copy after the read.
    struct Staged {
        dade_tensor *        tensor;
        std::vector<uint8_t> bytes;
    };
    std::map<std::string, dade_tensor *> destinations;
    std::map<std::string, std::string>   part_of;  // stored part -> the tensor it joins
    std::list<Staged>                    staged;
    size_t                               n_views = 0;
    std::map<std::string, std::vector<TensorStorage>> joined;
    for (const auto & [name, t] : tensors) {
        if (t == nullptr) {
            continue;
        }
        std::vector<TensorStorage> sources = tensor_sources(tensor_storage_map, name, t->ne);
        // A tensor with one source needs no view and is read directly into its own memory.
        if (sources.size() > 1) {
            n_views += sources.size();
            joined[name] = std::move(sources);
        }
    }
    // Room for one header per part and one to spare: tensors of three and two parts give n_views 5
    // and space for 6.
    dade_init_params view_params = { (n_views + 1) * dade_tensor_overhead(), nullptr, true };
    std::unique_ptr<dade_context, void (*)(dade_context *)> views(n_views > 0 ? dade_init(view_params) : nullptr,
                                                                  [](dade_context * c) {
                                                                      if (c != nullptr) {
                                                                          dade_free(c);
                                                                      }
                                                                  });
    if (n_views > 0 && !views) {
        LOG_ERROR("no memory for the part views of %zu joined tensors", joined.size());
        return false;
    }
    for (const auto & [name, t] : tensors) {
        auto parts = joined.find(name);
        if (parts == joined.end()) {
            // Null entries end up here too. The callback then treats them like unknown tensors,
            // yet their names still count as met in the final check.
            destinations[name] = t;
            continue;
        }
        int64_t     ne[4];
        std::string error;
        // The parts must join to precisely the tensor's shape. When parts_fit gives no text of its
        // own, the message below shows both shapes.
        if (!parts_fit(parts->second, name, t->ne, ne, &error) || !std::equal(ne, ne + 4, t->ne)) {
            if (error.empty()) {
                error = "tensor '" + name + "' has wrong shape in model file: its " +
                        std::to_string(parts->second.size()) + " parts join to [" + std::to_string(ne[0]) + ", " +
                        std::to_string(ne[1]) + ", " + std::to_string(ne[2]) + ", " + std::to_string(ne[3]) +
                        "], expected [" + std::to_string(t->ne[0]) + ", " + std::to_string(t->ne[1]) + ", " +
                        std::to_string(t->ne[2]) + ", " + std::to_string(t->ne[3]) + "]";
            }
            LOG_ERROR("%s", error.c_str());
            return false;
        }
        // A tensor without a buffer is taken to be in plain host memory.
        const bool host = t->buffer == nullptr || dade_backend_buffer_is_host(t->buffer);
        if (t->data == nullptr) {
            LOG_ERROR("tensor '%s' has no memory to load into", name.c_str());
            return false;
        }
        uint8_t * base = static_cast<uint8_t *>(t->data);
        if (!host) {
            // The staged list never moves its elements, so the block that base and the part views
            // point into stays put while more tensors are added.
            staged.push_back({ t, std::vector<uint8_t>(dade_nbytes(t), 0) });
            base = staged.back().bytes.data();
        }
        // The name is captured through an initialiser because a structured binding cannot be
        // captured by explicit name in C++17 in every compiler's eyes; part_of needs it to trace a
        // part back to its tensor.
        auto place = [&, tensor_name = name](const std::string & part, dade_tensor * view) {
            destinations[part] = view;
            part_of[part]      = tensor_name;
        };
        if (!lay_out_parts(views.get(), t, parts->second, host ? t->buffer : nullptr, base, place)) {
            LOG_ERROR("tensor '%s': its stored parts do not fill it", name.c_str());
            return false;
        }
    }

    std::mutex            m;
    std::set<std::string> visited;
    auto                  cb = [&](const TensorStorage & ts, dade_tensor ** dst) {
        dade_tensor * t = nullptr;
        {
            // The lock is needed for visited, which several threads may write; destinations is no
            // longer changed once the load starts.
            std::lock_guard<std::mutex> lock(m);
            visited.insert(ts.name);
            const auto it = destinations.find(ts.name);
            if (it != destinations.end()) {
                t = it->second;
            }
        }
        // Returning true without setting dst skips the tensor, so surplus tensors in a file never
        // fail the load. The ignored prefixes merely silence the message.
        if (t == nullptr) {
            for (const std::string & p : ignore_prefixes) {
                if (starts_with(ts.name, p)) {
                    return true;
                }
            }
            LOG_INFO("unknown tensor '%s' in model file", ts.to_string().c_str());
            return true;
        }
        if (ts.ne[0] != t->ne[0] || ts.ne[1] != t->ne[1] || ts.ne[2] != t->ne[2] || ts.ne[3] != t->ne[3]) {
            const std::string path = tensor_file_path(ts);
            const std::string file = path.empty() ? std::string() : " '" + path + "'";
            LOG_ERROR("tensor '%s' has wrong shape in model file%s: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                      ts.name.c_str(), file.c_str(), (int) ts.ne[0], (int) ts.ne[1], (int) ts.ne[2], (int) ts.ne[3],
                      (int) t->ne[0], (int) t->ne[1], (int) t->ne[2], (int) t->ne[3]);
            return false;
        }
        *dst = t;
        return true;
    };
    if (!load_tensors(cb, use_mmap, nullptr, true)) {
        LOG_ERROR("load tensors from file failed");
        return false;
    }
    // Reached only after a successful load, so a failed read never uploads a partly filled block.
    for (const Staged & st : staged) {
        dade_backend_tensor_set(st.tensor, st.bytes.data(), 0, st.bytes.size());
    }
    // a joined tensor arrived when every one of its parts did
    for (const auto & [part, name] : part_of) {
        if (visited.count(part) == 0) {
            visited.erase(name);
        }
    }
    bool ok = true;
    for (const auto & kv : tensors) {
        // Names containing these two strings may be missing from a file without failing the load.
        // The loop goes on after an error, so every missing tensor is logged.
        if (visited.count(kv.first) != 0 || contains(kv.first, "cond_stage_model.transformer.text_model.encoder.layers.23") ||
            contains(kv.first, "alphas_cumprod")) {
            continue;
        }
        LOG_ERROR("tensor '%s' not in model file", kv.first.c_str());
        ok = false;
    }
    return ok;
}
