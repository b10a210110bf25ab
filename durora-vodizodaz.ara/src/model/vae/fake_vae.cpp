// The pass-through autoencoder: everything is a copy; the base does the rest.
#include "model/vae/fake_vae.h"

FakeVAE::FakeVAE(ModelVersion version, dade_backend * backend,
                 std::shared_ptr<DeviceResidencyManager> residency_manager) :
    VAE(version, backend, "", std::move(residency_manager)) {}

dv::Tensor<float> FakeVAE::_compute(int, const dv::Tensor<float> & tensor, bool) {
    return tensor;
}

// The generator is not drawn from: these latents are not sampled.
dv::Tensor<float> FakeVAE::vae_output_to_latents(const dv::Tensor<float> & tensor, std::shared_ptr<RNG>) {
    return tensor;
}
