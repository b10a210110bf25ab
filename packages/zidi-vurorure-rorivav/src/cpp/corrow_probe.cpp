// The "--probe-device" report: whether each GPU device (each integrated
// GPU when there is no discrete one) opens a backend and allocates 1 MiB.
//
// The report is one JSON line with its keys in lexicographic order (the
// JSON library's default object map). No failure of a device leaves the
// probe: an exception, a missing backend or buffer, and memory figures that
// cannot be true (a total below the free bytes) all become that device's
// error.

#include "corrow_host.h"
#include "dade-backend-reg.h"
#include "dade-backend.h"

#include "runtime_json.h"

#include <exception>
#include <string>
#include <vector>

namespace {

constexpr size_t k_probe_bytes = 1048576;

std::string open_and_allocate(dade_backend_dev_t dev) {
    try {
        dade_backend_t backend = dade_backend_dev_init(dev, nullptr);
        if (!backend) {
            return "dade_backend_dev_init returned no backend";
        }
        std::string                error;
        dade_backend_buffer_type_t buft = dade_backend_dev_buffer_type(dev);
        dade_backend_buffer_t      buf  = buft ? dade_backend_buft_alloc_buffer(buft, k_probe_bytes) : nullptr;
        if (buf) {
            dade_backend_buffer_free(buf);
        } else {
            error = "allocating " + std::to_string(k_probe_bytes) + " bytes on the device failed";
        }
        dade_backend_free(backend);
        return error;
    } catch (const std::exception & e) {
        const std::string what = e.what() ? e.what() : "";
        return what.empty() ? "unknown exception creating the device" : what;
    } catch (...) {
        return "unknown exception creating the device";
    }
}

} // namespace

int probe_devices(std::string & report) {
    std::vector<dade_backend_dev_t> gpus, igpus;
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        if (!dev) {
            continue;
        }
        const auto type = dade_backend_dev_type(dev);
        if (type == DADE_BACKEND_DEVICE_TYPE_GPU) {
            gpus.push_back(dev);
        } else if (type == DADE_BACKEND_DEVICE_TYPE_IGPU) {
            igpus.push_back(dev);
        }
    }
    const std::vector<dade_backend_dev_t> & probed = gpus.empty() ? igpus : gpus;
    bool            ok          = !probed.empty();
    std::string     first_error = probed.empty() ? "no GPU device registered" : "";
    nlohmann::json  devices     = nlohmann::json::array();
    for (dade_backend_dev_t dev : probed) {
        std::string    error = open_and_allocate(dev);
        nlohmann::json d;
        const char *   name = dade_backend_dev_name(dev);
        const char *   desc = dade_backend_dev_description(dev);
        d["name"]           = name ? name : "";
        d["description"]    = desc ? desc : "";
        if (error.empty()) {
            try {
                size_t free_bytes = 0, total_bytes = 0;
                dade_backend_dev_memory(dev, &free_bytes, &total_bytes);
                if (total_bytes != 0 && total_bytes < free_bytes) {
                    error = "the device reports " + std::to_string(total_bytes) + " total bytes, below its " +
                            std::to_string(free_bytes) + " free bytes";
                } else if (total_bytes != 0) {
                    d["totalBytes"] = (uint64_t) total_bytes;
                    d["freeBytes"]  = (uint64_t) free_bytes;
                }
            } catch (...) {
                // the figures are left out
            }
        }
        d["ok"] = error.empty();
        if (!error.empty()) {
            d["error"] = error;
            if (first_error.empty()) {
                first_error = error;
            }
            ok = false;
        }
        devices.push_back(std::move(d));
    }
    nlohmann::json r;
    r["type"]     = "device_probe";
    r["backend"]  = resolved_backend_name();
    r["deviceOk"] = ok;
    r["devices"]  = std::move(devices);
    if (!ok) {
        r["error"] = first_error;
    }
    report = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return ok ? 0 : 3;
}
