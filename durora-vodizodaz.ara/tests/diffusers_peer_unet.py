"""Peer comparison of the UNet families and the KL autoencoder with the
publisher's own library: tiny random models saved by diffusers
(`save_pretrained`, safetensors), run by diffusers and torch and by
halden's loader and runners (the test tree's `diffusers_component`) on the
same inputs, and the differences printed. Not part of CI: it needs
diffusers, transformers and torch, and skips with one line, never failing,
when they cannot be imported.

    python3 diffusers_peer_unet.py BUILD_DIR [WORK_DIR] [FAMILY...]

BUILD_DIR holds durora-vodizodaz.ara/diffusers_component (and sd1_generate
for the whole-library loads); WORK_DIR (a fresh temporary folder when not
given) receives the saved models. FAMILY is any key of FAMILIES; all by
default.

Every family function has the signature f(build_dir, work_dir) -> list of
result records (dicts with "family", "what", "max_abs", "max_rel",
"limit", "ok"), so that the Flux and transformer families' peer script
(diffusers_peer.py) can import FAMILIES and run them beside its own.

The comparisons:
- the UNet of SD 1.x, SD 2.x (noise and velocity prediction: the network
  is the same, the scheduler's prediction type differs) and SDXL, saved as
  a diffusers folder, its output for random latents, timesteps, context and
  (SDXL) the pooled text and size conditioning; SD 2.x and SDXL also as one
  checkpoint joined from the folder's files under the single-file prefixes;
  relative difference over the output's largest magnitude;
- the KL autoencoder's decode of a random latent, as float values and as
  8-bit picture levels;
- with --library, the whole SD 2.x and SDXL folders (full-size text
  encoders, a few hundred MB each) through the library (sd1_generate),
  which must load them and make a picture.
"""

import json
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import torch
    import diffusers
    import transformers
    from safetensors.torch import save_file, load_file
except ImportError as e:  # pragma: no cover - the peer is optional
    np = torch = diffusers = transformers = None
    MISSING = str(e)
else:
    MISSING = ""

# The runtime rounds convolution weights and the activations they read to
# half precision (see tests/unet_test_util.h), so a whole UNet or decoder
# lands within about 1e-3 of a float32 network: with every convolution
# weight rounded to half precision on the peer's side too, 0.85e-3 to
# 0.98e-3 still remain, the activations' share. The bound is that noise's
# (tests/unet_test_util.h's kTol); pictures are held to one level.
UNET_LIMIT = 3e-3
VAE_LEVELS = 1


def write_tensor(path, array):
    """The tool's tensor file: "f32 ne0 ne1 ne2 ne3" and the values, the
    array's last axis innermost."""
    a = np.ascontiguousarray(array, dtype="<f4")
    ne = list(reversed(a.shape)) + [1] * (4 - a.ndim)
    with open(path, "wb") as f:
        f.write(("f32 %d %d %d %d\n" % tuple(ne)).encode())
        a.tofile(f)


def read_tensor(path, shape):
    with open(path, "rb") as f:
        header = f.readline().split()
        assert header[0] == b"f32", header
        return np.fromfile(f, dtype="<f4").reshape(shape)


def component(build_dir, args):
    tool = os.path.join(build_dir, "durora-vodizodaz.ara", "diffusers_component")
    run = subprocess.run([tool] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    if run.returncode != 0:
        raise RuntimeError("diffusers_component %s failed: %s" % (args[0], run.stderr[-2000:]))


def record(family, what, ref, got, limit):
    # one rule for every family's row: the main script's
    import diffusers_peer
    return diffusers_peer.record(family, what, ref, got, limit)


def model_index(folder, pipeline, components):
    index = {"_class_name": pipeline, "_diffusers_version": diffusers.__version__}
    index.update(components)
    with open(os.path.join(folder, "model_index.json"), "w") as f:
        json.dump(index, f)


def joined_checkpoint(folder, path, parts):
    """The folder's component files in one checkpoint, each under its
    single-file prefix."""
    tensors = {}
    for sub, prefix in parts:
        for name, t in load_file(os.path.join(folder, sub)).items():
            tensors[prefix + name] = t.contiguous()
    save_file(tensors, path)


def unet_case(build_dir, work, family, unet, version, cross, adm=None, joined=False, seed=0):
    """Saves the UNet as a folder, runs both sides on one random input."""
    folder = os.path.join(work, family)
    unet.save_pretrained(os.path.join(folder, "unet"))
    model_index(folder, "StableDiffusionPipeline", {"unet": ["diffusers", "UNet2DConditionModel"]})
    g = torch.Generator().manual_seed(seed)
    n, h, w, tokens = 2, 16, 16, 7
    x = torch.randn(n, 4, h, w, generator=g)
    t = torch.tensor([999.0, 251.0])
    ctx = torch.randn(n, tokens, cross, generator=g)
    kwargs, y = {}, None
    if adm is not None:
        text_embeds = torch.randn(n, 1280, generator=g)
        time_ids = torch.tensor([[64.0, 64.0, 0.0, 0.0, 64.0, 64.0]] * n)
        kwargs["added_cond_kwargs"] = {"text_embeds": text_embeds, "time_ids": time_ids}
        with torch.no_grad():
            time_embeds = unet.add_time_proj(time_ids.flatten()).reshape(n, -1)
        y = torch.cat([text_embeds, time_embeds], dim=-1)
    with torch.no_grad():
        ref = unet(x, t, encoder_hidden_states=ctx, **kwargs).sample.numpy()
    files = {k: os.path.join(folder, k + ".f32") for k in ("x", "t", "ctx", "y", "out")}
    write_tensor(files["x"], x.numpy())
    write_tensor(files["t"], t.numpy())
    write_tensor(files["ctx"], ctx.numpy())
    if y is not None:
        write_tensor(files["y"], y.numpy())
    results = []
    sources = [("folder", folder)]
    if joined:
        path = os.path.join(work, family + "-joined.safetensors")
        joined_checkpoint(folder, path, [("unet/diffusion_pytorch_model.safetensors", "model.diffusion_model.")])
        sources.append(("joined checkpoint", path))
    for what, source in sources:
        component(build_dir, ["unet", source, files["x"], files["t"], files["ctx"],
                              files["y"] if y is not None else "-", files["out"], version])
        got = read_tensor(files["out"], ref.shape)
        results.append(record(family, "UNet output, " + what, ref, got, UNET_LIMIT))
    return results


def tiny_unet(**config):
    torch.manual_seed(config.pop("seed", 0))
    return diffusers.UNet2DConditionModel(sample_size=16, in_channels=4, out_channels=4, layers_per_block=2,
                                          **config).eval()


def sd1(build_dir, work):
    unet = tiny_unet(block_out_channels=(32, 64, 64, 64), cross_attention_dim=64, attention_head_dim=8,
                     down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",),
                     up_block_types=("UpBlock2D",) + ("CrossAttnUpBlock2D",) * 3)
    return unet_case(build_dir, work, "sd1", unet, "SD 1.x", 64)


def sd2_unet():
    # levels 64/128/128/128: widths no preset's multipliers give
    return tiny_unet(block_out_channels=(64, 128, 128, 128), cross_attention_dim=1024,
                     attention_head_dim=[1, 2, 2, 2], use_linear_projection=True,
                     down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",),
                     up_block_types=("UpBlock2D",) + ("CrossAttnUpBlock2D",) * 3, seed=1)


def sd2_eps(build_dir, work):
    return unet_case(build_dir, work, "sd2-eps", sd2_unet(), "SD 2.x", 1024, joined=True)


def sd2_v(build_dir, work):
    # the same network: velocity prediction is the scheduler's reading of it
    results = unet_case(build_dir, work, "sd2-v", sd2_unet(), "SD 2.x", 1024, joined=True, seed=3)
    diffusers.DDIMScheduler(prediction_type="v_prediction").save_pretrained(os.path.join(work, "sd2-v", "scheduler"))
    return results


def sdxl(build_dir, work):
    unet = tiny_unet(block_out_channels=(64, 128, 128), cross_attention_dim=2048, attention_head_dim=[1, 2, 2],
                     transformer_layers_per_block=[1, 1, 2], use_linear_projection=True,
                     down_block_types=("DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"),
                     up_block_types=("CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "UpBlock2D"),
                     addition_embed_type="text_time", addition_time_embed_dim=256,
                     projection_class_embeddings_input_dim=2816, seed=2)
    return unet_case(build_dir, work, "sdxl", unet, "SDXL", 2048, adm=2816, joined=True)


def kl_vae(build_dir, work):
    """The published autoencoder's layout at random weights: its decode of
    one random latent, as values and as picture levels."""
    torch.manual_seed(4)
    vae = diffusers.AutoencoderKL(block_out_channels=(128, 256, 512, 512), layers_per_block=2, latent_channels=4,
                                  down_block_types=("DownEncoderBlock2D",) * 4,
                                  up_block_types=("UpDecoderBlock2D",) * 4).eval()
    # trained autoencoders decode into about [-1, 1]; random ones reach far
    # beyond it, so the output is scaled back for the level comparison
    folder = os.path.join(work, "kl")
    vae.save_pretrained(os.path.join(folder, "vae"))
    z = torch.randn(1, 4, 8, 8, generator=torch.Generator().manual_seed(5))
    with torch.no_grad():
        ref = vae.decode(z).sample.numpy()
    zin, out = os.path.join(folder, "z.f32"), os.path.join(folder, "out.f32")
    write_tensor(zin, z.numpy())
    # a folder without a denoiser is no model; the autoencoder goes in as
    # the one file of its component
    component(build_dir, ["vae-decode", os.path.join(folder, "vae", "diffusion_pytorch_model.safetensors"), zin,
                          out, "SD 1.x"])
    got = read_tensor(out, ref.shape)
    results = [record("kl", "decode, values", ref, got, UNET_LIMIT)]
    scale = float(np.abs(ref).max())
    to_levels = lambda a: np.round(np.clip((a / scale + 1) / 2, 0, 1) * 255)
    levels = np.abs(to_levels(ref) - to_levels(got))
    results.append({"family": "kl", "what": "decode, picture levels", "max_abs": float(levels.max()),
                    "mean_abs": float(levels.mean()), "max_rel": float(levels.max()), "limit": VAE_LEVELS,
                    "ok": bool(levels.max() <= VAE_LEVELS)})
    return results


FAMILIES = {
    "sd1": sd1,
    "sd2-eps": sd2_eps,
    "sd2-v": sd2_v,
    "sdxl": sdxl,
    "kl": kl_vae,
}


def library_loads(build_dir, work):
    """The SD 2.x (both predictions) and SDXL folders with their full-size
    encoders and autoencoder through the library: each must load and make
    a 64 x 64 picture."""
    cfg = transformers.CLIPTextConfig
    results = []
    sets = {
        "sd2-eps": ("epsilon", [cfg(hidden_size=1024, intermediate_size=4096, num_hidden_layers=23,
                                    num_attention_heads=16, hidden_act="gelu", vocab_size=49408)]),
        "sd2-v": ("v_prediction", [cfg(hidden_size=1024, intermediate_size=4096, num_hidden_layers=23,
                                       num_attention_heads=16, hidden_act="gelu", vocab_size=49408)]),
        "sdxl": ("epsilon", [cfg(hidden_size=768, intermediate_size=3072, num_hidden_layers=12,
                                 num_attention_heads=12, vocab_size=49408),
                             cfg(hidden_size=1280, intermediate_size=5120, num_hidden_layers=32,
                                 num_attention_heads=20, hidden_act="gelu", projection_dim=1280,
                                 vocab_size=49408)]),
    }
    generate = os.path.join(build_dir, "durora-vodizodaz.ara", "sd1_generate")
    for family, (prediction, encoders) in sets.items():
        folder = os.path.join(work, family)
        if not os.path.isdir(os.path.join(folder, "unet")):
            FAMILIES[family](build_dir, work)
        torch.manual_seed(6)
        diffusers.AutoencoderKL(block_out_channels=(128, 256, 512, 512), layers_per_block=2,
                                down_block_types=("DownEncoderBlock2D",) * 4,
                                up_block_types=("UpDecoderBlock2D",) * 4).save_pretrained(os.path.join(folder, "vae"))
        components = {"unet": ["diffusers", "UNet2DConditionModel"], "vae": ["diffusers", "AutoencoderKL"]}
        for i, c in enumerate(encoders):
            name = "text_encoder" + ("_%d" % (i + 1) if i else "")
            cls = transformers.CLIPTextModelWithProjection if i else transformers.CLIPTextModel
            cls(c).half().save_pretrained(os.path.join(folder, name))
            components[name] = ["transformers", cls.__name__]
        diffusers.EulerDiscreteScheduler(prediction_type=prediction).save_pretrained(os.path.join(folder, "scheduler"))
        components["scheduler"] = ["diffusers", "EulerDiscreteScheduler"]
        model_index(folder, "StableDiffusionXLPipeline" if family == "sdxl" else "StableDiffusionPipeline",
                    components)
        out = os.path.join(folder, "picture.raw")
        run = subprocess.run([generate, folder, "a lighthouse", "", "1", "2", "5", "euler", "64", "64", out],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
        version = [l for l in run.stdout.split("\n") if l.startswith("version ")]
        ok = run.returncode == 0 and "image 64 64 3" in run.stdout
        results.append({"family": family, "what": "library load and picture (%s)" % (version[0] if version else
                                                                                     run.stderr[-300:].strip()),
                        "max_abs": 0.0, "mean_abs": 0.0, "max_rel": 0.0, "limit": 0.0, "ok": ok})
    return results


def main(argv):
    if "--help" in argv or "-h" in argv:
        print(__doc__)
        return 0
    unknown = [a for a in argv if a.startswith("-") and a != "--library"]
    if unknown:
        print("diffusers_peer_unet.py: unknown option %s" % unknown[0], file=sys.stderr)
        return 2
    library = "--library" in argv
    args = [a for a in argv if not a.startswith("-")]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    if MISSING:
        print("skipped: the publisher's libraries cannot be imported (%s)" % MISSING)
        return 0
    build_dir = args[0]
    work = args[1] if len(args) > 1 and args[1] not in FAMILIES else tempfile.mkdtemp(prefix="diffusers-peer-unet-")
    wanted = [a for a in args[1:] if a in FAMILIES] or list(FAMILIES)
    torch.set_num_threads(4)
    results = []
    for family in wanted:
        results += FAMILIES[family](build_dir, work)
    if library:
        results += library_loads(build_dir, work)
    for r in results:
        print("%-8s %-44s max abs %.3g  mean abs %.3g  max rel %.3g  (limit %g)  %s"
              % (r["family"], r["what"], r["max_abs"], r["mean_abs"], r["max_rel"], r["limit"],
                 "ok" if r["ok"] else "DIFFERS"))
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
