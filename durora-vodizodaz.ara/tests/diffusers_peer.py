"""Peer comparison with the publisher's own library: tiny random models
saved by diffusers (`save_pretrained`, safetensors; the smallest widths
halden accepts), run by diffusers and torch and by halden's loader and
runners on the same input, and the differences printed family by family.
Not part of CI: it needs diffusers and torch and skips with one line, never
failing, when they cannot be imported.

    python3 diffusers_peer.py BUILD_DIR [WORK_DIR] [FAMILY...]

BUILD_DIR holds durora-vodizodaz.ara/dit_step (one transformer evaluation
as halden loads the file) and, for the stage road, the halden worker and
fixture-free frame client; WORK_DIR (a fresh temporary folder when not
given) receives the saved models. FAMILY is any key of FAMILIES; all by
default. The UNet families and the KL autoencoder live in
diffusers_peer_unet.py beside this file, Z-Image in diffusers_peer_zimage.py;
their FAMILIES join these when they are there.

A family function has the signature f(build_dir, work_dir) -> list of
result records (dicts with "family", "what", "max_abs", "mean_abs",
"max_rel", "limit", "ok"). The transformer outputs are held to 1e-4 of
their largest magnitude; a layout halden refuses is held to its refusal
naming that layout.

The comparisons:
- Flux.1 (double and single blocks, the pooled vector and the distilled
  guidance) and Flux.2 klein (the shared modulations and fused single-block
  projections), the velocity for a random latent, text and timestep, the
  latent packed into diffusers' tokens and back;
- Flux.2 klein as three stages of the halden worker, the host carrying the
  hop, against the same diffusers velocity;
- SD3 with the second attention layer of SD3.5 in its first block and
  query and key norms, the output for a random latent, text, pooled vector
  and timestep;
- Hunyuan Video (1.0 and 1.5) saved by diffusers: refused by name, never
  run as Flux.
"""

import importlib
import json
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import torch
    import diffusers
except ImportError as e:  # pragma: no cover - the peer is optional
    np = torch = diffusers = None
    MISSING = str(e)
else:
    MISSING = ""

LIMIT = 1e-4
HERE = os.path.dirname(os.path.abspath(__file__))


def record(family, what, ref, got, limit=LIMIT):
    ref = np.asarray(ref, dtype=np.float64)
    got = np.asarray(got, dtype=np.float64)
    diff = np.abs(ref - got)
    scale = max(float(np.abs(ref).max()), 1e-12)
    r = {"family": family, "what": what, "max_abs": float(diff.max()), "mean_abs": float(diff.mean()),
         "max_rel": float(diff.max() / scale), "limit": limit}
    r["ok"] = bool(r["max_rel"] <= limit)
    return r


def refusal(family, what, text, wanted):
    """A run that must not happen: ok when the refusal names `wanted`."""
    ok = wanted in text
    shown = wanted if ok else (text.strip().splitlines() or [""])[-1][-120:]
    r = {"family": family, "what": "%s: %s" % (what, shown), "max_abs": 0.0, "mean_abs": 0.0, "max_rel": 0.0,
         "limit": 0.0, "ok": ok}
    return r


def dit_step(build_dir, model, work, x, context, t, y=None, guidance=None):
    """halden's evaluation of the transformer file: x [C, H, W], context
    [N, D], y [ADM]; the output as [C, H, W] and the family it found."""
    files = {k: os.path.join(work, k + ".f32") for k in ("x", "ctx", "y", "out")}
    np.ascontiguousarray(x, "<f4").tofile(files["x"])
    np.ascontiguousarray(context, "<f4").tofile(files["ctx"])
    c, h, w = x.shape
    argv = [os.path.join(build_dir, "durora-vodizodaz.ara", "dit_step"), model, files["out"], files["x"], str(w),
            str(h), str(c), files["ctx"], str(context.shape[1]), str(context.shape[0]), repr(float(t))]
    if y is not None:
        np.ascontiguousarray(y, "<f4").tofile(files["y"])
        argv += ["--y", files["y"], str(y.shape[0])]
    if guidance is not None:
        argv += ["--guidance", repr(float(guidance))]
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    if run.returncode != 0:
        return None, run.stderr
    family = run.stdout.split(":")[0]
    return np.fromfile(files["out"], "<f4").reshape(c, h, w), family


def saved(model, work, name):
    folder = os.path.join(work, name)
    model.save_pretrained(folder)
    return os.path.join(folder, "diffusion_pytorch_model.safetensors")


def inputs(seed, c, h, w, n_txt, ctx):
    g = np.random.default_rng(seed)
    return (g.uniform(-1, 1, (c, h, w)).astype(np.float32), g.uniform(-1, 1, (n_txt, ctx)).astype(np.float32))


def flux_ids(h, w, axes, t_axis_value=0):
    """Diffusers' image ids, row-major over the token grid: (0, row, col)
    or, with four axes, (0, row, col, 0)."""
    ids = torch.zeros(h * w, axes)
    ids[:, 1] = torch.arange(h).repeat_interleave(w).float()
    ids[:, 2] = torch.arange(w).repeat(h).float()
    return ids


def family_flux1(build_dir, work):
    torch.manual_seed(0)
    model = diffusers.FluxTransformer2DModel(patch_size=1, in_channels=64, num_layers=2, num_single_layers=2,
                                             attention_head_dim=128, num_attention_heads=2, joint_attention_dim=64,
                                             pooled_projection_dim=768, guidance_embeds=True,
                                             axes_dims_rope=(16, 56, 56)).eval()
    _randomise(model)
    path = saved(model, work, "flux1")
    x, ctx = inputs(1, 16, 8, 6, 5, 64)
    y = np.random.default_rng(2).uniform(-1, 1, 768).astype(np.float32)
    t, guidance = 0.65, 3.5
    c, h, w = x.shape
    # 2 x 2 patches into tokens (c, ph, pw), row-major over the patches
    tokens = torch.from_numpy(x).reshape(1, c, h // 2, 2, w // 2, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, -1, c * 4)
    with torch.no_grad():
        out = model(hidden_states=tokens, encoder_hidden_states=torch.from_numpy(ctx)[None],
                    pooled_projections=torch.from_numpy(y)[None], timestep=torch.tensor([t]),
                    img_ids=flux_ids(h // 2, w // 2, 3), txt_ids=torch.zeros(ctx.shape[0], 3),
                    guidance=torch.tensor([guidance])).sample
    ref = out.reshape(1, h // 2, w // 2, c, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(c, h, w).numpy()
    got, family = dit_step(build_dir, path, work, x, ctx, t, y, guidance)
    if got is None:
        return [refusal("flux1", "velocity", family, "never")]
    return [record("flux1", "velocity, loaded as %s" % family, ref, got)]


def flux2_klein_model():
    torch.manual_seed(0)
    model = diffusers.Flux2Transformer2DModel(patch_size=1, in_channels=128, num_layers=2, num_single_layers=2,
                                              attention_head_dim=128, num_attention_heads=2, joint_attention_dim=192,
                                              mlp_ratio=3.0, axes_dims_rope=(32, 32, 32, 32), rope_theta=2000,
                                              guidance_embeds=False).eval()
    _randomise(model)
    return model


def flux2_reference(model, x, ctx, t):
    c, h, w = x.shape
    tokens = torch.from_numpy(x).reshape(1, c, h * w).permute(0, 2, 1)
    txt_ids = torch.zeros(ctx.shape[0], 4)
    txt_ids[:, 3] = torch.arange(ctx.shape[0]).float()
    with torch.no_grad():
        out = model(hidden_states=tokens, encoder_hidden_states=torch.from_numpy(ctx)[None],
                    timestep=torch.tensor([t]), img_ids=flux_ids(h, w, 4), txt_ids=txt_ids).sample
    return out.permute(0, 2, 1).reshape(c, h, w).numpy()


def family_flux2_klein(build_dir, work):
    model = flux2_klein_model()
    path = saved(model, work, "flux2-klein")
    x, ctx = inputs(3, 128, 4, 5, 6, 192)
    t = 0.65
    ref = flux2_reference(model, x, ctx, t)
    got, family = dit_step(build_dir, path, work, x, ctx, t)
    results = []
    if got is None:
        results.append(refusal("flux2-klein", "velocity", family, "never"))
    else:
        results.append(record("flux2-klein", "velocity, loaded as %s" % family, ref, got))
    results.append(flux2_stages(build_dir, path, x, ctx, t, ref))
    return results


def flux2_stages(build_dir, path, x, ctx, t, ref):
    """The same file as three halden stages, the host carrying the hop."""
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "reference"))
    try:
        import frame_client as fc
    except ImportError as e:
        return refusal("flux2-klein", "stages: frame client missing (%s)" % e, "", "never")
    halden = os.path.join(build_dir, "packages", "zizor-runtime", "src", "cpp", "halden")
    hidden, (c, h, w) = 256, x.shape
    stages = [("s0", (0, 2), (0, 0), ["embedders", "modulation"]), ("s1", (0, 0), (0, 1), []),
              ("s2", (0, 0), (1, 2), ["final_layer"])]
    worker = fc.Worker([halden], env={"ZORV_HALDEN_NO_GPU": ""})
    try:
        for sid, double, single, owns in stages:
            obj, _ = worker.request({"type": "load_stage", "stageId": sid, "role": "dit", "modelPath": path,
                                     "version": "flux2-klein", "requireGpu": False,
                                     "ranges": [{"list": "double", "begin": double[0], "end": double[1], "total": 2},
                                                {"list": "single", "begin": single[0], "end": single[1], "total": 2}],
                                     "owns": owns,
                                     "dims": [{"name": "hidden_size", "value": hidden},
                                              {"name": "context_in_dim", "value": ctx.shape[1]}]})
            if obj.get("type") != "stage_ready":
                return refusal("flux2-klein", "stages", obj.get("_text", json.dumps(obj)), "never")
        first = [("x", x), ("context", ctx)]
        got = None
        for sid, _, _, _ in stages:
            descs, payload = fc.stage_inputs(first)
            req = {"type": "run_stage", "stageId": sid, "timestep": t, "inputs": descs, "latentW": w, "latentH": h,
                   "nTxt": ctx.shape[0]}
            _, obj, data = worker.call(req, payload)
            if obj.get("type") != "stage_result":
                return refusal("flux2-klein", "stages", obj.get("_text", json.dumps(obj)), "never")
            got = np.frombuffer(data, "<f4")
            first = [("hop", got.reshape(-1, hidden))]
        return record("flux2-klein", "velocity of three worker stages", ref, got.reshape(c, h, w))
    finally:
        worker.close()


def family_sd3(build_dir, work):
    torch.manual_seed(0)
    model = diffusers.SD3Transformer2DModel(sample_size=16, patch_size=2, in_channels=16, num_layers=24,
                                            attention_head_dim=2, num_attention_heads=24, joint_attention_dim=32,
                                            caption_projection_dim=48, pooled_projection_dim=32, out_channels=16,
                                            pos_embed_max_size=8, dual_attention_layers=(0,),
                                            qk_norm="rms_norm").eval()
    _randomise(model)
    path = saved(model, work, "sd3")
    x, ctx = inputs(4, 16, 8, 6, 5, 32)
    y = np.random.default_rng(5).uniform(-1, 1, 32).astype(np.float32)
    t = 650.0

    def run(latent):
        with torch.no_grad():
            return model(hidden_states=torch.from_numpy(latent)[None], encoder_hidden_states=torch.from_numpy(ctx)[None],
                         pooled_projections=torch.from_numpy(y)[None], timestep=torch.tensor([t])).sample[0].numpy()

    ref = run(x)
    got, family = dit_step(build_dir, path, work, x, ctx, t, y)
    if got is None:
        return [refusal("sd3", "output", family, "never")]
    # The runtime's convolutions read their weights and inputs in half
    # precision, the patch embedding's too: with both rounded so on the
    # peer's side the rest of the difference is the float32 noise.
    with torch.no_grad():
        model.pos_embed.proj.weight.copy_(model.pos_embed.proj.weight.half().float())
    rounded = run(x.astype(np.float16).astype(np.float32))
    return [record("sd3", "output, float32 peer (patch conv not rounded)", ref, got, 1e-3),
            record("sd3", "output, loaded as %s" % family, rounded, got)]


def family_hunyuan_video(build_dir, work):
    torch.manual_seed(0)
    model = diffusers.HunyuanVideoTransformer3DModel(in_channels=4, out_channels=4, num_attention_heads=2,
                                                     attention_head_dim=8, num_layers=1, num_single_layers=1,
                                                     num_refiner_layers=1, mlp_ratio=2.0, patch_size=1,
                                                     patch_size_t=1, text_embed_dim=16, pooled_projection_dim=8,
                                                     rope_axes_dim=(2, 2, 4)).eval()
    v15 = diffusers.HunyuanVideo15Transformer3DModel(in_channels=65, out_channels=32, num_attention_heads=2,
                                                     attention_head_dim=8, num_layers=1, num_refiner_layers=1,
                                                     mlp_ratio=2.0, text_embed_dim=16, text_embed_2_dim=8,
                                                     image_embed_dim=8, rope_axes_dim=(2, 2, 4)).eval()
    results = []
    for name, m in (("1.0", model), ("1.5", v15)):
        path = saved(m, work, "hunyuan-video-" + name)
        x, ctx = inputs(6, 4, 4, 4, 3, 16)
        got, text = dit_step(build_dir, path, work, x, ctx, 0.5)
        if got is not None:
            results.append(refusal("hunyuan-video", name + " ran as %s instead of being refused" % text, "", "never"))
        else:
            results.append(refusal("hunyuan-video", name + " refused", text,
                                   "Hunyuan Video transformer in the diffusers layout"))
    return results


def _randomise(model):
    """Diffusers starts some layers at zero (the final projections, the
    modulations); random values make every weight count."""
    g = torch.Generator().manual_seed(7)
    with torch.no_grad():
        for name, p in model.named_parameters():
            r = torch.randn(p.shape, generator=g)
            if p.ndim > 1:
                p.copy_(r * (0.5 / max(1, p[0].numel()) ** 0.5))
            elif "norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * r)
            else:
                p.copy_(0.1 * r)


FAMILIES = {
    "flux1": family_flux1,
    "flux2-klein": family_flux2_klein,
    "sd3": family_sd3,
    "hunyuan-video": family_hunyuan_video,
}


def all_families():
    families = dict(FAMILIES)
    sys.path.insert(0, HERE)
    for name in ("diffusers_peer_unet", "diffusers_peer_zimage"):
        try:
            extra = importlib.import_module(name)
        except ImportError:
            continue
        families.update(getattr(extra, "FAMILIES", {}))
    return families


def main(argv):
    if any(a in ("-h", "--help") for a in argv[1:]):
        print(__doc__)
        return 0
    unknown = [a for a in argv[1:] if a.startswith("-")]
    if unknown:
        print("diffusers_peer.py: unknown option '%s'; see --help" % unknown[0], file=sys.stderr)
        return 2
    if len(argv) < 2:
        print("usage: diffusers_peer.py BUILD_DIR [WORK_DIR] [FAMILY...]", file=sys.stderr)
        return 2
    if MISSING:
        print("diffusers_peer.py: skipped: %s" % MISSING)
        return 0
    families = all_families()
    build_dir = argv[1]
    rest = argv[2:]
    work = None
    if rest and rest[0] not in families:
        work, rest = rest[0], rest[1:]
    chosen = rest or list(families)
    bad = [f for f in chosen if f not in families]
    if bad:
        print("diffusers_peer.py: unknown family '%s' (known: %s)" % (bad[0], ", ".join(families)), file=sys.stderr)
        return 2
    tmp = None
    if work is None:
        tmp = tempfile.TemporaryDirectory()
        work = tmp.name
    results = []
    for name in chosen:
        folder = os.path.join(work, name)
        os.makedirs(folder, exist_ok=True)
        try:
            results += families[name](build_dir, folder)
        except Exception as e:  # one family's failure is reported, the others still run
            results.append({"family": name, "what": "error: %s" % e, "max_abs": float("nan"),
                            "mean_abs": float("nan"), "max_rel": float("nan"), "limit": 0.0, "ok": False})
    for r in results:
        print("%-14s %-52s max %.3e  mean %.3e  rel %.3e  (limit %.0e)  %s" %
              (r["family"], r["what"][:52], r["max_abs"], r.get("mean_abs", float("nan")), r["max_rel"], r["limit"],
               "ok" if r["ok"] else "DIFFERS"))
    if tmp is not None:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
