// The test build of `halden`: the worker's own entry with a few requests of
// its own, and fake GPU-like devices registered from the environment.
//
//   HALDEN_TEST_DEVICES  comma-separated devices, each "<registry>:<kind>:<free
//                        bytes>" with kind gpu, igpu, accel or cpu; each one
//                        registers a registry of that name holding it
//   HALDEN_TEST_MTL      set and not "0": the mock "MTL" registry (GPU devices
//                        MTL0 and MTL1 computing through the CPU kernels)
//
// The staged families are the fakes of fake_stages.h: real names and rows,
// capabilities set per case.
//
// Requests: "test_stdout" writes through printf, std::cout and write(1, ...);
// "test_probe" answers the probes; "test_throw" throws ("kind": "std",
// "alloc" or "other"); "test_emit" sends "count" progress frames from each
// of two threads at once before its reply; "test_footprint" answers the
// footprint fragment. "test_fake" sets the fakes' capabilities from its
// "caps" object and empties their call record; "test_weight" answers the
// values of a declared weight ("name") as float32; "test_fake_calls" answers the
// record; "test_mtl" sets MTL0's free bytes ("freeBytes") and whether both
// MTL devices fail to initialise ("initFails"), when given, and answers the
// stage backend's reference count and MTL0's live backends;
// "test_fibo2_mini" puts the miniature Fibo2 adapter (fibo2_mini.h) into
// the "fibo2-edit" row. The fake
// denoiser's "inputs" record ends with "payload=<bytes>", what the frame
// loop's payload buffer held when the model ran.

#include "fake_gpu.h"
#include "fibo2_mini.h"
#include "fake_stages.h"
#include "dv_stage_impl.h"
#include "halden_frames.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

void register_devices(const char * spec) {
    if (!spec || !*spec) {
        return;
    }
    std::stringstream all(spec);
    std::string       item;
    int               n = 0;
    while (std::getline(all, item, ',')) {
        std::stringstream parts(item);
        std::string       reg, kind, free_text;
        std::getline(parts, reg, ':');
        std::getline(parts, kind, ':');
        std::getline(parts, free_text, ':');
        fake_device::Config cfg;
        cfg.name = "FAKE" + std::to_string(n++);
        cfg.type = kind == "igpu"    ? DADE_BACKEND_DEVICE_TYPE_IGPU
                   : kind == "accel" ? DADE_BACKEND_DEVICE_TYPE_ACCEL
                   : kind == "cpu"   ? DADE_BACKEND_DEVICE_TYPE_CPU
                                     : DADE_BACKEND_DEVICE_TYPE_GPU;
        cfg.memory_free  = (size_t) strtoull(free_text.c_str(), nullptr, 10);
        cfg.memory_total = cfg.memory_free * 2;
        fake_device::register_backend(reg, { cfg });
    }
}

std::string probe_json() {
    std::string usable;
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        usable += std::string(i ? "," : "") + (dvproto::usable_gpu_device(dade_backend_dev_get(i)) ? "true" : "false");
    }
    return "{\"type\":\"probe\",\"backend\":\"" + dvproto::resolved_backend_name() +
           "\",\"gpuDeviceCount\":" + std::to_string(dvproto::gpu_device_count()) +
           ",\"present\":" + (dvproto::gpu_device_present() ? "true" : "false") +
           ",\"freeBytes\":" + std::to_string(dvproto::gpu_device_free_bytes()) + ",\"usable\":[" + usable + "]}";
}

bool test_request(const std::string & type, const std::string & json, dvproto::Frame & reply) {
    if (type == "test_stdout") {
        printf("printf reached the log\n");
        std::cout << "std::cout reached the log" << std::endl;
        const char text[] = "write(1) reached the log\n";
        if (write(1, text, sizeof(text) - 1) < 0) {
            perror("write");
        }
        fflush(stdout);
        reply.json = "{\"type\":\"test_stdout\"}";
        return true;
    }
    if (type == "test_probe") {
        reply.json = probe_json();
        return true;
    }
    if (type == "test_throw") {
        const std::string kind = dvproto::json_string(json, "kind", "");
        if (kind == "std") {
            throw std::runtime_error("the handler broke");
        }
        if (kind == "alloc") {
            // A real allocation failure, not a thrown stand-in.
            volatile size_t huge = size_t(1) << 62;
            char *          p    = new char[huge];
            p[0]                 = 1;
            delete[] p;
        }
        throw 7;
    }
    if (type == "test_emit") {
        const int64_t count = dvproto::json_i64(json, "count", 0);
        auto          burst = [count](int who) {
            for (int64_t i = 0; i < count; ++i) {
                dvproto::Frame f;
                f.json = "{\"type\":\"progress\",\"thread\":" + std::to_string(who) + ",\"step\":" + std::to_string(i) + "}";
                f.payload.assign(4096, (uint8_t) who);
                halden::frame_channel().write(f);
            }
        };
        std::thread a(burst, 0), b(burst, 1);
        a.join();
        b.join();
        reply.json = "{\"type\":\"emitted\"}";
        return true;
    }
    if (type == "test_fake") {
        // The readers find the members inside "caps" wherever they are.
        fake_stages::reset();
        fake_stages::caps() = fake_stages::caps_from_json(json);
        reply.json = "{\"type\":\"test_fake\"}";
        return true;
    }
    if (type == "test_fake_calls") {
        std::string list;
        for (const std::string & c : fake_stages::calls()) {
            list += (list.empty() ? "\"" : ",\"") + dvproto::escape_json(c) + "\"";
        }
        reply.json = "{\"type\":\"fake_calls\",\"calls\":[" + list + "]}";
        return true;
    }
    if (type == "test_weight") {
        const auto it = fake_stages::live_params().find(dvproto::json_string(json, "name", ""));
        if (it == fake_stages::live_params().end()) {
            reply.json = "{\"type\":\"error\",\"message\":\"no such weight\"}";
            return true;
        }
        const std::vector<float> v = fake_stages::read_floats(it->second);
        reply.json = std::string("{\"type\":\"weight\",\"dtype\":\"") + dade_type_name(it->second->type) + "\"}";
        reply.payload.resize(v.size() * 4);
        memcpy(reply.payload.data(), v.data(), reply.payload.size());
        return true;
    }
    if (type == "test_mtl") {
        fake_device::Device * d = fake_device::mtl_device(0);
        if (dvproto::json_has(json, "freeBytes")) {
            d->cfg.memory_free = (size_t) dvproto::json_i64(json, "freeBytes", 0);
        }
        if (dvproto::json_has(json, "initFails")) {
            for (int i = 0; i < 2; ++i) {
                fake_device::mtl_device(i)->cfg.init_fails = dvproto::json_bool(json, "initFails", false);
            }
        }
        reply.json = "{\"type\":\"mtl\",\"backendRefs\":" + std::to_string(zedudud::g_backend_refs) +
                     ",\"liveBackends\":" + std::to_string(d->n_backends) + "}";
        return true;
    }
    if (type == "test_fibo2_mini") {
        fibo2_mini::install();
        reply.json = "{\"type\":\"test_fibo2_mini\"}";
        return true;
    }
    if (type == "test_footprint") {
        reply.json = "{\"type\":\"footprint\"" + dvproto::host_footprint_json() + "}";
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char ** argv) {
    register_devices(getenv("HALDEN_TEST_DEVICES"));
    if (dvproto::gpu_hidden_by(getenv("HALDEN_TEST_MTL"))) {
        fake_device::mtl();
    }
    fake_stages::install();
    fake_stages::inputs_note() = [] { return "payload=" + std::to_string(halden::live_payload_bytes()); };
    return halden::halden_main(argc, argv, test_request);
}
