// The default answers of the staged adapter interfaces: what a family that
// does nothing special at that point does.

#include "dv_stage_adapters.h"

#include "core/log.h"

namespace zedudud {

// ---- IStagedDenoiser ------------------------------------------------------

bool IStagedDenoiser::read_file_metadata(const std::string &, std::string &) {
    // Accepts without opening the file and leaves the error text untouched, so a family that keeps
    // nothing in file metadata needs no override.
    return true;
}
// No weight is looked at here. A family that depends on particular tensors or shapes has to
// override this to refuse a file.
bool IStagedDenoiser::check_weights(const TensorStorageMap &, const std::string &, std::string &) {
    return true;
}
// Both limits are dropped. This pairs with the null attention path below: a family that acts on
// the budget overrides the two together.
void IStagedDenoiser::set_attention_budget(uint64_t, uint64_t) {}
const char * IStagedDenoiser::attention_path() const {
    return nullptr;
}
bool IStagedDenoiser::reads_image_slots() const {
    return false;
}
bool IStagedDenoiser::reads_condition_layout() const {
    return false;
}
bool IStagedDenoiser::reads_layer_kv() const {
    return false;
}
// The range is half-open, so { 0, 0 } holds no layer, in step with reads_layer_kv() answering
// false. A range of { 4, 8 } would mean layers 4, 5, 6 and 7.
std::pair<int32_t, int32_t> IStagedDenoiser::kv_layers() const {
    return { 0, 0 };
}
bool IStagedDenoiser::reads_context_constants() const {
    return false;
}
bool IStagedDenoiser::denoises_clips() const {
    return false;
}
bool IStagedDenoiser::serves_keyframes() const {
    return false;
}
std::string IStagedDenoiser::refuse_geometry(const StagedGeometry &) const {
    return {};
}
// This default is true where most of the neighbouring capability questions answer false, so a
// family whose embedders ignore the context must override it to opt out.
bool IStagedDenoiser::embedders_read_context() const {
    return true;
}
std::vector<NamedOutput> IStagedDenoiser::take_extra_outputs() {
    return {};
}
bool IStagedDenoiser::reads_flow_shifts() const {
    return false;
}
bool IStagedDenoiser::reads_target_timestep() const {
    return false;
}
// Also true by default; a family without a guidance input has to say so itself.
bool IStagedDenoiser::reads_guidance() const {
    return true;
}
bool IStagedDenoiser::epilogue_reads_sound() const {
    return false;
}
bool IStagedDenoiser::read_request(const std::string &, std::string &) {
    return true;
}
bool IStagedDenoiser::hands_hop_on_device() const {
    return false;
}
// Goes with hands_hop_on_device() answering false: nothing is written to the output tensor, and
// false reports that. A family that overrides one needs to override the other.
bool IStagedDenoiser::compute_into(int, const StagedGeometry &, const StagedDenoiserInputs &, dade_tensor *) {
    return false;
}

// ---- IStagedConditioner ---------------------------------------------------

bool IStagedConditioner::read_file_metadata(const std::string &, std::string &) {
    return true;
}
bool IStagedConditioner::check_weights(const TensorStorageMap &, const std::string &, std::string &) {
    return true;
}
void IStagedConditioner::set_attention_budget(uint64_t, uint64_t) {}
const char * IStagedConditioner::attention_path() const {
    return nullptr;
}
bool IStagedConditioner::reads_named_inputs() const {
    return false;
}
std::string IStagedConditioner::phase() const {
    return "text_encode";
}
const char * IStagedConditioner::output_name() const {
    return nullptr;
}
// Switching the tower off succeeds because there is none to drop; only a request to build one is
// refused. The error text has no subject, so it reads as the end of a sentence that the caller
// begins.
bool IStagedConditioner::set_vision_tower(bool on, std::string & error) {
    if (on) {
        error = "has no vision tower to build";
        return false;
    }
    return true;
}
bool IStagedConditioner::vision_tower() const {
    return false;
}
bool IStagedConditioner::takes_ref_pixels() const {
    return false;
}
bool IStagedConditioner::takes_ref_dims() const {
    return false;
}
bool IStagedConditioner::read_request(const std::string &, std::string &) {
    return true;
}
std::vector<NamedOutput> IStagedConditioner::take_extra_outputs() {
    return {};
}
std::string IStagedConditioner::result_json() const {
    return {};
}

// ---- IStagedAutoencoder ---------------------------------------------------

bool IStagedAutoencoder::check_weights(const TensorStorageMap &, const std::string &, std::string &) {
    return true;
}
// The setting is ignored and the answer is false whichever value was asked for.
bool IStagedAutoencoder::set_conv3d_direct_enabled(bool) {
    return false;
}
bool IStagedAutoencoder::read_request(const std::string &, std::string &) {
    return true;
}
// Streams nothing: the whole image is decoded first and then handed over as a single band. False
// therefore has two causes, an empty decode or a callback that did not accept the band.
bool IStagedAutoencoder::decode_rows(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling,
                                     const RowsCallback & rows) {
    HostTensor out = decode(threads, latents, tiling);
    if (out.empty()) {
        return false;
    }
    // Rows are the second extent. A result of shape { 512, 256, 3 } is reported as rows 0 to 256,
    // and one with a single extent counts as one row.
    const int64_t height = out.shape().size() > 1 ? out.shape()[1] : 1;
    return rows(out, 0, height);
}
bool IStagedAutoencoder::streams_rows() const {
    return false;
}
bool IStagedAutoencoder::streams_frames() const {
    return false;
}
bool IStagedAutoencoder::decode_frames(int, const HostTensor &, const dv_tiling_params_t &, const FramesCallback &) {
    return false;
}
HostTensor IStagedAutoencoder::upscale(int, const HostTensor &) {
    LOG_ERROR("this component is not a latent upscaler");
    return {};
}
// The text is not empty, so "avae_decode" turns the request down before it reads any latent from
// the payload.
std::string IStagedAutoencoder::sound_latent_refusal(const std::vector<int64_t> &) const {
    return "this component decodes no sound";
}
int32_t IStagedAutoencoder::sample_rate() const {
    return 0;
}
bool IStagedAutoencoder::encodes_video() const {
    return false;
}
std::vector<NamedOutput> IStagedAutoencoder::take_extra_outputs() {
    return {};
}
bool IStagedAutoencoder::read_file_metadata(const std::string &, std::string &) {
    return true;
}
HostTensor IStagedAutoencoder::encode_waveform(int, const HostTensor &) {
    LOG_ERROR("this component encodes no sound");
    return {};
}
// No input rate exists without a sound encoder.
int32_t IStagedAutoencoder::input_sample_rate() const {
    return 0;
}
// Zero makes "avae_encode" refuse the stage before it divides by the hop, so encode_waveform()
// above is not reached from that verb unless this is overridden too.
int32_t IStagedAutoencoder::hop_samples() const {
    return 0;
}

}  // namespace zedudud
