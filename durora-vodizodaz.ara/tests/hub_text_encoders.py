#!/usr/bin/env python3
"""The image worker's text encoders on published checkpoints against the
numpy encoders of tests/reference/.

    hub_text_encoders.py t5 REPO DUMP      a T5 checkpoint from the hub
    hub_text_encoders.py clip REPO DUMP    a CLIP checkpoint from the hub
    hub_text_encoders.py clip-random DUMP  a small random CLIP text tower in
                                           the hub checkpoints' own layout

DUMP is the text_encoder_dump program: it loads the checkpoint as the
worker loads a text-encoder file and prints, per prompt, the ids it
tokenized and the hidden states. Here the same ids go through the numpy
encoder read straight from the checkpoint's own tensor names (T5:
tests/reference/t5_encoder_ref.py, with the feed-forward the checkpoint's
config names and the exact tanh GELU; CLIP: tests/reference/clip_text_ref.py
with the activation of its config), and the two must agree within 1e-3 of
the largest reference value per prompt. T5's ids are checked against
tests/reference/t5_unigram_ref.py over the checkpoint's own tokenizer file.

clip-random writes a CLIP checkpoint of random weights (two layers, width
64, the full 49,408-entry token table, the vision tower's and projection
tensors beside the text tower's, as the published files hold them) and runs
the same comparison, so that the reference and this comparison are known
good on a CLIP that the hub does not serve. A hub that refuses the model
or cannot be reached ends the test as skipped (tests/reference/hub_models.py).
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "reference"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "reference"))

import hub_models  # noqa: E402
import safetensors_ref  # noqa: E402

PROMPTS = [
    "a red fox in fresh snow",
    "A watercolour painting of an old lighthouse at sunset, highly detailed",
    "translate English to German: The house is wonderful.",
]
# T5 also gets a prompt of about 200 ids, whose distances reach the
# logarithmic relative-position buckets up to the last one (91 and more).
LONG_PROMPT = " ".join(["a photograph of a quiet harbour at dawn, fishing boats, gulls over the water,"] * 9)
TOLERANCE = 1e-3


def run_dump(dump, kind, checkpoint, extra=(), prompts=PROMPTS):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, encoding="utf-8") as f:
        f.write("\n".join(prompts) + "\n")
        lines = f.name
    try:
        out = subprocess.run([dump, kind, checkpoint, lines] + [str(e) for e in extra], check=True,
                             capture_output=True, text=True).stdout
    except subprocess.CalledProcessError as e:
        sys.exit("text_encoder_dump failed (%d): %s" % (e.returncode, e.stderr[-2000:]))
    finally:
        os.unlink(lines)
    runs, ids = [], None
    for line in out.splitlines():
        w = line.split()
        if w[0] == "ids":
            ids = [int(x) for x in w[2:]]
        elif w[0] == "tensor":
            width, tokens = int(w[3]), int(w[4])
            bits = np.array([int(x, 16) for x in w[5:]], dtype=np.uint32)
            runs.append((ids, bits.view(np.float32).reshape(tokens, width).astype(np.float64)))
    if len(runs) != len(prompts):
        sys.exit("text_encoder_dump gave %d results for %d prompts" % (len(runs), len(prompts)))
    return runs


def compare(label, got, want, mark=("ok  ", "FAIL")):
    diff = np.abs(got - want).max() / np.abs(want).max()
    rows = np.linalg.norm(got - want, axis=1) / np.linalg.norm(want, axis=1)
    ok = diff <= TOLERANCE
    print("%s %s: max |diff| / max |ref| = %.3g, worst token's relative L2 = %.3g, largest |ref| = %.4g"
          % (mark[0] if ok else mark[1], label, diff, rows.max(), np.abs(want).max()), flush=True)
    return ok


def check_t5(repo, dump):
    import t5_encoder_ref
    import t5_unigram_ref
    folder = hub_models.fetch(repo, ["config.json", "model.safetensors", "tokenizer.json"])
    config = json.load(open(os.path.join(folder, "config.json")))
    weights = t5_encoder_ref.read_safetensors(os.path.join(folder, "model.safetensors"))
    ff = config.get("feed_forward_proj", "relu")  # the original T5's configs leave it out
    gated = ff.startswith("gated")
    plain = "encoder.block.0.layer.1.DenseReluDense.wi.weight" in weights
    if gated == plain:
        sys.exit("%s: config.json says %r, the weights hold %s" % (repo, ff,
                                                                   "wi" if plain else "wi_0 and wi_1"))
    cfg = {"prefix": "", "umt5": False, "num_layers": config["num_layers"], "num_heads": config["num_heads"],
           "gelu": "exact"}
    tokenizer = t5_unigram_ref.Unigram(os.path.join(folder, "tokenizer.json"))
    print("%s: %d layers, width %d, %d heads, feed-forward %s" % (repo, config["num_layers"], config["d_model"],
                                                                 config["num_heads"], ff))
    ok = True
    prompts = PROMPTS + [LONG_PROMPT]
    for prompt, (ids, got) in zip(prompts, run_dump(dump, "t5", os.path.join(folder, "model.safetensors"),
                                                    prompts=prompts)):
        want_ids = tokenizer.encode(prompt) + [1]
        if ids != want_ids:
            print("FAIL ids of %r: %s, the reference %s" % (prompt, ids, want_ids))
            ok = False
            continue
        want = t5_encoder_ref.encode(weights, cfg, ids, None)
        ok = compare("%r (%d ids)" % (prompt if len(prompt) < 80 else prompt[:60] + "...", len(ids)), got, want) and ok
    return ok


def clip_encoder(folder):
    import clip_text_ref
    config = json.load(open(os.path.join(folder, "config.json")))
    text = config.get("text_config", config)
    act = text.get("hidden_act", "quick_gelu")
    if act not in ("quick_gelu", "gelu"):
        sys.exit("CLIP activation %r is not one the encoder has" % act)
    cfg = {"prefix": "text_model", "hidden_size": text["hidden_size"], "num_heads": text["num_attention_heads"],
           "num_layers": text["num_hidden_layers"], "version": "clip_l" if act == "quick_gelu" else "clip_h",
           "fused_qkv": False, "final_norm_hidden": True}
    return cfg, text, clip_text_ref.Encoder(cfg, clip_text_ref.load(os.path.join(folder, "model.safetensors")))


def check_clip(folder, dump, sizes=(), wrong=None):
    cfg, text, enc = clip_encoder(folder)
    if wrong is not None:
        enc.c = dict(cfg, **wrong)
    print("CLIP text tower: %d layers, width %d, %d heads, %s" % (cfg["num_layers"], cfg["hidden_size"],
                                                                  cfg["num_heads"], text.get("hidden_act")))
    results = []
    for prompt, (ids, got) in zip(PROMPTS, run_dump(dump, "clip", os.path.join(folder, "model.safetensors"), sizes)):
        if len(ids) != 77 or ids[0] != 49406 or 49407 not in ids:
            print("FAIL ids of %r: %s" % (prompt, ids))
            results.append(False)
            continue
        want = enc.chunk(ids, None, False, 0, -1, True)
        mark = ("ok  ", "FAIL") if wrong is None else ("same", "apart")
        results.append(compare("%r (%d prompt ids)" % (prompt, ids.index(49407) - 1), got, want, mark))
    # with a wrong reference: False only when every prompt failed
    return all(results) if wrong is None else (None if any(results) else False)


def write_random_clip(folder, seed=133):
    """A CLIP checkpoint in the hub's layout: "text_model." and
    "vision_model." towers, "text_projection.weight",
    "visual_projection.weight" and "logit_scale", F32."""
    rng = np.random.default_rng(seed)
    W, F, H, L, P = 64, 96, 4, 2, 32
    text = {"hidden_size": W, "intermediate_size": F, "num_attention_heads": H, "num_hidden_layers": L,
            "hidden_act": "quick_gelu", "vocab_size": 49408, "max_position_embeddings": 77}
    tensors = {
        "text_model.embeddings.token_embedding.weight": rng.normal(0, 0.5, (49408, W)),
        "text_model.embeddings.position_embedding.weight": rng.normal(0, 0.2, (77, W)),
        "text_model.embeddings.position_ids": None,  # I64, as older files hold it
        "text_model.final_layer_norm.weight": 1 + rng.normal(0, 0.1, W),
        "text_model.final_layer_norm.bias": rng.normal(0, 0.1, W),
        "text_projection.weight": rng.normal(0, 0.2, (P, W)),
        "visual_projection.weight": rng.normal(0, 0.2, (P, 48)),
        "vision_model.embeddings.class_embedding": rng.normal(0, 0.2, 48),
        "vision_model.embeddings.patch_embedding.weight": rng.normal(0, 0.2, (48, 3, 4, 4)),
        "logit_scale": np.array(2.6592),
    }
    for i in range(L):
        p = "text_model.encoder.layers.%d." % i
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            tensors[p + "self_attn.%s.weight" % n] = rng.normal(0, W ** -0.5, (W, W))
            tensors[p + "self_attn.%s.bias" % n] = rng.normal(0, 0.1, W)
        for n in ("layer_norm1", "layer_norm2"):
            tensors[p + n + ".weight"] = 1 + rng.normal(0, 0.1, W)
            tensors[p + n + ".bias"] = rng.normal(0, 0.1, W)
        tensors[p + "mlp.fc1.weight"] = rng.normal(0, W ** -0.5, (F, W))
        tensors[p + "mlp.fc1.bias"] = rng.normal(0, 0.1, F)
        tensors[p + "mlp.fc2.weight"] = rng.normal(0, F ** -0.5, (W, F))
        tensors[p + "mlp.fc2.bias"] = rng.normal(0, 0.1, W)
    entries = []
    for name in sorted(tensors):
        a = tensors[name]
        if a is None:
            entries.append((name.encode(), b"I64", [1, 77], np.arange(77, dtype="<i8").tobytes()))
        else:
            entries.append((name.encode(), b"F32", list(a.shape), a.astype("<f4").tobytes()))
    safetensors_ref.write_file(os.path.join(folder, "model.safetensors"), entries)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"architectures": ["CLIPModel"], "projection_dim": P, "text_config": text}, f)
    return (W, F, H, L)


def main():
    kind = sys.argv[1]
    if kind == "t5":
        ok = check_t5(sys.argv[2], sys.argv[3])
    elif kind == "clip":
        folder = hub_models.fetch(sys.argv[2], ["config.json", "model.safetensors"])
        ok = check_clip(folder, sys.argv[3])
    elif kind == "clip-random":
        with tempfile.TemporaryDirectory() as folder:
            sizes = write_random_clip(folder)
            ok = check_clip(folder, sys.argv[2], sizes)
            # The comparison bites: a reference with GELU in place of quick
            # GELU, or one layer short, is told apart on every prompt.
            for wrong in ({"version": "clip_h"}, {"num_layers": sizes[3] - 1}):
                print("a wrong reference (%s) must fail:" % wrong)
                caught = check_clip(folder, sys.argv[2], sizes, wrong) is False
                print("%s the wrong reference was %s" % ("ok  " if caught else "FAIL",
                                                        "told apart" if caught else "accepted"))
                ok = ok and caught
    else:
        sys.exit(__doc__)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
