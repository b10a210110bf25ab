// The automatic backend fit over name-and-shape-only loader records, the
// mock MTL0 / MTL1 devices with set free memory and a scripted RAM figure:
// one table of placements, each with its whole log (report lines, levels
// and order), both texts and the budgets written back; the meminfo reader
// behind the RAM figure; and the autoencoder decode retry rule.
//
// Expected sizes are worked by hand: a tensor's bytes are its data bytes
// plus 64, MiB figures truncate, device budgets follow the budget value
// (0: free less 512 MiB).
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "core/backend_assignment.h"
#include "core/backend_fit.h"
#include "tensor_catalogue.h"

#include "fake_gpu.h"

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_backend_fit {

using dv::backend_fit::derive_backend_specs;
using dv::backend_fit::prepare_vae_decode_retry_tiling;
using dv::dade_graph_cut::MaxVramAssignment;
using dv_test::CatalogueEntry;
using dv_test::LogCapture;

constexpr uint64_t kGiB = 1073741824ull;
constexpr uint64_t kMiB = 1048576ull;

// --- the report's line shapes, written out independently ---

std::string pad(std::string s, size_t width) {
    if (s.size() < width) {
        s.append(width - s.size(), ' ');
    }
    return s;
}

std::string num(long long v, size_t width) {
    std::string s = std::to_string(v);
    // The size is tested before the subtraction because size_t would wrap for a number wider than
    // its column, such as the 13 digits of the saturating row in a width of 6. Such a number is
    // printed whole.
    return std::string(s.size() < width ? width - s.size() : 0, ' ') + s;
}

// Budgets by the max_vram text, for 10240 MiB free: empty gives 9728, 4 gives 4096, -3 leaves 3
// GiB free and gives 7168, and 12 or 1e30 are capped at the free 10240. With nothing free the
// default budget is 0 and does not go negative.
std::string dev_line(int index, long long free_mib, long long budget_mib) {
    const std::string name = "MTL" + std::to_string(index);
    const std::string desc = "mock Metal device " + std::to_string(index);
    return "    " + pad(name, 12) + " " + pad(desc, 32) + " free " + num(free_mib, 6) + " MiB, budget " +
           num(budget_mib, 6) + " MiB";
}

// The RAM budget holds back a tenth of what is available, but at least 2 GiB: 65536 MiB give 58982
// (58982.4 truncated), 8192 MiB give 6144. Available RAM of 0 gives a budget of 0. When the figure
// is unknown, a warning takes this line's place in the report.
std::string ram_line(long long free_mib, long long budget_mib) {
    return "    RAM          free " + num(free_mib, 6) + " MiB, params budget " + num(budget_mib, 6) + " MiB";
}

// The expected reserve is 2048 MiB for DiT and Conditioner and 1024 MiB for the VAE, however large
// their parameters are. compute takes a device name such as MTL0 or CPU; params repeats it when
// the weights stay on that GPU, and otherwise takes cpu, disk or another GPU.
std::string comp_line(const char * name, long long params_mib, long long reserve_mib, const std::string & compute,
                      const std::string & params) {
    return "    " + pad(name, 12) + " params " + num(params_mib, 6) + " MiB, compute reserve " + num(reserve_mib, 5) +
           " MiB -> compute " + compute + ", params " + params;
}

using Line = std::pair<int, std::string>;

// A line is a level and a text, so comparing two lists checks wording, level and order in one
// step.
Line info(const std::string & s) { return { DV_LOG_INFO, s }; }
Line warn(const std::string & s) { return { DV_LOG_WARN, s }; }
Line error(const std::string & s) { return { DV_LOG_ERROR, s }; }

// The report around the device, RAM and component lines.
std::vector<Line> report(const std::vector<std::string> & devices, const Line & ram,
                         const std::vector<std::string> & components, const std::string & summary) {
    // Builds the whole expected log of a fit that got as far as a plan. ram is a complete Line
    // because it is an info line with figures in one case and a warning in the other. A change of
    // wording in the report has to be made here or in the line functions above.
    std::vector<Line> out = { info("auto-fit plan:"), info("  devices:") };
    for (const std::string & d : devices) {
        out.push_back(info(d));
    }
    out.push_back(ram);
    out.push_back(info("  compute-device weight cache priority: diffusion > te > vae"));
    out.push_back(info("  components (params: compute device -> RAM -> other GPU -> disk):"));
    for (const std::string & c : components) {
        out.push_back(info(c));
    }
    out.push_back(info(summary));
    return out;
}

// --- tensors ---

// F32 tensors of whole GiB or MiB (plus the 64 bytes every tensor counts).
CatalogueEntry gib_tensor(const std::string & name, int64_t gib) { return { name, { 1024, 1024, 256 * gib } }; }
// With 4 bytes per F32 element, 1024 · 256 · mib elements are exactly mib MiB; 256 gives a shape
// of 1024 x 65536.
CatalogueEntry mib_tensor(const std::string & name, int64_t mib) { return { name, { 1024, 256 * mib } }; }

// Several tensors of 1 GiB instead of one large one. Each adds its own 64 bytes, so six count as 6
// GiB and 384 bytes, which still prints as 6144 MiB.
std::vector<CatalogueEntry> gib_tensors(const std::string & prefix, int n) {
    std::vector<CatalogueEntry> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(gib_tensor(prefix + std::to_string(i) + ".weight", 1));
    }
    return out;
}

std::vector<CatalogueEntry> join(std::vector<std::vector<CatalogueEntry>> parts) {
    std::vector<CatalogueEntry> out;
    for (auto & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// DiT 6 GiB in six tensors, Conditioner 2 GiB in one, VAE 256 MiB.
std::vector<CatalogueEntry> full_model() {
    return join({ gib_tensors("model.diffusion_model.blocks.", 6), { gib_tensor("text_encoders.clip_l.w", 2) },
                  { mib_tensor("first_stage_model.decoder.w", 256) } });
}

// 4096 · 4096 elements of 2 bytes are 33554432 bytes, exactly 32 MiB before the extra 64, so a
// budget can be set right at its edge.
std::vector<CatalogueEntry> dit_32mib() {
    return { { "model.diffusion_model.x.weight", { 4096, 4096 }, DADE_TYPE_F16 } };
}

// One row of the placement table. The inputs are the tensors, both devices' free memory, the
// budget text, the caller's backend text and the RAM figure; the rest is the expected outcome,
// except opt, which holds extra inputs that few rows need.
struct FitCase {
    const char *                name;
    std::vector<CatalogueEntry> tensors;
    uint64_t                    mtl0_free;
    uint64_t                    mtl1_free;
    std::string                 max_vram;
    // Empty lets the fit choose for each module that has tensors. A text given here comes back
    // first and unchanged, with the missing modules appended: te=cpu becomes
    // te=cpu,diffusion=MTL0,vae=MTL0. On failure the same text must come back as it was.
    std::string                 backend_in;
    // 0 and -1 differ: 0 is a known figure that leaves no budget, -1 rules out RAM and logs the
    // warning.
    int64_t                     ram;  // available bytes, -1 unknown
    bool                        ok;
    std::string                 backend_out;
    // Names the modules whose weights are not kept on the GPU that computes them, so it is empty
    // when everything stays in place. te=cpu is listed too, although the Conditioner also computes
    // there.
    std::string                 params_out;
    std::vector<Line>           lines;
    // Keys are lower-case device names and values are GiB, so 15872 MiB become 15.5. A device left
    // with a zero budget gets no entry, as with mtl1 at 0 bytes free.
    std::map<std::string, float> budgets_out;  // backend_gib afterwards
    struct Options {
        // DADE_TYPE_COUNT asks for no conversion, and tensors are then counted in their stored
        // type.
        dade_type                               weight_type = DADE_TYPE_COUNT;
        std::function<void(TensorStorageMap &)> edit;            // changes to the records
        bool                                    no_gpu = false;  // the mock devices report as accelerators
    } opt;
};

// The mock devices and the RAM source outlive a single test, so they are put back afterwards;
// otherwise a later test would plan with the last row's figures.
struct BackendFit : testing::Test {
    void SetUp() override {
        fake_device::mtl();
        fake_device::reset_mtl();
    }
    void TearDown() override {
        fake_device::reset_mtl();
        dv::backend_fit::set_available_ram_source(nullptr);
    }

    static void run(const FitCase & c) {
        SCOPED_TRACE(c.name);
        // Each row starts from fresh devices, because a device type changed by the no_gpu option
        // would otherwise carry over to the next row.
        fake_device::reset_mtl();
        for (int i = 0; i < 2; ++i) {
            fake_device::Device * d = fake_device::mtl_device(i);
            d->cfg.memory_free  = i == 0 ? c.mtl0_free : c.mtl1_free;
            d->cfg.memory_total = 64 * kGiB;
            if (c.opt.no_gpu) {
                d->cfg.type = DADE_BACKEND_DEVICE_TYPE_ACCEL;
            }
        }
        // Copied so that the callback owns its value. It stays installed after run returns, until
        // the next row or TearDown replaces it.
        const int64_t ram = c.ram;
        dv::backend_fit::set_available_ram_source([ram] { return ram; });
        ModelLoader loader;
        // The records are put straight into the loader and no file is opened, so the fit has to
        // work from names, shapes and types alone.
        loader.tensor_storage_map = dv_test::catalogue(c.tensors);
        if (c.opt.edit) {
            c.opt.edit(loader.tensor_storage_map);
        }
        MaxVramAssignment budgets;
        budgets.reset(0.0f);
        // The text must parse in every row, even nosuchdevice=2: whether a named device exists is
        // found out in the fit, and the failure is expected there.
        ASSERT_TRUE(budgets.parse(c.max_vram, nullptr));
        // A leftover resolved value. A fit that writes new budgets has to clear it, or the old
        // byte figure would outlive the budgets it belonged to.
        budgets.resolved_bytes["stale"] = 1;
        const std::map<std::string, float> budgets_before(budgets.backend_gib.begin(), budgets.backend_gib.end());

        std::string backend = c.backend_in;
        // A failed fit must leave this text alone, while a successful one overwrites it, with an
        // empty string if nothing is to be listed.
        std::string params  = "untouched";
        LogCapture  log;
        EXPECT_EQ(derive_backend_specs(loader, c.opt.weight_type, budgets, backend, params), c.ok);
        EXPECT_EQ(backend, c.backend_out);
        EXPECT_EQ(params, c.params_out);
        std::vector<Line> lines;
        for (const auto & l : log.lines) {
            lines.push_back({ l.level, LogCapture::message_of(l.text) });
        }
        EXPECT_EQ(lines, c.lines);
        const std::map<std::string, float> after(budgets.backend_gib.begin(), budgets.backend_gib.end());
        // More than one line means the full report was logged. The fallbacks log a single warning
        // and still succeed, and their budgets are not checked.
        if (c.ok && c.lines.size() > 1) {
            EXPECT_EQ(after, c.budgets_out);
            EXPECT_TRUE(budgets.resolved_bytes.empty());
        } else if (!c.ok) {
            EXPECT_EQ(after, budgets_before);  // a failed fit writes no budget back
        }
    }
};

TEST_F(BackendFit, Placements) {
    const std::string dit_mtl0 = comp_line("DiT", 6144, 2048, "MTL0", "MTL0");
    const std::string dit_32   = comp_line("DiT", 32, 2048, "MTL0", "MTL0");
    // A module without tensors gets neither a component line nor an entry in the backend text.
    // Earlier modules take room from later ones, so the order diffusion, te, vae matters to the
    // results. In the row with a target type, 17 is the Q8_0 weight and 64 the bias, which stays
    // F32 despite the f16 weight type. In the saturating row the sum stops at 2^63 - 1 bytes,
    // which truncates to 8796093022207 MiB; it fits neither the GPU nor RAM, so the weights go to
    // disk.
    const std::vector<FitCase> cases = {
        { "one GPU holds all", full_model(), 16 * kGiB, 0, "", "", (int64_t) (64 * kGiB), true,
          "diffusion=MTL0,te=MTL0,vae=MTL0", "",
          report({ dev_line(0, 16384, 15872), dev_line(1, 0, 0) }, info(ram_line(65536, 58982)),
                 { dit_mtl0, comp_line("Conditioner", 2048, 2048, "MTL0", "MTL0"),
                   comp_line("VAE", 256, 1024, "MTL0", "MTL0") },
                 "auto-fit: backend \"diffusion=MTL0,te=MTL0,vae=MTL0\""),
          { { "mtl0", 15.5f } }, {} },
        // 8 GiB available keeps the 2 GiB floor of the reserve, not a tenth
        { "DiT only", dit_32mib(), 10 * kGiB, 0, "", "", (int64_t) (8 * kGiB), true, "diffusion=MTL0", "",
          report({ dev_line(0, 10240, 9728), dev_line(1, 0, 0) }, info(ram_line(8192, 6144)), { dit_32 },
                 "auto-fit: backend \"diffusion=MTL0\""),
          { { "mtl0", 9.5f } }, {} },
        // one tensor of a distinct size per name shows which group it counts for
        { "classification",
          { mib_tensor("model.diffusion_model.conditioner.x", 1), mib_tensor("unet.down.w", 2),
            mib_tensor("model.diffusion_model.first_stage_model.k", 4), mib_tensor("cond_stage_model.a", 1),
            mib_tensor("te.text_model.b", 2), mib_tensor("text_encoder.c", 4),
            mib_tensor("text_embedding_projection.d", 8), mib_tensor("x.aggregate_embed.e", 16),
            mib_tensor("my_conditioner.f", 32), mib_tensor("text_encoders.g", 64), mib_tensor("encoder.vae.x", 128),
            mib_tensor("xtext_encoder.h", 256), mib_tensor("first_stage_modelx.i", 512),
            mib_tensor("vae.decoder.conv.weight", 1), mib_tensor("tae.y", 2), mib_tensor("m.first_stage_model.z", 4) },
          10 * kGiB, 0, "", "", (int64_t) (8 * kGiB), true, "diffusion=MTL0,te=MTL0,vae=MTL0", "",
          report({ dev_line(0, 10240, 9728), dev_line(1, 0, 0) }, info(ram_line(8192, 6144)),
                 { comp_line("DiT", 7, 2048, "MTL0", "MTL0"), comp_line("Conditioner", 127, 2048, "MTL0", "MTL0"),
                   comp_line("VAE", 7, 1024, "MTL0", "MTL0") },
                 "auto-fit: backend \"diffusion=MTL0,te=MTL0,vae=MTL0\""),
          { { "mtl0", 9.5f } }, {} },
        // budget 2 GiB + 32 MiB leaves 32 MiB beside the reserve: the 4096 x
        // 4096 f16 weight (33554432 + 64 bytes) misses by its 64 bytes
        { "f16 weight misses by 64 bytes", dit_32mib(), 10 * kGiB, 0, "2.03125", "", 0, true, "diffusion=MTL0",
          "diffusion=disk",
          report({ dev_line(0, 10240, 2080), dev_line(1, 0, 0) }, info(ram_line(0, 0)),
                 { comp_line("DiT", 32, 2048, "MTL0", "disk") },
                 "auto-fit: backend \"diffusion=MTL0\" params_backend \"diffusion=disk\""),
          { { "mtl0", 2.03125f } }, {} },
        { "32 bytes less fits exactly", { { "model.diffusion_model.x.weight", { 16777184 }, DADE_TYPE_F16 } },
          10 * kGiB, 0, "2.03125", "", 0, true, "diffusion=MTL0", "",
          report({ dev_line(0, 10240, 2080), dev_line(1, 0, 0) }, info(ram_line(0, 0)), { dit_32 },
                 "auto-fit: backend \"diffusion=MTL0\""),
          { { "mtl0", 2.03125f } }, {} },
        // stored F32 (64 MiB), counted as the f16 it is converted to
        { "weight type conversion", { { "model.diffusion_model.x.weight", { 4096, 4096 } } }, 10 * kGiB, 0,
          "2.0625", "", 0, true, "diffusion=MTL0", "",
          report({ dev_line(0, 10240, 2112), dev_line(1, 0, 0) }, info(ram_line(0, 0)), { dit_32 },
                 "auto-fit: backend \"diffusion=MTL0\""),
          { { "mtl0", 2.0625f } }, { .weight_type = DADE_TYPE_F16, .edit = nullptr } },
        // a record's own target type comes first; a kept tensor (.bias)
        // stays as stored
        { "target type and kept tensors",
          { { "model.diffusion_model.x.weight", { 4096, 4096 } }, { "model.diffusion_model.x.bias", { 4096, 4096 } } },
          10 * kGiB, 0, "", "", (int64_t) (8 * kGiB), true, "diffusion=MTL0", "",
          report({ dev_line(0, 10240, 9728), dev_line(1, 0, 0) }, info(ram_line(8192, 6144)),
                 { comp_line("DiT", 17 + 64, 2048, "MTL0", "MTL0") }, "auto-fit: backend \"diffusion=MTL0\""),
          { { "mtl0", 9.5f } },
          { .weight_type = DADE_TYPE_F16,
            .edit = [](TensorStorageMap & m) { m["model.diffusion_model.x.weight"].target_type = DADE_TYPE_Q8_0; } } },
        { "budget 4 for the device", dit_32mib(), 10 * kGiB, 0, "MTL0=4", "", (int64_t) (8 * kGiB), true,
          "diffusion=MTL0", "",
          report({ dev_line(0, 10240, 4096), dev_line(1, 0, 0) }, info(ram_line(8192, 6144)), { dit_32 },
                 "auto-fit: backend \"diffusion=MTL0\""),
          { { "mtl0", 4.0f } }, {} },
        { "budget -3", dit_32mib(), 10 * kGiB, 0, "-3", "", (int64_t) (8 * kGiB), true, "diffusion=MTL0", "",
          report({ dev_line(0, 10240, 7168), dev_line(1, 0, 0) }, info(ram_line(8192, 6144)), { dit_32 },
                 "auto-fit: backend \"diffusion=MTL0\""),
          { { "mtl0", 7.0f } }, {} },
        { "budget 12 above free", dit_32mib(), 10 * kGiB, 0, "12", "", (int64_t) (8 * kGiB), true, "diffusion=MTL0",
          "",
          report({ dev_line(0, 10240, 10240), dev_line(1, 0, 0) }, info(ram_line(8192, 6144)), { dit_32 },
                 "auto-fit: backend \"diffusion=MTL0\""),
          { { "mtl0", 10.0f } }, {} },
        { "budget 1e30 saturates to free", dit_32mib(), 10 * kGiB, 0, "1e30", "", (int64_t) (8 * kGiB), true,
          "diffusion=MTL0", "",
          report({ dev_line(0, 10240, 10240), dev_line(1, 0, 0) }, info(ram_line(8192, 6144)), { dit_32 },
                 "auto-fit: backend \"diffusion=MTL0\""),
          { { "mtl0", 10.0f } }, {} },
        // DiT 7 x 1 GiB misses the 9.5 GiB budget (6.5 GiB beside the 3 GiB
        // need) and goes to RAM; the Conditioner must then leave DiT's whole
        // 7 GiB plus its 2 GiB reserve free and follows it; the VAE still fits.
        { "DiT in RAM keeps its room on the GPU",
          join({ gib_tensors("model.diffusion_model.b", 7), { gib_tensor("text_encoders.t5.w", 1) },
                 { mib_tensor("vae.decoder.w", 256) } }),
          10 * kGiB, 0, "", "", (int64_t) (64 * kGiB), true, "diffusion=MTL0,te=MTL0,vae=MTL0", "diffusion=cpu,te=cpu",
          report({ dev_line(0, 10240, 9728), dev_line(1, 0, 0) }, info(ram_line(65536, 58982)),
                 { comp_line("DiT", 7168, 2048, "MTL0", "cpu"), comp_line("Conditioner", 1024, 2048, "MTL0", "cpu"),
                   comp_line("VAE", 256, 1024, "MTL0", "MTL0") },
                 "auto-fit: backend \"diffusion=MTL0,te=MTL0,vae=MTL0\" params_backend \"diffusion=cpu,te=cpu\""),
          { { "mtl0", 9.5f } }, {} },
        // RAM unknown: nothing goes to RAM. DiT computes on MTL1 (the larger
        // budget) and parks on MTL0; the Conditioner then fits nowhere; the
        // VAE fits beside DiT's 7 GiB need.
        { "other GPU and disk, RAM unknown",
          join({ gib_tensors("model.diffusion_model.b", 5), { gib_tensor("text_encoders.t5.w", 1) },
                 { mib_tensor("vae.decoder.w", 256) } }),
          6 * kGiB, 8 * kGiB, "", "", -1, true, "diffusion=MTL1,te=MTL1,vae=MTL1", "diffusion=MTL0,te=disk",
          report({ dev_line(0, 6144, 5632), dev_line(1, 8192, 7680) },
                 warn("auto-fit: available RAM is unknown; skipping CPU parameter residency"),
                 { comp_line("DiT", 5120, 2048, "MTL1", "MTL0"), comp_line("Conditioner", 1024, 2048, "MTL1", "disk"),
                   comp_line("VAE", 256, 1024, "MTL1", "MTL1") },
                 "auto-fit: backend \"diffusion=MTL1,te=MTL1,vae=MTL1\" params_backend \"diffusion=MTL0,te=disk\""),
          { { "mtl0", 5.5f }, { "mtl1", 7.5f } }, {} },
        // an explicit text is completed for the modules it leaves out
        { "te=cpu", full_model(), 16 * kGiB, 0, "", "te=cpu", (int64_t) (64 * kGiB), true,
          "te=cpu,diffusion=MTL0,vae=MTL0", "te=cpu",
          report({ dev_line(0, 16384, 15872), dev_line(1, 0, 0) }, info(ram_line(65536, 58982)),
                 { dit_mtl0, comp_line("Conditioner", 2048, 2048, "CPU", "cpu"),
                   comp_line("VAE", 256, 1024, "MTL0", "MTL0") },
                 "auto-fit: backend \"te=cpu,diffusion=MTL0,vae=MTL0\" params_backend \"te=cpu\""),
          { { "mtl0", 15.5f } }, {} },
        { "split over two GPUs", dit_32mib(), 10 * kGiB, 10 * kGiB, "", "diffusion=MTL0&mtl1", (int64_t) (8 * kGiB),
          true, "diffusion=MTL0&mtl1", "",
          report({ dev_line(0, 10240, 9728), dev_line(1, 10240, 9728) }, info(ram_line(8192, 6144)),
                 { comp_line("DiT", 32, 2048, "MTL0&MTL1", "MTL0&MTL1") },
                 "auto-fit: backend \"diffusion=MTL0&mtl1\""),
          { { "mtl0", 9.5f }, { "mtl1", 9.5f } }, {} },
        { "unknown device", full_model(), 16 * kGiB, 0, "", "diffusion=nosuch", (int64_t) (64 * kGiB), false,
          "diffusion=nosuch", "untouched", { error("backend 'nosuch' was not found") }, {}, {} },
        // the text is completed with diffusion before te fails: the caller's
        // text comes back as it was
        { "unknown device after a completed module", full_model(), 16 * kGiB, 0, "", "te=nosuch&mtl0",
          (int64_t) (64 * kGiB), false, "te=nosuch&mtl0", "untouched", { error("backend 'nosuch' was not found") },
          {}, {} },
        { "unparsable backend text", full_model(), 16 * kGiB, 0, "", "bogus=MTL0", (int64_t) (64 * kGiB), false,
          "bogus=MTL0", "untouched", { error("unknown backend module 'bogus'") }, {}, {} },
        { "unknown max_vram key", full_model(), 16 * kGiB, 0, "nosuchdevice=2", "", (int64_t) (64 * kGiB), false, "",
          "untouched", { error("unknown max_vram backend 'nosuchdevice'") }, {}, {} },
        // extents whose byte counts pass 64 bits: each tensor and the sum
        // saturate at the largest count instead of wrapping to a size that fits
        { "byte sums saturate",
          { { "model.diffusion_model.a", { 1ll << 31, 1ll << 31, 1ll << 31 } },
            { "model.diffusion_model.b", { 1ll << 40, 1ll << 23 } } },
          10 * kGiB, 0, "", "", (int64_t) (8 * kGiB), true, "diffusion=MTL0", "diffusion=disk",
          report({ dev_line(0, 10240, 9728), dev_line(1, 0, 0) }, info(ram_line(8192, 6144)),
                 { comp_line("DiT", 8796093022207ll, 2048, "MTL0", "disk") },
                 "auto-fit: backend \"diffusion=MTL0\" params_backend \"diffusion=disk\""),
          { { "mtl0", 9.5f } }, {} },
        { "no GPU", full_model(), 16 * kGiB, 16 * kGiB, "", "", (int64_t) (64 * kGiB), true, "", "",
          { warn("auto-fit: no GPU devices; using the default backend") }, {},
          { .weight_type = DADE_TYPE_COUNT, .edit = nullptr, .no_gpu = true } },
        { "GPUs without budget", full_model(), 256 * kMiB, 512 * kMiB, "", "", (int64_t) (64 * kGiB), true, "cpu", "",
          { warn("auto-fit: no GPU memory budget available; using CPU") }, {}, {} },
    };
    for (const FitCase & c : cases) {
        run(c);
    }
}

TEST(BackendFitRam, MeminfoReader) {
    struct Case {
        const char * name;
        const char * text;
        int64_t      bytes;
    };
    // The result is MemFree plus Inactive, in kB times 1024: 1000 + 24 = 1024 kB gives 1024 · 1024
    // bytes. Their order does not matter, and Inactive(anon) or Inactive(file) must not be taken
    // for Inactive. A missing line, a malformed number or one beyond 64 bits gives -1, which the
    // fit treats as unknown, where 0 would be a known figure.
    const Case cases[] = {
        { "both lines", "MemTotal: 9999 kB\nMemFree:    1000 kB\nInactive(anon): 5 kB\nInactive:     24 kB\n",
          1024 * 1024 },
        { "inactive first", "Inactive: 1 kB\nMemFree: 1 kB\n", 2048 },
        { "no Inactive", "MemFree: 1000 kB\nInactive(file): 24 kB\n", -1 },
        { "no MemFree", "MemAvailable: 1000 kB\nInactive: 24 kB\n", -1 },
        { "not a number", "MemFree: 1x00 kB\nInactive: 24 kB\n", -1 },
        { "beyond 64 bits", "MemFree: 99999999999999999999999 kB\nInactive: 24 kB\n", -1 },
        { "empty", "", -1 },
    };
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/dv_meminfo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/meminfo";
    for (const Case & c : cases) {
        // The stream is a temporary and is destroyed at the end of the statement, so the text is
        // flushed and closed before the reader opens the file. Opening truncates, so nothing is
        // left from the row before.
        std::ofstream(path) << c.text;
        EXPECT_EQ(dv::backend_fit::read_meminfo_available_bytes(path), c.bytes) << c.name;
    }
    // With the file gone the reader must give -1 too, and the directory has to be empty for rmdir
    // to succeed.
    remove(path.c_str());
    EXPECT_EQ(dv::backend_fit::read_meminfo_available_bytes(path), -1);
    rmdir(dir);
    // this machine's own figure is known
    EXPECT_GT(dv::backend_fit::read_meminfo_available_bytes("/proc/meminfo"), 0);
}

TEST(VaeRetryTiling, Steps) {
    struct Case {
        const char *      name;
        bool              temporal_supported;
        bool              enabled, temporal;  // the tiling before the call
        dade_status       status;
        // Tile sizes are in latent pixels and scale is image pixels per latent pixel, so 64 x 64
        // at scale 8 is a 512 x 512 tile.
        int               tile_w, tile_h, scale;
        bool              retry;
        bool              enabled_after, temporal_after;
        int               size_x, size_y;  // tile sizes after (before: 77 x 99)
        std::vector<Line> lines;
    };
    const std::string retry = "VAE decode ran out of memory; retrying with ";
    // Only a failed allocation is retried. Temporal tiling comes first when it is supported and
    // still off, and the tile size is then left alone. After that each side is halved, rounded
    // down and not below 4, while a side already below 4 stays: 9 gives 4, 20 gives 10, 3 stays 3.
    // If neither side shrinks, or a tile side or the scale is zero, there is no retry, nothing is
    // logged and the tiling keeps its state.
    const Case cases[] = {
        { "other status", true, false, false, DADE_STATUS_FAILED, 64, 64, 8, false, false, false, 77, 99, {} },
        { "temporal first", true, false, false, DADE_STATUS_ALLOC_FAILED, 64, 64, 8, true, false, true, 77, 99,
          { warn(retry + "temporal tiling") } },
        { "temporal beside spatial", true, true, false, DADE_STATUS_ALLOC_FAILED, 64, 64, 8, true, true, true, 77, 99,
          { warn(retry + "spatial+temporal tiling") } },
        { "halve with temporal on", true, false, true, DADE_STATUS_ALLOC_FAILED, 64, 64, 8, true, true, true, 256, 256,
          { warn("Reducing VAE decode tiles from 512x512 to 256x256 image pixels"),
            warn(retry + "spatial+temporal tiling") } },
        { "halve without temporal", false, false, false, DADE_STATUS_ALLOC_FAILED, 64, 64, 8, true, true, false, 256,
          256, { warn("Reducing VAE decode tiles from 512x512 to 256x256 image pixels"), warn(retry + "spatial tiling") } },
        { "9 goes to 4", false, true, false, DADE_STATUS_ALLOC_FAILED, 9, 9, 8, true, true, false, 32, 32,
          { warn("Reducing VAE decode tiles from 72x72 to 32x32 image pixels"), warn(retry + "spatial tiling") } },
        { "one side still shrinks", false, true, false, DADE_STATUS_ALLOC_FAILED, 4, 20, 8, true, true, false, 32, 80,
          { warn("Reducing VAE decode tiles from 32x160 to 32x80 image pixels"), warn(retry + "spatial tiling") } },
        { "below 4 is kept", false, true, false, DADE_STATUS_ALLOC_FAILED, 3, 12, 8, true, true, false, 24, 48,
          { warn("Reducing VAE decode tiles from 24x96 to 24x48 image pixels"), warn(retry + "spatial tiling") } },
        { "4 x 4 gives up", false, true, false, DADE_STATUS_ALLOC_FAILED, 4, 4, 8, false, true, false, 77, 99, {} },
        { "no tile", false, false, false, DADE_STATUS_ALLOC_FAILED, 0, 64, 8, false, false, false, 77, 99, {} },
        { "no scale", false, false, false, DADE_STATUS_ALLOC_FAILED, 64, 64, 0, false, false, false, 77, 99, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_tiling_params_t t{};
        t.enabled     = c.enabled;
        t.temporal    = c.temporal;
        // No row produces 77 or 99 as a new size, so an unchanged value can be told from a
        // rewritten one. They are also not what gets halved: the step works from tile_w and
        // tile_h.
        t.tile_size_x = 77;
        t.tile_size_y = 99;
        t.rel_size_x  = 0.5f;
        t.rel_size_y  = 0.25f;
        LogCapture log;
        EXPECT_EQ(prepare_vae_decode_retry_tiling(t, c.temporal_supported, c.status, c.tile_w, c.tile_h, c.scale),
                  c.retry);
        EXPECT_EQ(t.enabled, c.enabled_after);
        EXPECT_EQ(t.temporal, c.temporal_after);
        EXPECT_EQ(t.tile_size_x, c.size_x);
        EXPECT_EQ(t.tile_size_y, c.size_y);
        // A step that writes tile sizes must also clear the relative ones, and a step that only
        // turns on temporal tiling must keep them.
        const bool resized = c.size_x != 77;
        EXPECT_EQ(t.rel_size_x, resized ? 0.0f : 0.5f);
        EXPECT_EQ(t.rel_size_y, resized ? 0.0f : 0.25f);
        std::vector<Line> lines;
        for (const auto & l : log.lines) {
            lines.push_back({ l.level, LogCapture::message_of(l.text) });
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// A decode that keeps failing walks the whole ladder: temporal, then halves
// down to 4 latent pixels, then stops.
TEST(VaeRetryTiling, LadderEnds) {
    dv_tiling_params_t t{};
    int                w = 64, h = 40, tries = 0;
    while (prepare_vae_decode_retry_tiling(t, true, DADE_STATUS_ALLOC_FAILED, w, h, 8)) {
        // A function that never gave up would loop forever; the limit turns that into a failure.
        ASSERT_LT(++tries, 20);
        // The first retry turns on temporal tiling only and leaves the tile sizes at 0. Reading
        // them then would make w and h zero, and the ladder would end after one try.
        if (t.enabled) {
            // The tile size is written in image pixels, so dividing by the scale of 8 gives the
            // latent size for the next call: 256 / 8 = 32.
            w = t.tile_size_x / 8;
            h = t.tile_size_y / 8;
        }
    }
    // Temporal tiling stays on while the tiles shrink.
    EXPECT_TRUE(t.temporal);
    EXPECT_EQ(tries, 1 + 4);  // temporal; 64→32→16→8→4 (40→20→10→5→4)
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 4);
}

} // namespace test_backend_fit
