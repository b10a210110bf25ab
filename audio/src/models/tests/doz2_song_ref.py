#!/usr/bin/env python3
"""The whole song chain in numpy, as an independent reference of
`pemrik-host --task gen` on a song model directory.

    doz2_song_ref.py REQUEST
        REQUEST: a JSON file with "model" (the model directory), "style",
        "lyrics", "seed", "abc_max_tokens", "semantic_tokens" (the minimum
        and maximum of the semantic stage), "out" (float32 samples written,
        interleaved) and "oobleck_ref" (the directory of oobleck_ref.py).
        Prints "abc N N ...", "codes N N ..." and "frames F".

The prompt is the planning instruction of the full mode with the tags and
lyrics, encoded by doz2_reference.py's tokenizer between the prompt-start
and "<abc>" ids. The score and the semantic codes are sampled with
doz2_reference.py's sampler over the numpy decoder of
tests/reference/qwen_decoder_ref.py (prefilled keys and values rounded to
bfloat16), each stage with its own generator seeded with the seed; the
guidance scale of the full mode is 1, so each stage continues the one
prompt. The flow model (doz2_nar_ref.py) solves the codes over the
language model's keys and values of the prompt, the codes and "</music>"
(rounded to bfloat16, stored as F16) from the seed's noise, and the
Oobleck decoder of oobleck_ref.py turns the latents into audio.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.environ.get("QWEN_REFERENCE_DIR", os.path.join(HERE, "..", "..", "..", "..", "tests",
                                                                      "reference")))
import doz2_nar_ref as nar  # noqa: E402
import doz2_reference as ref  # noqa: E402
import qwen_decoder_ref as q  # noqa: E402

F32 = np.float32
INSTRUCTION = ("Generate a chord-annotated ABC transcription, then generate music with codec tokens from the "
               "given conditions.")


def encode(text, ranks):
    specials = ref.special_ids()
    pattern = ref.type25_pattern()
    ids = []
    for seg, special in ref.bpe_ref.split_specials(text, list(specials)):
        if special:
            ids.append(specials[seg])
            continue
        for m in pattern.finditer(seg):
            if m.group(0):
                ids += [ranks[s] for s in ref.rank_merge(m.group(0).encode("utf-8"), ranks)]
    return ids


def decode(ids, ranks):
    by_id = {r: t for t, r in ranks.items()}
    return b"".join(by_id[i] for i in ids).decode("utf-8", errors="replace")


def generate(w, cfg, prefix, kind, s, seed, max_tokens, logits_of):
    """Sampled continuation of prefix, the stop token excluded."""
    x = w["embed"][list(prefix)][None]
    h, keys, values = q.stack(x, np.arange(len(prefix)), w, cfg)
    kept = [(q.round_bf16(k), q.round_bf16(v)) for k, v in zip(keys, values)]
    logits = q.head(h[:, -1:], w, cfg)[1][0, -1]
    rng = ref.MT19937(seed & 0xFFFFFFFF)
    out = []
    while len(out) < max_tokens:
        t = ref.sample(kind, logits_of(logits).astype(F32), out, s, rng)
        if t == s["stop"]:
            break
        out.append(t)
        if len(out) >= max_tokens:
            break
        pos = np.array([len(prefix) + len(out) - 1])
        h = w["embed"][[t]][None]
        for i in range(cfg["layers"]):
            h, k, v = q.layer(h, pos, q.layer_weights(w, i), cfg, kept[i])
            kept[i] = (np.concatenate([kept[i][0], k], axis=1), np.concatenate([kept[i][1], v], axis=1))
        logits = q.head(h, w, cfg)[1][0, -1]
    return out


def settings(doc, begin, end, stop, **override):
    s = {"t": F32(doc["temperature"]), "p": F32(doc["top_p"]), "k": doc["top_k"],
         "penalty": F32(doc["repetition_penalty"]), "window": doc["penalty_window"], "min": doc["min_tokens"],
         "begin": begin, "end": end, "stop": stop}
    s.update(override)
    return s


def main(path):
    req = json.load(open(path))
    root = req["model"]
    side = os.path.join(root, "sidecars")
    mc = json.load(open(os.path.join(side, "doz2-model-config.json")))
    gen = json.load(open(os.path.join(side, "doz2-generation-config.json")))
    ranks = ref.load_tiktoken(os.path.join(side, "doz2-qwen.tiktoken"))
    cfg = {"layers": mc["num_hidden_layers"], "heads": mc["num_attention_heads"],
           "kv_heads": mc["num_key_value_heads"], "head_dim": mc["head_dim"], "eps": mc["rms_norm_eps"],
           "theta": mc["rope_theta"], "qk_norm": True}
    model = os.path.join(root, "doz2-3b-q8_0.gguf")
    # read once: the flow model takes the stored names, the decoder those
    # of qwen_decoder_ref (the same arrays, read-only)
    fw = q.load_gguf(model, "model_weights", rename=False)
    for a in fw.values():
        a.flags.writeable = False
    w = {q.song_name(k): a for k, a in fw.items()}
    seed = req["seed"]

    text = INSTRUCTION + "\n[Tags]\n" + req["style"] + "\n[Lyrics]\n" + req["lyrics"] + "\n"
    prompt = [151643] + encode(text, ranks) + [151847]
    abc_max = req["abc_max_tokens"]
    abc = generate(w, cfg, prompt, "full", settings(gen["abc"], 0, 151643, 151848), seed, abc_max,
                   lambda l: l)
    prompt = prompt + abc + [151848, 151851]
    n = req["semantic_tokens"]
    sem = settings(gen["semantic"], 151853, 184621, 151852, min=n)
    tokens = generate(w, cfg, prompt, "semantic", sem, seed, n, lambda l: l[151852:184621])
    codes = [t - 151853 for t in tokens]

    chunk = prompt + tokens + [151852]
    _, keys, values = q.stack(w["embed"][chunk][None], np.arange(len(chunk)), w, cfg)
    for i, (k, v) in enumerate(zip(keys, values)):
        fw["prefix.%d.key" % i] = nar.f16(q.round_bf16(k))
        fw["prefix.%d.value" % i] = nar.f16(q.round_bf16(v))
    D = mc["latent_dim"]
    ncfg = dict(cfg, shift=mc["timestep_shift"])
    noise = nar.noise(seed, len(codes) * D).reshape(len(codes), D)
    latents = nar.solve(fw, ncfg, noise, gen.get("ode_steps", 8))

    sys.path.insert(0, req["oobleck_ref"])
    import oobleck_ref
    vcfg = {"channels": 64, "c_mults": [1, 2, 4, 8, 16, 32], "strides": [2, 2, 4, 4, 5, 6], "logscale": True,
            "final_tanh": False, "enc": "encoder", "dec": "decoder"}
    # (decoding reads the decoder's tensors alone)
    vw = q.load_gguf(os.path.join(root, "doz2-vae-f16.gguf"), "vae_weights", rename=False, prefix=vcfg["dec"] + ".")
    audio = oobleck_ref.decode(vw, vcfg, latents.T[None])[0]
    audio.T.astype(F32).tofile(req["out"])
    print("abc " + " ".join(str(t) for t in abc))
    print("abc_text " + json.dumps(decode(abc, ranks)))
    print("codes " + " ".join(str(c) for c in codes))
    print("frames %d" % audio.shape[1])


if __name__ == "__main__":
    main(sys.argv[1])
