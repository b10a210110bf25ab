"""Stable Diffusion 1.5 from the model hub through the image library, for
the slow hub test and scripts/halden-demo --hub sd15.

`checkpoint()` is the local path of the single-file checkpoint
v1-5-pruned-emaonly.safetensors of stable-diffusion-v1-5/stable-diffusion-v1-5
(hub_models.download: HubUnavailable when the hub refuses it), or the
user's own copy named by HALDEN_SD15_CHECKPOINT.
`generate(program, ...)` runs durora-vodizodaz.ara's sd1_generate, a caller
of the library (new_dv_ctx with model_path, then generate_image), and
returns the picture's raw RGB bytes with the seconds each sampling step took.
"""

import subprocess
import time

import hub_models

REPO = "stable-diffusion-v1-5/stable-diffusion-v1-5"
FILE = "v1-5-pruned-emaonly.safetensors"


def checkpoint():
    """HALDEN_SD15_CHECKPOINT names a copy of the file the user has already;
    otherwise the hub's."""
    import os
    own = os.environ.get("HALDEN_SD15_CHECKPOINT", "")
    if own:
        return own
    return os.path.join(hub_models.download(REPO, [FILE]), FILE)


def generate(program, ckpt, prompt, out, negative="", seed=42, steps=20, cfg=7.5, method="euler",
             width=256, height=256, on_progress=None, loras=()):
    """(RGB bytes, (width, height, channels), seconds per step). Each of
    `loras` is a LoRA file with an optional ":MULT" strength."""
    options = [word for lora in loras for word in ("--lora", lora)]
    proc = subprocess.Popen([program] + options + [ckpt, prompt, negative, str(seed), str(steps), str(cfg), method,
                                                   str(width), str(height), out],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stamps, shape = [], None
    for line in proc.stdout:
        w = line.split()
        # the library reports the loading and the decoding through the same
        # callback; the sampling reports count to the step count
        if w and w[0] == "progress" and int(w[2]) == steps:
            stamps.append(time.monotonic())
            if on_progress:
                on_progress(int(w[1]), int(w[2]))
        elif w and w[0] == "image":
            shape = tuple(int(x) for x in w[1:4])
    err = proc.stderr.read()
    if proc.wait() != 0 or shape is None:
        raise RuntimeError("sd1_generate failed (%d): %s" % (proc.returncode, err[-2000:]))
    per_step = (stamps[-1] - stamps[0]) / (len(stamps) - 1) if len(stamps) > 1 else float("nan")
    with open(out, "rb") as f:
        return f.read(), shape, per_step
