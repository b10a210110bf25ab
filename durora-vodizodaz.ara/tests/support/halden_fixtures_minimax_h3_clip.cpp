// The staged MiniMax-H3 road's stage set in halden's fixture writer: every
// file a host loads to turn a prompt into a clip with its sound, tiny where
// the family lets a width shrink.
//
// The text encoder is the family's: Qwen3-VL with the 50 layers the text
// stage declares, the heads the architecture's detection gives a narrow
// Qwen3-VL (32 of 128, 8 for keys and values) and a token row for every
// Qwen2 id; only its width (32) is small, so the file stays near 75 MB
// with the matrices in F32 and the token table in F16. Its width is the
// refiner's text width, projected to the tiny transformer's 64. The audio
// autoencoder has no width to shrink: its decoder is written whole.
#include "halden_fixtures.h"

namespace dv_fixture {

LLMFixture minimax_h3_clip_llm_fixture() {
    LLMFixture f        = llm_fixture("qwen3vl");
    f.num_layers        = 50;
    f.hidden_size       = 32;
    f.intermediate_size = 64;
    f.num_heads         = 32;
    f.num_kv_heads      = 8;
    f.head_dim          = 128;
    f.vocab_size        = 151936;
    f.embed_type        = DADE_TYPE_F16;
    return f;
}

std::vector<FixtureSet> minimax_h3_clip_fixture_sets() {
    const std::string prefix = "text_encoders.llm";
    const LLMFixture  text   = minimax_h3_clip_llm_fixture();
    FixtureFile       te;
    te.file_name   = "minimax-h3-clip-te.safetensors";
    te.tensors     = llm_text_tensors(text, prefix);
    te.seed        = 251;
    te.config_json = llm_fixture_json(text, prefix);

    // the transformer and its token refiner in one file, as the model's
    // checkpoint holds them; each stage leaves the other's tensors unheld
    MiniMaxH3RefinerFixture refiner;
    refiner.text = text.hidden_size;
    FixtureFile dit;
    dit.file_name = "minimax-h3-clip-dit.safetensors";
    dit.tensors   = minimax_h3_tensors(MiniMaxH3Fixture{}, "model.diffusion_model");
    for (FixtureTensor & t : minimax_h3_refiner_tensors(refiner)) {
        dit.tensors.push_back(std::move(t));
    }
    dit.seed = 252;

    MiniMaxH3VaeFixture video;
    video.encoder = false;
    FixtureFile vae;
    vae.file_name = "minimax-h3-clip-vae.safetensors";
    vae.tensors   = minimax_h3_vae_tensors(video, "");
    vae.seed      = 253;

    FixtureFile avae;
    avae.file_name = "minimax-h3-clip-avae.safetensors";
    avae.tensors   = minimax_h3_audio_vae_tensors(false);
    avae.seed      = 254;
    return {{"minimax-h3-clip", {te, dit, vae, avae}}};
}

}  // namespace dv_fixture
