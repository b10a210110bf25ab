"""The tiny "idol" set of all seven stages, and numpy's chain of the road
from a picture to Gaussians, for scripts/idol-stage-demo and
halden_idol_picture.

The files are written by the numpy references' own writers, with seeded
weights: the matte network (idol_matte_reference's tiny BiRefNet), a DINOv3
of C 16 as 2 heads with 16 x 16 patches (so that its patches are the
encoder's latent positions) and 2 registers over 2 layers, the width-32 KL
encoder with its batch-norm statistics, the transformer of idol_reference
(width 48, 16 object tokens of 8 channels) whose condition widths are the
tower's 16 and the encoder's 128, and the octree and Gaussian decoders of
idol_decoder_reference (2 Gaussians per anchor). STAGES loads them as a host
does: "mat", two "vis" stages split at layer 1, "vae", "tr", two "dit"
stages, "oct" and "gsd".
"""
import os

import numpy as np

import idol_decoder_reference as dec
import idol_matte_reference as mat
import idol_reference as ref
import idol_vision_reference as vis

D = ref.Dims(cond=16, cond2=128)
DEC = dec.Dec(cond=D.cin)
DINO = vis.Dino(P=16)
MATTE = mat.Matte()
G, SIGMAS, LEVELS, SPLIT, SEED = 2, [1.0, 0.5, 0.0], 3, 3, 1613
FILES = {"mat": "idol-matte.gguf", "vis": "idol-dinov3.gguf", "vae": "idol-vae.gguf", "model": "idol.gguf",
         "oct": "idol-octree.gguf", "gsd": "idol-gaussian.gguf"}
_CPU = {"flashAttn": False}
STAGES = [  # stage id, role, file, extra request members
    ("mat", "mat", FILES["mat"], _CPU),
    ("vis0", "vis", FILES["vis"], dict(_CPU, ranges=[{"list": "layers", "begin": 0, "end": 1, "total": 2}],
                                       owns=["patch_embed"])),
    ("vis1", "vis", FILES["vis"], dict(_CPU, ranges=[{"list": "layers", "begin": 1, "end": 2, "total": 2}],
                                       owns=["final_norm"])),
    ("vae", "vae", FILES["vae"], dict(_CPU, vaeDecodeOnly=False)),
    ("tr", "tr", FILES["model"], dict(_CPU, ranges=[{"list": "refiner_blocks", "begin": 0, "end": 2, "total": 2}],
                                      owns=["condition_embed"])),
    ("dit0", "dit", FILES["model"], dict(_CPU, ranges=[{"list": "blocks", "begin": 0, "end": 1, "total": 3}],
                                         owns=["embedders"])),
    ("dit1", "dit", FILES["model"], dict(_CPU, ranges=[{"list": "blocks", "begin": 1, "end": 3, "total": 3}],
                                         owns=["final_layer"])),
    ("oct", "oct", FILES["oct"], _CPU),
    ("gsd", "gsd", FILES["gsd"], dict(_CPU, ranges=[{"list": "blocks", "begin": 0, "end": 2, "total": 2}],
                                      owns=["point_embed", "gaussian_head"])),
]
EPS = 0.0001


def weights(seed=2300):
    """The seven stages' tensors by file key."""
    return {"mat": mat.seeded(MATTE, seed), "vis": vis.seeded_dinov3(DINO, seed + 1),
            "vae": vis.seeded_vae(32, seed + 2), "model": ref.seeded(D, seed + 3), "oct": dec.seeded(DEC, seed + 4),
            "gsd": dec.seeded_gaussian(DEC, G, seed + 5)}


def write(folder, t=None):
    """The set into folder; returns its tensors."""
    t = t or weights()
    mat.write(os.path.join(folder, FILES["mat"]), t["mat"])
    vis.write_dinov3(os.path.join(folder, FILES["vis"]), DINO, t["vis"])
    vis.write_vae(os.path.join(folder, FILES["vae"]), t["vae"])
    ref.write_model(os.path.join(folder, FILES["model"]), D, t["model"])
    dec.write_octree(os.path.join(folder, FILES["oct"]), t["oct"])
    dec.write_gaussian(os.path.join(folder, FILES["gsd"]), t["gsd"])
    return t


def objects(t, hidden, d=D, dd=DEC, seed=SEED, sigmas=SIGMAS, levels=LEVELS, split=SPLIT):
    """numpy's refiner, Euler steps, octree levels and Gaussian decoder
    (the host loop of frame_client.idol_stage_objects) on condition features
    hidden (n, cond + cond2), with the transformer of dimensions d and the
    decoders of dd: (centres, features)."""
    import frame_client as fc
    context = ref.condition(t["model"], d, hidden[:, :d.cond].astype(np.float64),
                            hidden[:, d.cond:].astype(np.float64))
    x = np.array(fc.standard_normal(seed, d.cin * (d.Lq + 1)), np.float32).reshape(d.Lq + 1, d.cin)
    for i in range(len(sigmas) - 1):
        v = ref.velocity(t["model"], d, x, context.astype(np.float32), sigmas[i])
        x = (x + np.float32(sigmas[i + 1] - sigmas[i]) * v).astype(np.float32)
    cond = x[:d.Lq]
    centres, res = [(0.0, 0.0, 0.0)], 1
    for _ in range(levels):
        best = dec.octree_logits(t["oct"], dd, np.array(centres), float(res), cond).max(axis=1)
        chosen = [i for i in np.argsort(-best, kind="stable") if best[i] > 0][:split]
        if not chosen:
            break
        q = 0.25 / res
        centres = [tuple(float(np.float32(centres[i][a] + (q if (k >> a) & 1 else -q))) for a in range(3))
                   for i in sorted(chosen) for k in range(8)]
        res *= 2
    return centres, dec.gaussian_features(t["gsd"], dd, np.array(centres), cond)
