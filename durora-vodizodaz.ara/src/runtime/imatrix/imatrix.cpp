// The importance-matrix collector, its file and the library's entry points.
//
// Collection runs inside graph evaluation: the scheduler asks the callback
// about each node first and computes the wanted ones apart, so the ask
// filter keeps graphs whole except around weight products. Activations are
// read through their strides, every row of every matrix of the batch;
// tensors in device memory are copied once per node into a reused scratch.
//
// A file is parsed whole into a map of its own, every length checked
// against the bytes that remain, and merged only when all of it was read:
// a short or damaged file leaves the statistics as they were. Saving writes
// a temporary file beside the target and renames it over the target, so an
// interrupted save never leaves a half-written file under the name.

#include "runtime/imatrix/imatrix.h"

#include "core/log.h"

#include "dade-backend.h"
#include "dade.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

IMatrixCollector imatrix_collector;

bool starts_with(const std::string & s, const char * prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The weight products of the diffusion model and the text encoders.
bool collected_weight(const std::string & name) {
    return starts_with(name, "model.") || starts_with(name, "cond_stage_model.") || starts_with(name, "text_encoders.");
}

bool collect_cb(struct dade_tensor * t, bool ask, void * user_data) {
    return get_imatrix_collector().collect_imatrix(t, ask, user_data);
}

// The tensor's bytes where the host can read them: its own data, or a copy
// of them in scratch when they live in device memory.
template <typename T> const char * host_bytes(const struct dade_tensor * t, std::vector<T> & scratch) {
    if (t->buffer != nullptr && !dade_backend_buffer_is_host(t->buffer)) {
        const size_t n = dade_nbytes(t);
        scratch.resize((n + sizeof(T) - 1) / sizeof(T));
        dade_backend_tensor_get(t, scratch.data(), 0, n);
        return (const char *) scratch.data();
    }
    return (const char *) t->data;
}

float at(const char * base, const struct dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    float v;
    memcpy(&v, base + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], sizeof(v));
    return v;
}

// Reads of a file with the bytes that remain known, so that no length in
// it can ask for more than the file holds.
struct Reader {
    FILE * f;
    long   left;

    bool i32(int32_t * v) {
        if (left < 4 || fread(v, 4, 1, f) != 1) {
            return false;
        }
        left -= 4;
        return true;
    }
    bool bytes(void * p, int64_t n) {
        if (n < 0 || n > left || (n > 0 && fread(p, (size_t) n, 1, f) != 1)) {
            return false;
        }
        left -= (long) n;
        return true;
    }
};

struct FileCloser {
    FILE * f;
    ~FileCloser() {
        if (f != nullptr) {
            fclose(f);
        }
    }
};

// The value the file holds for one column.
float saved_value(const IMatrixStats & s, size_t i) {
    // in double, so that a file read back saves the same bits
    return (float) ((double) s.values[i] / (double) s.counts[i] * (double) s.ncall);
}

} // namespace

IMatrixCollector & get_imatrix_collector() {
    return imatrix_collector;
}

std::vector<float> imatrix_weights_for(const std::string & name) {
    const IMatrixCollector & c  = get_imatrix_collector();
    const auto               it = c.stats.find(name);
    return it == c.stats.end() ? std::vector<float>() : it->second.values;
}

std::string imatrix_weight_name(const char * tensor_name) {
    const std::string name(tensor_name);
    const size_t      first = name.find('#');
    if (first == std::string::npos) {
        return name;
    }
    const size_t second = name.find('#', first + 1);
    return name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

bool IMatrixCollector::collect_imatrix(struct dade_tensor * t, bool ask, void *) {
    if (t == nullptr || (t->op != DADE_OP_MUL_MAT && t->op != DADE_OP_MUL_MAT_ID) || t->src[0] == nullptr ||
        t->src[1] == nullptr) {
        return false;
    }
    const struct dade_tensor * w   = t->src[0];
    const struct dade_tensor * act = t->src[1];
    const std::string          name = imatrix_weight_name(w->name);
    const bool                 experts = t->op == DADE_OP_MUL_MAT_ID;
    if (ask) {
        return experts || collected_weight(name);
    }

    std::lock_guard<std::mutex> held(lock);
    // stops collecting: the graph that asked fails, the next ones run
    const auto refuse = [&](const std::string & why) {
        LOG_ERROR("importance matrix: %s; collection is switched off", why.c_str());
        dv_set_backend_eval_callback(nullptr, nullptr);
        return false;
    };
    if (act->type != DADE_TYPE_F32) {
        return refuse(dv_format("activations of '%s' are %s, not f32", name.c_str(), dade_type_name(act->type)));
    }
    const char *  x   = host_bytes(act, activation_scratch);
    const int64_t ne0 = act->ne[0];

    if (experts) {
        const struct dade_tensor * ids = t->src[2];
        if (ids == nullptr || ids->type != DADE_TYPE_I32 || ids->ne[1] != act->ne[2]) {
            return refuse(dv_format("the expert ids of '%s' do not match its activations (ids->ne[1] == src1->ne[2])",
                                    name.c_str()));
        }
        const int64_t n_as = w->ne[2];
        const char *  idp  = host_bytes(ids, ids_scratch);
        IMatrixStats & e   = stats[name];
        const size_t   len = (size_t) (n_as * ne0);
        if (e.values.empty()) {
            e.values.assign(len, 0.0f);
            e.counts.assign(len, 0);
        } else if (e.values.size() != len) {
            return refuse(dv_format("inconsistent size for %s (%d vs %d)", name.c_str(), (int) e.values.size(),
                                    (int) len));
        }
        ++e.ncall;
        for (int64_t ex = 0; ex < n_as; ++ex) {
            for (int64_t s = 0; s < ids->ne[0]; ++s) {
                for (int64_t r = 0; r < ids->ne[1]; ++r) {
                    int32_t excur;
                    memcpy(&excur, idp + s * ids->nb[0] + r * ids->nb[1], sizeof(excur));
                    if (excur < 0 || excur >= n_as) {
                        return refuse(dv_format("expert id %d of '%s' is outside 0..%d", excur, name.c_str(),
                                                (int) n_as - 1));
                    }
                    if (excur != ex) {
                        continue;
                    }
                    for (int64_t j = 0; j < ne0; ++j) {
                        const float v   = at(x, act, j, s % act->ne[1], r, 0);
                        float &     sum = e.values[ex * ne0 + j];
                        sum += v * v;
                        ++e.counts[ex * ne0 + j];
                        if (!isfinite(sum)) {
                            return refuse(dv_format("%f detected in %s", sum, name.c_str()));
                        }
                    }
                }
            }
        }
        return true;
    }

    IMatrixStats & e = stats[name];
    if (e.values.empty()) {
        e.values.assign((size_t) ne0, 0.0f);
        e.counts.assign((size_t) ne0, 0);
    } else if (e.values.size() != (size_t) ne0) {
        return refuse(dv_format("inconsistent size for %s (%d vs %d)", name.c_str(), (int) e.values.size(), (int) ne0));
    }
    ++e.ncall;
    for (int64_t i3 = 0; i3 < act->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < act->ne[2]; ++i2) {
            for (int64_t r = 0; r < act->ne[1]; ++r) {
                for (int64_t j = 0; j < ne0; ++j) {
                    const float v = at(x, act, j, r, i2, i3);
                    if (!isfinite(v)) {
                        continue;
                    }
                    e.values[j] += v * v;
                    ++e.counts[j];
                    if (!isfinite(e.values[j])) {
                        return refuse(dv_format("%f detected in %s", e.values[j], name.c_str()));
                    }
                }
            }
        }
    }
    return true;
}

bool IMatrixCollector::load_imatrix(const char * path) {
    FileCloser closer{ fopen(path, "rb") };
    if (closer.f == nullptr) {
        LOG_ERROR("failed to open %s", path);
        return false;
    }
    fseek(closer.f, 0, SEEK_END);
    Reader in{ closer.f, ftell(closer.f) };
    fseek(closer.f, 0, SEEK_SET);

    int32_t n = 0;
    if (!in.i32(&n) || n < 1) {
        LOG_ERROR("no data in file %s", path);
        return false;
    }
    std::unordered_map<std::string, IMatrixStats> read;
    for (int32_t k = 0; k < n; ++k) {
        int32_t     len = 0;
        std::string raw;
        if (in.i32(&len) && len >= 0 && len <= in.left) {
            raw.resize((size_t) len);
        }
        if (len < 0 || len > in.left || !in.bytes(raw.data(), len)) {
            LOG_ERROR("failed reading name for entry %d from %s", k + 1, path);
            return false;
        }
        const std::string name = raw.substr(0, raw.find('\0'));
        int32_t           ncall = 0, nval = 0;
        if (!in.i32(&ncall) || !in.i32(&nval) || nval < 1) {
            LOG_ERROR("failed reading number of values for entry %d", k);
            return false;
        }
        IMatrixStats & e        = read[name];
        const auto     existing = stats.find(name);
        size_t         present  = (size_t) nval;
        if (!e.values.empty()) {
            present = e.values.size();
        } else if (existing != stats.end() && !existing->second.values.empty()) {
            present = existing->second.values.size();
        }
        if (present != (size_t) nval) {
            LOG_ERROR("inconsistent size for a repeated entry (%d vs %d)", (int) present, nval);
            return false;
        }
        // the values must be in the file before anything is allocated
        const bool fits = (int64_t) nval * 4 <= in.left;
        std::vector<float> values(fits ? (size_t) nval : 0);
        if (!fits || !in.bytes(values.data(), (int64_t) nval * 4)) {
            LOG_ERROR("failed reading data for entry %d", k);
            return false;
        }
        if (e.values.empty()) {
            e.values.assign((size_t) nval, 0.0f);
            e.counts.assign((size_t) nval, 0);
        }
        for (size_t i = 0; i < values.size(); ++i) {
            e.values[i] += values[i];
            e.counts[i] += ncall;
        }
        e.ncall += ncall;
    }
    // the whole file was read: merge it
    for (auto & [name, r] : read) {
        IMatrixStats & e = stats[name];
        if (e.values.empty()) {
            e = std::move(r);
            continue;
        }
        for (size_t i = 0; i < r.values.size(); ++i) {
            e.values[i] += r.values[i];
            e.counts[i] += r.counts[i];
        }
        e.ncall += r.ncall;
    }
    return true;
}

bool IMatrixCollector::save_imatrix(const char * path) {
    std::vector<std::string> names;
    for (const auto & [name, s] : stats) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<const std::string *> kept;
    for (const std::string & name : names) {
        const IMatrixStats & s = stats.at(name);
        if (s.counts.empty()) {
            continue;
        }
        const size_t zeros = (size_t) std::count(s.counts.begin(), s.counts.end(), 0);
        if (zeros == s.counts.size()) {
            LOG_WARN("entry '%40s' has no data - skipping", name.c_str());
            continue;
        }
        if (zeros > 0) {
            LOG_WARN("entry '%40s' has partial data (%.2f%%) - skipping", name.c_str(),
                     100.0 * (double) (s.counts.size() - zeros) / (double) s.counts.size());
            continue;
        }
        kept.push_back(&name);
    }
    if (kept.size() < stats.size()) {
        LOG_WARN("storing only %zu out of %zu entries", kept.size(), stats.size());
    }

    const std::string tmp = std::string(path) + ".tmp";
    FILE *            f   = fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        LOG_ERROR("cannot create the importance matrix file %s: %s", tmp.c_str(), strerror(errno));
        return false;
    }
    const auto put_i32 = [f](int32_t v) { return fwrite(&v, 4, 1, f) == 1; };
    bool       ok      = put_i32((int32_t) kept.size());
    for (const std::string * name : kept) {
        const IMatrixStats & s = stats.at(*name);
        ok = ok && put_i32((int32_t) name->size()) && fwrite(name->data(), 1, name->size(), f) == name->size() &&
             put_i32(s.ncall) && put_i32((int32_t) s.values.size());
        for (size_t i = 0; ok && i < s.values.size(); ++i) {
            const float v = saved_value(s, i);
            ok            = fwrite(&v, 4, 1, f) == 1;
        }
    }
    ok = put_i32(last_call) && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        LOG_ERROR("cannot write the importance matrix file %s: %s", path, strerror(errno));
        remove(tmp.c_str());
        return false;
    }
    return true;
}

extern "C" {

bool load_imatrix(const char * path) {
    return get_imatrix_collector().load_imatrix(path);
}

bool save_imatrix(const char * path) {
    return get_imatrix_collector().save_imatrix(path);
}

void enable_imatrix_collection(void) {
    dv_set_backend_eval_callback(collect_cb, nullptr);
}

void disable_imatrix_collection(void) {
    dv_set_backend_eval_callback(nullptr, nullptr);
}

}
