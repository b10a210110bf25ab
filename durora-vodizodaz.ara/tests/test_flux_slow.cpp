// Chroma at the approximator's fixed width (5120, five layers: a quarter of
// a billion weights), labelled slow: the fixture writer's Chroma file (F16
// matrices) loads into the whole Chroma model, 19 double and 38 single
// blocks, with no unknown or missing tensor, and the loaded approximator's
// output on four input rows equals a plain loop over the same seeded
// weights, with the activations rounded to half precision where the
// products read them (the F16 products do the same). Chroma Radiance's file
// (the same approximator, the half-size patch convolution and the pixel
// decoder) loads as well. Then the whole Chroma pass (time, guidance and
// slot embeddings into the approximator, the widened text mask, the pruned
// blocks and last layer) against tests/reference/flux_reference.py on the
// same file. Chroma Radiance's pixel road: the classic compute against the
// numpy pixel road.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/flux/flux.h"
#include "model/diffusion/flux/flux_runner.h"
#include "recording_residency.h"
#include "model_loader.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_flux_slow {

using dv_fixture::FixtureTensor;

const std::string kPrefix = "model.diffusion_model";

// v rounded to the nearest half-precision value (ties to even), as a float:
// the value an F16 tensor stores. By the bits, since a quarter of a billion
// weights pass through here (it equals the tensor library's conversion
// there and back for every float).
float half(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    const uint32_t mag = b & 0x7fffffffu;
    if (mag >= 0x7f800000u) {
        return v;  // infinities and NaN
    }
    if (mag >= 0x477ff000u) {
        return std::copysign(INFINITY, v);  // 65520 and beyond
    }
    if (mag < 0x38800000u) {
        return std::nearbyint(v * 0x1p24f) * 0x1p-24f;  // below 2^-14: steps of 2^-24
    }
    // 13 of the float's 23 fraction bits dropped, rounding to even
    b = (b + 0x0fffu + ((b >> 13) & 1u)) & ~0x1fffu;
    std::memcpy(&v, &b, 4);
    return v;
}

// The file's values of one tensor, as its stored type holds them, into v
// (resized to fit; a caller that keeps v across the approximator's 100 MB
// weights touches fresh pages once, not once per weight).
void stored_values(const FixtureTensor & t, std::vector<float> & v) {
    int64_t n = 1;
    for (int64_t d : t.ne) {
        n *= d;
    }
    v.resize(size_t(n));
    dv_fixture::fixture_values(t, 84, v.data());
    if (t.type == DADE_TYPE_F16) {
        for (float & e : v) {
            e = half(e);
        }
    }
}

std::vector<float> stored_values(const FixtureTensor & t) {
    std::vector<float> v;
    stored_values(t, v);
    return v;
}

const FixtureTensor & find(const std::vector<FixtureTensor> & all, const std::string & name) {
    for (const FixtureTensor & t : all) {
        if (t.name == name) {
            return t;
        }
    }
    ADD_FAILURE() << "no fixture tensor " << name;
    return all.front();
}

// rows x [rows][in] -> [rows][out]: the weight's rows are the outputs.
std::vector<std::vector<double>> linear(const std::vector<FixtureTensor> & all, const std::string & name,
                                        const std::vector<std::vector<double>> & x) {
    const FixtureTensor & wt = find(all, name + ".weight");
    static std::vector<float> w;  // one buffer for every weight
    stored_values(wt, w);
    const std::vector<float> b = stored_values(find(all, name + ".bias"));
    const int64_t            in = wt.ne[0], out = wt.ne[1];
    std::vector<std::vector<double>> y(x.size(), std::vector<double>(size_t(out)));
    std::vector<std::vector<double>> xr(x.size(), std::vector<double>(size_t(in)));
    for (size_t r = 0; r < x.size(); ++r) {
        for (int64_t i = 0; i < in; ++i) {
            const float v    = float(x[r][size_t(i)]);
            xr[r][size_t(i)] = wt.type == DADE_TYPE_F16 ? half(v) : v;
        }
    }
    // four rows at a time over each weight row: four sums in flight, each
    // in the order of i
    size_t r = 0;
    for (; r + 4 <= x.size(); r += 4) {
        const double *x0 = xr[r].data(), *x1 = xr[r + 1].data(), *x2 = xr[r + 2].data(), *x3 = xr[r + 3].data();
        for (int64_t o = 0; o < out; ++o) {
            const float * wr = w.data() + o * in;
            double        a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
            for (int64_t i = 0; i < in; ++i) {
                const double wi = wr[i];
                a0 += wi * x0[i];
                a1 += wi * x1[i];
                a2 += wi * x2[i];
                a3 += wi * x3[i];
            }
            y[r][size_t(o)]     = a0 + b[size_t(o)];
            y[r + 1][size_t(o)] = a1 + b[size_t(o)];
            y[r + 2][size_t(o)] = a2 + b[size_t(o)];
            y[r + 3][size_t(o)] = a3 + b[size_t(o)];
        }
    }
    for (; r < x.size(); ++r) {
        for (int64_t o = 0; o < out; ++o) {
            const float * wr  = w.data() + o * in;
            double        acc = 0.0;
            for (int64_t i = 0; i < in; ++i) {
                acc += double(wr[i]) * xr[r][size_t(i)];
            }
            y[r][size_t(o)] = acc + b[size_t(o)];
        }
    }
    return y;
}

TEST(FluxSlow, ChromaLoadsAndItsApproximatorMatchesAPlainLoop) {
    const dv_fixture::FluxFixture      f     = dv_fixture::flux_fixture("chroma");
    // half precision where the size is (the approximator), single elsewhere
    std::vector<FixtureTensor> all = dv_fixture::flux_tensors(f, kPrefix);
    for (FixtureTensor & t : all) {
        if (t.name.find("distilled_guidance_layer") == std::string::npos) {
            t.type = DADE_TYPE_F32;
        }
    }
    block_test::TempDir dir;
    const std::string                  path  = dir.path + "/chroma.safetensors";
    std::string                        error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, all, 84, &error)) << error;

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    Flux::FluxConfig c = Flux::FluxConfig::detect_from_weights(loader.tensor_storage_map, kPrefix, VERSION_FLUX);
    Flux::apply_stage(c, Flux::FluxStageSpec(), loader.tensor_storage_map, kPrefix);
    ASSERT_TRUE(c.is_chroma);
    ASSERT_EQ(c.depth, 19);
    ASSERT_EQ(c.depth_single_blocks, 38);
    Flux::Flux model(c);

    dade_backend_t cpu = dv_backend_cpu_init();
    {
        block_test::BlockRunner runner(cpu);
        runner.init(model, loader.tensor_storage_map, kPrefix);
        std::set<std::string> stored, created;
        for (const auto & [name, ts] : loader.tensor_storage_map) {
            stored.insert(name);
        }
        for (const auto & [name, t] : runner.tensors) {
            created.insert(name);
        }
        EXPECT_EQ(created, stored);
        ASSERT_TRUE(runner.load(loader));
        EXPECT_EQ(runner.tensors.at(kPrefix + ".distilled_guidance_layer.layers.0.in_layer.weight")->type, DADE_TYPE_F16);

        const int64_t     rows = 4;
        dv::Tensor<float> x({ 64, rows });
        for (int64_t i = 0; i < x.numel(); ++i) {
            x[i] = std::sin(0.37f * float(i)) * 0.9f;
        }
        auto approximator = Flux::child<Flux::ChromaApproximator>(model, "distilled_guidance_layer");
        ASSERT_NE(approximator, nullptr);
        auto got = runner.run([&](DADERunnerContext * ctx) { return approximator->forward(ctx, runner.make_optional_input(x)); });
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->numel(), 256 * rows);

        const std::string                g = kPrefix + ".distilled_guidance_layer";
        std::vector<std::vector<double>> h(size_t(rows), std::vector<double>(64));
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t i = 0; i < 64; ++i) {
                h[size_t(r)][size_t(i)] = x[r * 64 + i];
            }
        }
        h = linear(all, g + ".in_proj", h);
        for (int l = 0; l < 5; ++l) {
            const std::string  p     = g + ".layers." + std::to_string(l);
            const std::vector<float> scale = stored_values(find(all, g + ".norms." + std::to_string(l) + ".scale"));
            std::vector<std::vector<double>> n = h;
            for (auto & row : n) {
                double ss = 0.0;
                for (double v : row) {
                    ss += v * v;
                }
                const double inv = 1.0 / std::sqrt(ss / double(row.size()) + 1e-6);
                for (size_t i = 0; i < row.size(); ++i) {
                    row[i] = row[i] * inv * scale[i];
                }
            }
            n = linear(all, p + ".in_layer", n);
            for (auto & row : n) {
                for (double & v : row) {
                    v = v / (1.0 + std::exp(-v));
                }
            }
            n = linear(all, p + ".out_layer", n);
            for (size_t r = 0; r < h.size(); ++r) {
                for (size_t i = 0; i < h[r].size(); ++i) {
                    h[r][i] += n[r][i];
                }
            }
        }
        h = linear(all, g + ".out_proj", h);
        double worst = 0.0;
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t o = 0; o < 256; ++o) {
                const double want = h[size_t(r)][size_t(o)];
                worst = std::max(worst, std::abs((*got)[r * 256 + o] - want) / std::max(1.0, std::abs(want)));
            }
        }
        EXPECT_LT(worst, 1e-3);

        // the whole pass: one approximator row per modulation slot, the
        // text mask widened over the image tokens, the pruned blocks and
        // last layer reading their rows; against the numpy Flux on the
        // same file
        const int64_t     W = 5, H = 4, n_txt = 6;
        dv::Tensor<float> lat({ W, H, 16, 1 }), context({ 64, n_txt, 1 }), mask({ n_txt });
        for (int64_t i = 0; i < lat.numel(); ++i) {
            lat[i] = std::cos(0.61f * float(i));
        }
        for (int64_t i = 0; i < context.numel(); ++i) {
            context[i] = std::sin(0.23f * float(i) + 1.0f);
        }
        mask[n_txt - 1] = -1e4f;  // the last text token is padding
        mask[n_txt - 2] = -1e4f;
        const dv::Tensor<float> t        = dv::Tensor<float>::from_vector({ 0.8f });
        const dv::Tensor<float> guidance = dv::Tensor<float>::from_vector({ 0.0f });
        std::vector<float>      slots(344);
        for (int i = 0; i < 344; ++i) {
            slots[size_t(i)] = float(i);
        }
        const dv::Tensor<float> slot_index = dv::Tensor<float>::from_vector(slots);
        Rope::Embedding e = Rope::gen_flux_pe(int(H), int(W), 2, 1, int(n_txt), {}, {}, Rope::RefIndexMode::FIXED, 1.0f,
                                              10000, c.axes_dim, false);
        const int64_t           L = int64_t(e.values.size()) / (4 * 64);
        const dv::Tensor<float> pe({ 2, 2, 64, L }, std::move(e.values));
        auto pass = [&](DADERunnerContext * ctx) {
            return model
                .forward_stage_pipeline(ctx, Flux::FluxStageIO(), runner.make_optional_input(lat),
                                        runner.make_optional_input(t), runner.make_optional_input(context), nullptr,
                                        runner.make_optional_input(mask), runner.make_optional_input(guidance),
                                        runner.make_optional_input(pe), n_txt, 0, 0, 0,
                                        runner.make_optional_input(slot_index), {}, {}, nullptr, 1.0f)
                .out;
        };
        // 57 blocks: a graph of the runner's size
        auto whole = runner.compute(
            [&]() {
                dade_cgraph *     gf  = runner.new_graph_custom(20480);
                DADERunnerContext ctx = runner.get_context(gf);
                dade_build_forward_expand(gf, pass(&ctx));
                return gf;
            },
            2, false);
        ASSERT_TRUE(whole.has_value());
        const std::string inputs = dir.path + "/inputs.safetensors";
        ASSERT_TRUE(block_test::write_weights(inputs, block_test::WeightFormat::SAFETENSORS,
                                              { { "x", DADE_TYPE_F32, lat }, { "context", DADE_TYPE_F32, context },
                                                { "timesteps", DADE_TYPE_F32, t }, { "guidance", DADE_TYPE_F32, guidance },
                                                { "y", DADE_TYPE_F32, mask } }));
        const auto ref = dv_test::reference_cases("flux_reference.py", "model " + path + " " + inputs + " " +
                                                                           flux_test::words(c) + " n_txt=6 ref_mode=0");
        ASSERT_EQ(ref.size(), 1u);
        const dv::Tensor<float> & want = ref[0].tensor("out");
        // looser than the small models: the half-precision approximator's
        // rows (within 1e-3 of the plain loop above) modulate 57 blocks
        EXPECT_TRUE(block_test::close_to(dv::Tensor<float>(want.shape(), whole->values()), want, 3e-3));
    }
    dade_backend_free(cpu);
}

// Chroma Radiance: the patch convolution at half the patch size, the
// approximator and the pixel decoder load from the fixture writer's file
// (its "__x0__" marker makes the model an x0 predictor). Then the
// runner's classic compute on a 36 x 20 image (whole patches of 16 only
// after padding, partial ones under half a patch) against the numpy pixel
// road: the output cut back to 36 x 20, the predicted clean image turned
// into a velocity, and a timestep of 0 raised to 1e-6.
TEST(FluxSlow, ChromaRadianceLoadsAndComputesAsNumpy) {
    const std::vector<FixtureTensor> all = dv_fixture::flux_tensors(dv_fixture::flux_fixture("chroma-radiance"), kPrefix);
    block_test::TempDir              dir;
    const std::string                path = dir.path + "/radiance.safetensors";
    std::string                      error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, all, 84, &error)) << error;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    Flux::FluxConfig c = Flux::FluxConfig::detect_from_weights(loader.tensor_storage_map, kPrefix, VERSION_CHROMA_RADIANCE);
    Flux::apply_stage(c, Flux::FluxStageSpec(), loader.tensor_storage_map, kPrefix);
    EXPECT_TRUE(c.is_chroma);
    EXPECT_TRUE(c.fake_x2_patch);
    EXPECT_TRUE(c.x0_prediction);
    EXPECT_EQ(c.patch_size, 16);
    EXPECT_EQ(c.in_channels, 3);
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        auto             manager = std::make_shared<dv_test::RecordingResidencyManager>();
        Flux::FluxRunner runner(cpu, loader.tensor_storage_map, kPrefix, VERSION_CHROMA_RADIANCE, manager, nullptr,
                                Flux::FluxStageSpec());
        manager->register_context(runner.params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner.get_param_tensors(params, kPrefix);
        std::set<std::string> stored, created;
        for (const auto & [name, ts] : loader.tensor_storage_map) {
            if (name != kPrefix + ".__x0__") {
                stored.insert(name);
            }
        }
        for (const auto & [name, t] : params) {
            created.insert(name);
        }
        EXPECT_EQ(created, stored);
        EXPECT_EQ(params.at(kPrefix + ".img_in_patch.weight")->ne[0], 8);
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner.params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        ASSERT_TRUE(loader.load_tensors(params, {}, false));

        const int64_t     W = 36, H = 20, n_txt = 5;
        dv::Tensor<float> image({ W, H, 3, 1 }), context({ 64, n_txt, 1 });
        for (int64_t i = 0; i < image.numel(); ++i) {
            image[i] = 0.8f * std::sin(0.37f * float(i) + 0.5f);
        }
        for (int64_t i = 0; i < context.numel(); ++i) {
            context[i] = std::cos(0.29f * float(i));
        }
        const std::vector<float>       timesteps = { 0.7f, 0.0f };
        std::vector<dv::Tensor<float>> gots;
        std::string                    inputs;  // one file per timestep, with commas
        for (size_t i = 0; i < timesteps.size(); ++i) {
            SCOPED_TRACE("timestep " + std::to_string(timesteps[i]));
            const dv::Tensor<float> ts = dv::Tensor<float>::from_vector({ timesteps[i] });
            // Chroma's guidance input is zeroed whatever is passed
            const dv::Tensor<float> guidance = dv::Tensor<float>::from_vector({ 4.0f });
            gots.push_back(runner.compute(2, image, ts, context, {}, {}, guidance, {}, Rope::RefIndexMode::FIXED, {},
                                          {}, 1.0f));
            ASSERT_EQ(gots.back().shape(), (std::vector<int64_t>{ W, H, 3, 1 }));
            const std::string file = dir.path + "/inputs" + std::to_string(i) + ".safetensors";
            ASSERT_TRUE(block_test::write_weights(
                file, block_test::WeightFormat::SAFETENSORS,
                { { "x", DADE_TYPE_F32, image }, { "context", DADE_TYPE_F32, context }, { "timesteps", DADE_TYPE_F32, ts },
                  { "guidance", DADE_TYPE_F32, dv::Tensor<float>::from_vector({ 0.0f }) } }));
            inputs += (i ? "," : "") + file;
        }
        // both timesteps in one reference run, which reads the weights once
        const auto ref = dv_test::reference_cases(
            "flux_reference.py", "model " + path + " " + inputs + " " + flux_test::words(runner.config) +
                                     " n_txt=" + std::to_string(n_txt) + " ref_mode=0");
        ASSERT_EQ(ref.size(), timesteps.size());
        for (size_t i = 0; i < timesteps.size(); ++i) {
            SCOPED_TRACE("timestep " + std::to_string(timesteps[i]));
            // the half-precision approximator's rows modulate 57 blocks (as
            // for Chroma); at t = 0 every value is scaled by 1e6 alike
            EXPECT_TRUE(block_test::close_to_scale(gots[i], ref[i].tensor("out"), 3e-3));
        }
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(cpu);
}

} // namespace test_flux_slow
